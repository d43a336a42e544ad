#pragma once
// Paths as a person reads them. The platform layer takes and gives paths with '/' (which
// Windows accepts everywhere), joined as text; a log line or an error shows them the way
// the system's own users write them.
//
// Thread safety: a free function, safe from any thread.

#include <string>

namespace platform {

// POSIX: path as it is. Windows: with '\' for every separator, runs of separators as one,
// "." and ".." resolved as text ("C:/karbex/bin/../etc/Corvix.Ini" shows as
// "C:\karbex\etc\Corvix.Ini"), as the system itself resolves them before it looks at the
// disk; a folder keeps its final separator, a relative path stays relative. Its
// characters beyond ASCII are marked (platform/win32/wide_path.h), so that DisplayToUtf8
// shows them rightly in any line. The result names the same file, so it may also be
// handed back to the platform layer.
std::string DisplayPath(const std::string& path);

}  // namespace platform
