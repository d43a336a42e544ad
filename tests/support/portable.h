#pragma once
// Test support: what differs between POSIX and Windows in the tests' own work, in one
// place: the process id for scratch folder names, the environment, whether names differ
// by case, and a file name as the system's narrow calls see it.

#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
// windows.h would rename platform::DeleteFile by its macro.
#undef DeleteFile
#else
#include <unistd.h>
#endif

namespace testsupport {

// Whether the file system tells names apart by case ("OTHER" and "other"): not on Windows.
#ifdef _WIN32
inline constexpr bool kCaseSensitiveNames = false;
#else
inline constexpr bool kCaseSensitiveNames = true;
#endif

// Whether sharing modes bind every program, not only those that open files through the
// platform layer: on Windows a plain fopen or ofstream is refused too.
#ifdef _WIN32
inline constexpr bool kSharingBindsEveryProgram = true;
#else
inline constexpr bool kSharingBindsEveryProgram = false;
#endif

inline unsigned long ProcessId() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// Sets an environment variable of this process (and of children started later).
inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// A file name as the platform layer's narrow calls give it: the bytes readdir returns on
// POSIX, the ANSI code page's bytes on Windows (std::filesystem would give UTF-8 there).
inline std::string NativeName(const std::filesystem::path& name) {
#ifdef _WIN32
  const std::wstring wide = name.wstring();
  if (wide.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
#else
  return name.string();
#endif
}

}  // namespace testsupport
