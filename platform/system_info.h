#pragma once
// Facts about the system and the running program, as the original platform gave them,
// and its last-resort error box.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::uint32_t kPlatformWin32Windows = 1;
inline constexpr std::uint32_t kPlatformWin32NT = 2;

// The platform id: kPlatformWin32NT, or the decimal number in $KARBEX_PLATFORM_ID.
// False (a failed query) when that variable holds no decimal number.
bool GetPlatformId(std::uint32_t& platformId);

// Full path of the running program's file.
std::string GetModuleFileName();

// The Windows directory ($KARBEX_WINDIR, or /var/lib/karbex/windows), without a
// trailing separator added. When it fits into size bytes with its NUL, it is copied
// into buffer and its length is returned; otherwise buffer is left alone and the size
// it needs, NUL included, is returned.
std::size_t GetWindowsDirectory(char* buffer, std::size_t size);

// True when path names a file that is read-only: no write bit for anyone. The original
// platform refuses to open such a file for writing, whatever the caller's rights.
bool IsReadOnlyFile(const std::string& path);

// The last-resort error box: the title, then the text, on standard error.
void ShowErrorBox(const std::string& caption, const std::string& text);

}  // namespace platform
