#pragma once
// Facts about the system and the running program, as Windows gives them,
// and its last-resort error box.
//
// Thread safety: free functions, safe from any thread.

#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::uint32_t kPlatformWin32Windows = 1;
inline constexpr std::uint32_t kPlatformWin32NT = 2;

// What separates the parts of a path: '\\' on Windows, '/' on POSIX.
#ifdef _WIN32
inline constexpr char kPathDelimiter = '\\';
#else
inline constexpr char kPathDelimiter = '/';
#endif

// The platform id. POSIX: kPlatformWin32NT, or the decimal number in
// $KARBEX_PLATFORM_ID. Windows: what the version query (GetVersionExA) reports. Gives
// kErrNone, or the number of platform/error.h that says why the query failed (POSIX:
// kErrInvalidData when that variable holds no decimal number).
int GetPlatformId(std::uint32_t& platformId);

// Full path of the running program's file ("" when the system cannot tell).
std::string GetModuleFileName();

// The Windows directory (Windows: GetWindowsDirectoryA; POSIX: $KARBEX_WINDIR, or
// /var/lib/karbex/windows), without a trailing separator added. When it fits into size
// bytes with its NUL, it is copied into buffer and its length is returned; otherwise
// buffer is left alone and the size it needs, NUL included, is returned.
std::size_t GetWindowsDirectory(char* buffer, std::size_t size);

// True when path names a file that is read-only (Windows: the read-only attribute;
// POSIX: no write bit for anyone). Windows refuses to open such a file
// for writing, whatever the caller's rights.
bool IsReadOnlyFile(const std::string& path);

// The last-resort error box. Windows: a task-modal message box with no owner, a stop
// icon and an OK button; it returns when the box is closed. POSIX: the title, then the
// text, on standard error.
void ShowErrorBox(const std::string& caption, const std::string& text);

}  // namespace platform
