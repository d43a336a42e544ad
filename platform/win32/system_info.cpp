// Win32 backend of platform/system_info.h.
#include "platform/system_info.h"

#include <windows.h>

#include "platform/process.h"

// The header's names, not the system's macros of the same names.
#undef GetModuleFileName
#undef GetWindowsDirectory

#include <cstring>
#include <vector>

namespace platform {

int GetPlatformId(std::uint32_t& platformId) {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The platform id is all that is asked; what the version query says of later
  // versions does not matter for it.
  if (!::GetVersionExA(&info)) return static_cast<int>(::GetLastError());
#pragma GCC diagnostic pop
  platformId = info.dwPlatformId;
  return kErrNone;
}

// The program's path has one reading, process.h's (with '/'); this one names it with
// Windows' own separator.
std::string GetModuleFileName() {
  std::string path = ExecutablePath();
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::size_t GetWindowsDirectory(char* buffer, std::size_t size) {
  const UINT capacity = size > 0xFFFFu ? 0xFFFFu : static_cast<UINT>(size);
  // The call writes nothing when the directory does not fit, and then gives the size it
  // needs with the NUL; otherwise it gives the length without it.
  char own[MAX_PATH + 1];
  const UINT n = ::GetWindowsDirectoryA(own, sizeof own);
  if (n == 0 || n >= sizeof own) return n;
  if (static_cast<std::size_t>(n) + 1 > capacity) return static_cast<std::size_t>(n) + 1;
  std::memcpy(buffer, own, static_cast<std::size_t>(n) + 1);
  return n;
}

bool IsReadOnlyFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void ShowErrorBox(const std::string& caption, const std::string& text) {
  ::MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

}  // namespace platform
