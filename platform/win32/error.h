#pragma once
// Error numbers of the Windows backend: GetLastError's codes as the platform headers
// name them. Most of platform/file.h's kErr* numbers are the system's own codes, so
// they pass through unchanged; codes with no number of their own there become the
// nearest one, or kErrGeneric.

#include <windows.h>

// windows.h names the ANSI and wide forms of its calls by macros, which would rename the
// platform headers' own functions of the same name.
#undef DeleteFile

#include <string>

namespace platform::win32 {

// A GetLastError code as a kErr* number of platform/file.h.
int MapFileError(DWORD error) noexcept;

// The system's text for an error code ("The system cannot find the file specified."),
// with the number; "error N" when the system has none.
std::string SystemMessage(DWORD error);

}  // namespace platform::win32
