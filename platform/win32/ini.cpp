// Windows backend of platform/ini.h: the system's own profile reader,
// GetPrivateProfileStringA, whose rules the header describes.
#include "platform/ini.h"

#include <windows.h>

#include <vector>

namespace platform {

namespace {
// Given as the default so that a missing key can be told from an empty value: the
// system would strip blanks from a caller's default, the header keeps it as it is.
constexpr char kMissing[] = "\x01karbex:no such key\x01";
}  // namespace

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  const std::string fallback = defaultValue.size() > kIniValueMax ? defaultValue.substr(0, kIniValueMax) : defaultValue;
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
