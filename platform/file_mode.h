#pragma once
// Who may change a file, as far as a settings reader needs to know.
//
// Thread safety: safe from any thread.

#include <string>

namespace platform {

// True when path exists and users other than its owner may write it (group or others
// hold write permission; on Windows: its access list lets Everyone, Users or
// Authenticated Users write it). False when it does not exist or cannot be examined.
bool WritableByGroupOrOthers(const std::string& path);

}  // namespace platform
