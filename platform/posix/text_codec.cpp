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
