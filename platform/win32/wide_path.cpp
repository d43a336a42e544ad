// Path strings and their wide forms (platform/win32/wide_path.h).
#include "platform/win32/wide_path.h"

namespace platform::win32 {
namespace {

void AppendDecoded(std::wstring& out, const char* bytes, std::size_t count, UINT codePage) {
  if (count == 0) return;
  const int size = static_cast<int>(count);
  const int n = ::MultiByteToWideChar(codePage, 0, bytes, size, nullptr, 0);
  if (n <= 0) {
    out.append(count, L'\xFFFD');
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  ::MultiByteToWideChar(codePage, 0, bytes, size, out.data() + at, n);
}

}  // namespace

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second >= 0x90))
    return 0;
  return length;
}

namespace {

void AppendUtf8(std::string& out, const wchar_t* chars, int count) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, chars, count, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  ::WideCharToMultiByte(CP_UTF8, 0, chars, count, out.data() + at, n, nullptr, nullptr);
}

// chars in the ANSI code page when it holds them exactly; false when it does not.
bool AppendAnsi(std::string& out, const wchar_t* chars, int count) {
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, chars, count, nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, chars, count, out.data() + at, n, nullptr, nullptr);
  return true;
}

bool StartsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::wstring DecodeMarked(std::string_view text, UINT codePage) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != kWideMark) {
      ++i;
      continue;
    }
    AppendDecoded(out, text.data() + runStart, i - runStart, codePage);
    const std::size_t length = Utf8SequenceAt(text, i + 1);
    if (length == 0) {
      out += L'\xFFFD';
      i += 1;
    } else {
      AppendDecoded(out, text.data() + i + 1, length, CP_UTF8);
      i += 1 + length;
    }
    runStart = i;
  }
  AppendDecoded(out, text.data() + runStart, text.size() - runStart, codePage);
  return out;
}

std::wstring ToWide(std::string_view path) { return DecodeMarked(path, CP_ACP); }

std::string FromWide(std::wstring_view wide, bool allMarked) {
  std::string out;
  if (wide.empty()) return out;
  // A system whose ANSI code page is UTF-8 holds every character.
  if (::GetACP() == CP_UTF8 && !allMarked) {
    AppendUtf8(out, wide.data(), static_cast<int>(wide.size()));
    return out;
  }
  if (!allMarked && AppendAnsi(out, wide.data(), static_cast<int>(wide.size()))) return out;
  // Character by character (a surrogate pair is one): only what the code page lacks is marked.
  out.clear();
  for (std::size_t i = 0; i < wide.size();) {
    const bool pair =
        wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    const int count = pair ? 2 : 1;
    if (allMarked && wide[i] < 0x80) {
      out += static_cast<char>(wide[i]);
    } else if (allMarked || !AppendAnsi(out, wide.data() + i, count)) {
      out += kWideMark;
      AppendUtf8(out, wide.data() + i, count);
    }
    i += static_cast<std::size_t>(count);
  }
  return out;
}

std::wstring LongPath(const std::string& path) {
  std::wstring wide = ToWide(path.empty() ? std::string_view(".") : std::string_view(path));
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  if (StartsWith(wide, L"\\\\?\\") || StartsWith(wide, L"\\\\.\\")) return wide;
  // The prefix turns the system's own rewriting off: the path is made whole first, by
  // the same call the system would use, so that it means what it meant without one.
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;  // the file call then fails with the system's reason
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  if (StartsWith(full, L"\\\\.\\") || StartsWith(full, L"\\\\?\\")) return full;  // a device such as NUL
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring WithoutLongPrefix(std::wstring_view path) {
  if (StartsWith(path, L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
  if (StartsWith(path, L"\\\\?\\")) return std::wstring(path.substr(4));
  return std::wstring(path);
}

}  // namespace platform::win32
