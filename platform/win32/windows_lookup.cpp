// Win32 backend of platform/windows_lookup.h: the system's own lookup by class, which
// compares class names without regard to case.
#include "platform/windows_lookup.h"

#include <windows.h>

namespace platform {

bool TopLevelWindowExists(const std::string& className) { return ::FindWindowA(className.c_str(), nullptr) != nullptr; }

}  // namespace platform
