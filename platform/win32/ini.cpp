// Windows backend of platform/ini.h. A file without a byte-order mark is read by the
// system's own profile reader, GetPrivateProfileStringA, whose rules the header
// describes, in the system's code page. A file that starts with a UTF-8, UTF-16LE or
// UTF-16BE mark is decoded here and the same rules (platform/common/ini_text.cpp) are
// applied to its characters; its values come back as path strings
// (platform/win32/wide_path.h), so that a root the code page cannot hold still names
// its folder. Such a file is read the same way on every Windows, whichever marks its
// profile reader knows.
#include "platform/ini.h"

#include <windows.h>

#include <vector>

#include "platform/common/ini_text.h"
#include "platform/win32/wide_path.h"

namespace platform {

namespace {
// Given as the default so that a missing key can be told from an empty value: the
// system would strip blanks from a caller's default, the header keeps it as it is.
constexpr char kMissing[] = "\x01karbex:no such key\x01";

enum class TMark { None, Utf8, Utf16Le, Utf16Be };

// The file's bytes, or false when it cannot be read.
bool ReadWhole(const std::string& fileName, std::string& bytes) {
  HANDLE file = ::CreateFileW(win32::LongPath(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ::ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0) bytes.append(buffer, got);
  ::CloseHandle(file);
  return ok;
}

TMark MarkOf(const std::string& bytes) {
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return TMark::Utf8;
  if (bytes.rfind("\xFF\xFE", 0) == 0) return TMark::Utf16Le;
  if (bytes.rfind("\xFE\xFF", 0) == 0) return TMark::Utf16Be;
  return TMark::None;
}

// The characters after the mark.
std::wstring Decode(const std::string& bytes, TMark mark) {
  if (mark == TMark::Utf8) {
    const std::string_view text(bytes.data() + 3, bytes.size() - 3);
    return win32::DecodeMarked(text, CP_UTF8);
  }
  std::wstring chars;
  chars.reserve(bytes.size() / 2);
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    chars += static_cast<wchar_t>(mark == TMark::Utf16Le ? first | (second << 8) : (first << 8) | second);
  }
  return chars;
}

std::string ToUtf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ReadMarked(const std::string& bytes, TMark mark, const std::string& section, const std::string& key,
                       const std::string& fallback) {
  // The rules run over the UTF-8 of the characters (names and the signs they look for
  // are ASCII there); the value is cut at kIniValueMax characters, as the system cuts.
  const std::string value = ReadIniTextUpTo(ToUtf8(Decode(bytes, mark)), section, key, kMissing, std::string::npos);
  if (value == kMissing) return fallback;
  std::wstring wide = win32::DecodeMarked(value, CP_UTF8);
  if (wide.size() > kIniValueMax) wide.resize(kIniValueMax);
  return win32::FromWide(wide);
}

}  // namespace

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  const std::string fallback = defaultValue.size() > kIniValueMax ? defaultValue.substr(0, kIniValueMax) : defaultValue;
  std::string bytes;
  if (!ReadWhole(FFileName, bytes)) return fallback;
  if (const TMark mark = MarkOf(bytes); mark != TMark::None) return ReadMarked(bytes, mark, section, key, fallback);
  // A name without a folder would be looked for in the Windows folder: make it absolute.
  char full[MAX_PATH * 4];
  const DWORD length = ::GetFullPathNameA(FFileName.c_str(), sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return fallback;
  if (::GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) return fallback;
  std::vector<char> value(kIniValueMax + 1);
  const DWORD got = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), kMissing, value.data(),
                                               static_cast<DWORD>(value.size()), full);
  std::string result(value.data(), got);
  if (result == kMissing) return fallback;
  return result;
}

}  // namespace platform
