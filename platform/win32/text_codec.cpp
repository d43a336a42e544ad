// Win32 backend of platform/text_codec.h: code page 936 through MultiByteToWideChar and
// WideCharToMultiByte, by way of UTF-16.
#include "platform/text_codec.h"

#include <windows.h>

#include <vector>

#include "platform/win32/wide_path.h"

namespace platform {
namespace {

// Decodes bytes of code page page; false when they hold a sequence that is not of it.
bool Decode(UINT page, const char* bytes, int count, std::wstring& out) {
  if (count == 0) return true;
  const int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes, count, nullptr, 0);
  if (n <= 0) return false;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes, count, out.data() + at, n);
  return true;
}

std::string Encode(UINT page, const std::wstring& wide, const char* defaultChar) {
  if (wide.empty()) return {};
  const int count = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(page, 0, wide.data(), count, nullptr, 0, defaultChar, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(page, 0, wide.data(), count, out.data(), n, defaultChar, nullptr);
  return out;
}

}  // namespace

std::string GbkToUtf8(const std::string& gbk) {
  std::wstring wide;
  if (!Decode(kCodePageGbk, gbk.data(), static_cast<int>(gbk.size()), wide)) {
    // Character by character, so that only what is not GBK becomes U+FFFD: a lead byte
    // takes its trail byte with it when the two decode, and stands alone otherwise.
    wide.clear();
    std::size_t i = 0;
    while (i < gbk.size()) {
      const char* p = gbk.data() + i;
      const bool lead = ::IsDBCSLeadByteEx(kCodePageGbk, static_cast<BYTE>(*p)) != 0;
      if (lead && i + 1 < gbk.size() && Decode(kCodePageGbk, p, 2, wide)) {
        i += 2;
      } else if (!lead && Decode(kCodePageGbk, p, 1, wide)) {
        i += 1;
      } else {
        wide += L'\xFFFD';
        i += 1;
      }
    }
  }
  return Encode(CP_UTF8, wide, nullptr);
}

std::string Utf8ToGbk(const std::string& utf8) {
  std::wstring wide;
  if (!Decode(CP_UTF8, utf8.data(), static_cast<int>(utf8.size()), wide)) {
    // Bytes that are no UTF-8 cannot be a character GBK holds either.
    wide.clear();
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    for (auto& c : wide) {
      if (c == L'\xFFFD') c = L'?';
    }
  }
  // A character beyond the 16-bit range (two UTF-16 units) has no GBK form; it becomes
  // one '?', not one per unit.
  std::wstring single;
  single.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      single += L'?';
      ++i;
    } else {
      single += c;
    }
  }
  return Encode(kCodePageGbk, single, "?");
}

std::string DisplayToUtf8(const std::string& text) {
  if (text.find(win32::kWideMark) == std::string::npos) return IsUtf8(text) ? text : GbkToUtf8(text);
  // A marked character is UTF-8 already; what lies between the marked ones is decoded as
  // a text without marks would be, all of it one way.
  struct TPiece {
    std::size_t At, Length;
    bool Marked;
  };
  std::vector<TPiece> pieces;
  std::string plain;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = text[i] == win32::kWideMark ? win32::Utf8SequenceAt(text, i + 1) : 0;
    if (length == 0) {
      ++i;
      continue;
    }
    pieces.push_back({runStart, i - runStart, false});
    pieces.push_back({i + 1, length, true});
    plain.append(text, runStart, i - runStart);
    i += 1 + length;
    runStart = i;
  }
  pieces.push_back({runStart, text.size() - runStart, false});
  plain.append(text, runStart, std::string::npos);
  const bool utf8 = IsUtf8(plain);
  std::string out;
  for (const TPiece& piece : pieces) {
    const std::string bytes = text.substr(piece.At, piece.Length);
    out += piece.Marked || utf8 ? bytes : GbkToUtf8(bytes);
  }
  return out;
}

std::string TextForCodePage(const std::string& text, unsigned codePage) {
  const std::string utf8 = DisplayToUtf8(text);
  if (codePage == CP_UTF8) return utf8;
  std::wstring wide;
  Decode(CP_UTF8, utf8.data(), static_cast<int>(utf8.size()), wide);
  if (wide.empty()) return {};
  if (codePage != kCodePageGb18030 && codePage != kCodePageUtf7) {
    // No other code page holds a character beyond the basic plane, and the system would
    // write a '?' for each of its two UTF-16 units: one '?' for the character, as for
    // any other it lacks.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < wide.size(); ++i) {
      const bool pair = IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1]);
      wide[kept++] = pair ? L'?' : wide[i];
      if (pair) ++i;
    }
    wide.resize(kept);
  }
  // No best fit: what the code page lacks is '?', not a look-alike. The code pages that
  // take no flags and no default (GB18030, ISO-2022, UTF-7, ...) refuse that call: they
  // are written with the system's defaults instead of not at all.
  const int count = static_cast<int>(wide.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  const char* unknown = "?";
  int n = ::WideCharToMultiByte(codePage, flags, wide.data(), count, nullptr, 0, unknown, nullptr);
  if (n <= 0) {
    flags = 0;
    unknown = nullptr;
    n = ::WideCharToMultiByte(codePage, flags, wide.data(), count, nullptr, 0, unknown, nullptr);
  }
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, flags, wide.data(), count, out.data(), n, unknown, nullptr);
  return out;
}

}  // namespace platform
