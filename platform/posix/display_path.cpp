// POSIX backend of platform/display_path.h: a path shows as it is.
#include "platform/display_path.h"

namespace platform {

std::string DisplayPath(const std::string& path) { return path; }

}  // namespace platform
