#pragma once
// A file's stamp from an open handle: one reading for a path's stamp and an open file's.
#include <windows.h>

#include "platform/durable.h"

namespace platform::win32 {

// False (with the system's error left for GetLastError) when the handle cannot be asked.
bool ReadStamp(HANDLE handle, TFileStamp& stamp);

}  // namespace platform::win32
