// GBK <-> UTF-8 over iconv (platform/text_codec.h).
#include "platform/text_codec.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

#include <string>

namespace platform {
namespace {

// How many bytes of input an unconvertible or invalid sequence at src gives up (left:
// the input not yet converted, at least one byte).
using TSkip = std::size_t (*)(const char* src, std::size_t left);

// One byte: decoding goes on right after it.
std::size_t SkipByte(const char*, std::size_t) { return 1; }

// The whole UTF-8 character: its lead byte and the continuation bytes after it.
std::size_t SkipCharacter(const char* src, std::size_t left) {
  std::size_t n = 1;
  while (n < left && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Converts in with a fresh descriptor; an unconvertible or invalid input sequence
// (EILSEQ, or EINVAL for one cut short at the end) becomes replacement, and conversion
// goes on after the bytes skip gives up. Without the descriptor, in comes back as it is.
std::string Convert(const char* to, const char* from, const std::string& in, const std::string& replacement,
                    TSkip skip) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out;
  out.reserve(in.size() * 3 / 2 + 8);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char buffer[1024];
  while (srcLeft > 0) {
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    const std::size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    out += replacement;
    const std::size_t n = std::min(skip(src, srcLeft), srcLeft);
    src += n;
    srcLeft -= n;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

// UTF-8 to the encoding to; a character it cannot hold (or a byte that is no UTF-8)
// becomes one '?'.
std::string FromUtf8(const char* to, const std::string& utf8) {
  return Convert(to, "UTF-8", utf8, "?", &SkipCharacter);
}

}  // namespace

std::string GbkToUtf8(const std::string& gbk) { return Convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD", &SkipByte); }

std::string Utf8ToGbk(const std::string& utf8) { return FromUtf8("GBK", utf8); }

std::string DisplayToUtf8(const std::string& text) { return IsUtf8(text) ? text : GbkToUtf8(text); }

std::string TextForCodePage(const std::string& text, unsigned codePage) {
  const std::string utf8 = DisplayToUtf8(text);
  if (codePage == kCodePageUtf8) return utf8;
  // iconv knows most Windows code pages as CP<n>; these few by their own names.
  const char* named = codePage == kCodePageGbk       ? "GBK"
                      : codePage == kCodePageGb18030 ? "GB18030"
                      : codePage == kCodePageUtf7    ? "UTF-7"
                                                     : nullptr;
  return FromUtf8(named != nullptr ? named : ("CP" + std::to_string(codePage)).c_str(), utf8);
}

}  // namespace platform
