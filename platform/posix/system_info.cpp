// POSIX backend of platform/system_info.h.
#include "platform/system_info.h"
#include "platform/posix/syscalls.h"
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
using posix::Sys;

int GetPlatformId(std::uint32_t& platformId) {
  const char* env = std::getenv("KARBEX_PLATFORM_ID");
  if (!env || !*env) {
    platformId = kPlatformWin32NT;
    return kErrNone;
  }
  std::uint32_t value = 0;
  for (const char* p = env; *p; ++p) {
    // Tested before the multiplication, so value cannot wrap: at most 268435455 * 10 + 9 =
    // 2684354559 fits 32 bits. Once value is above 268435455 a further digit is refused, and on
    // failure platformId keeps its old value.
    if (*p < '0' || *p > '9' || value > 0x0FFFFFFFu) return kErrInvalidData;
    value = value * 10 + static_cast<std::uint32_t>(*p - '0');
  }
  platformId = value;
  return kErrNone;
}

// The program's path has one reading: process.h's.
std::string GetModuleFileName() { return ExecutablePath(); }

std::size_t GetWindowsDirectory(char* buffer, std::size_t size) {
  const char* env = std::getenv("KARBEX_WINDIR");
  const char* dir = env && *env ? env : "/var/lib/karbex/windows";
  const std::size_t length = std::strlen(dir);
  // A buffer too small stays untouched and the result counts the NUL; on success it does not. The
  // 23-character default gives 24 for size 23, and 23 for size 24.
  if (length + 1 > size) return length + 1;
  std::memcpy(buffer, dir, length + 1);
  return length;
}

bool IsReadOnlyFile(const std::string& path) {
  struct stat st {};
  // Judges the mode bits, not the caller's own rights: 0444 is read-only, 0644 is not. A failed
  // stat or a directory gives false.
  return Sys.Stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

void ShowErrorBox(const std::string& caption, const std::string& text) {
  std::string all = caption + "\n" + text + "\n";
  std::fwrite(all.data(), 1, all.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
