#pragma once
// Text conversion for display only: the system's texts are GBK bytes and stay so on
// their way through; a terminal or a window shows them decoded.
//
// Thread safety: free functions, safe from any thread.

#include <cstddef>
#include <string>

namespace platform {

// POSIX converts through iconv's GBK, Windows through its ANSI code page 936.

// GBK (code page 936) bytes to UTF-8. A byte sequence that is not GBK becomes U+FFFD
// and decoding goes on after it. Plain ASCII passes unchanged.
std::string GbkToUtf8(const std::string& gbk);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
inline bool IsUtf8(const std::string& text) {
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

// For showing a text whose bytes may be GBK (the system's own texts) or may come from
// the file system or the locale as they are (names, paths, a date in UTF-8): a text that
// is well-formed UTF-8 is taken as it is, any other is decoded from GBK. The system's GBK
// texts are never well-formed UTF-8, so each shows as what it is. On Windows a path's
// characters that the system's code page cannot hold are marked in its string
// (platform/win32/wide_path.h); each shows as itself, and the rest of the text is
// decoded as above.
std::string DisplayToUtf8(const std::string& text);

// The text as a stream in codePage shows it: decoded as DisplayToUtf8 decodes it, then
// written in that Windows code page (65001: UTF-8, 936: GBK, 437, 1252, ...); a character
// the code page cannot hold becomes '?'. POSIX knows the code pages iconv names CP<n>, and
// 54936 (GB18030) and 65000 (UTF-7) by their names.
std::string TextForCodePage(const std::string& text, unsigned codePage);

inline constexpr unsigned kCodePageUtf8 = 65001;
inline constexpr unsigned kCodePageGbk = 936;
// The code pages beside UTF-8 that hold characters beyond the basic plane.
inline constexpr unsigned kCodePageGb18030 = 54936;
inline constexpr unsigned kCodePageUtf7 = 65000;

// UTF-8 to GBK; a character that GBK cannot hold becomes '?'.
std::string Utf8ToGbk(const std::string& utf8);

}  // namespace platform
