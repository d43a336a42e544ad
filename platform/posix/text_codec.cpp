// GBK <-> UTF-8 over iconv (platform/text_codec.h).
#include "platform/text_codec.h"

#include <cerrno>
#include <iconv.h>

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

}  // namespace

std::string GbkToUtf8(const std::string& gbk) {
  return Convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD", 1);
}

bool IsUtf8(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto trail = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!trail(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!trail(i + 1) || !trail(i + 2)) return false;
      const unsigned char c1 = at(i + 1);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;  // overlong, surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!trail(i + 1) || !trail(i + 2) || !trail(i + 3)) return false;
      const unsigned char c1 = at(i + 1);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;  // overlong, past U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string DisplayToUtf8(const std::string& text) { return IsUtf8(text) ? text : GbkToUtf8(text); }

std::string Utf8ToGbk(const std::string& utf8) {
  // Skip a whole UTF-8 character when it cannot be converted.
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t j = i + 1;
    while (j < utf8.size() && (static_cast<unsigned char>(utf8[j]) & 0xC0) == 0x80) ++j;
    out += Convert("GBK", "UTF-8", utf8.substr(i, j - i), "?", j - i);
    i = j;
  }
  return out;
}

}  // namespace platform
