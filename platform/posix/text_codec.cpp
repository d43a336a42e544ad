// GBK <-> UTF-8 over iconv (platform/text_codec.h).
#include "platform/text_codec.h"

#include <cerrno>
#include <iconv.h>

#include <string>

namespace platform {
namespace {

// Converts in with a fresh descriptor; an unconvertible or invalid input sequence is
// replaced and skipped (skip bytes of input, emit replacement).
std::string Convert(const char* to, const char* from, const std::string& in,
                    const std::string& replacement, std::size_t skip) {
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
    std::size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a truncated sequence at the end): replace and go on.
      out += replacement;
      std::size_t n = skip < srcLeft ? skip : srcLeft;
      src += n;
      srcLeft -= n;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

// UTF-8 to the encoding to; a character it cannot hold (or a byte that is no UTF-8)
// becomes one '?'.
std::string FromUtf8(const char* to, const std::string& utf8) {
  iconv_t cd = ::iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string out;
  out.reserve(utf8.size());
  char* src = const_cast<char*>(utf8.data());
  std::size_t srcLeft = utf8.size();
  char buffer[1024];
  while (srcLeft > 0) {
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    const std::size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // The whole character goes: its lead byte and the continuation bytes after it.
    out += '?';
    std::size_t n = 1;
    while (n < srcLeft && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) ++n;
    src += n;
    srcLeft -= n;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string GbkToUtf8(const std::string& gbk) {
  return Convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD", 1);
}

std::string Utf8ToGbk(const std::string& utf8) { return FromUtf8("GBK", utf8); }

std::string DisplayToUtf8(const std::string& text) { return IsUtf8(text) ? text : GbkToUtf8(text); }

std::string TextForCodePage(const std::string& text, unsigned codePage) {
  const std::string utf8 = DisplayToUtf8(text);
  if (codePage == kCodePageUtf8) return utf8;
  return FromUtf8(codePage == kCodePageGbk ? "GBK" : ("CP" + std::to_string(codePage)).c_str(), utf8);
}

}  // namespace platform
