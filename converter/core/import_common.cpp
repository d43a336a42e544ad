#include "converter/core/import_common.h"

#include <memory>
#include <mutex>

#include "platform/error.h"

namespace converter {

std::string DirectoryPart(const std::string& path) {
#ifdef _WIN32
  // A caller's path (ImportDocument's) may use Windows' own separator.
  auto slash = path.find_last_of("/\\");
#else
  auto slash = path.find_last_of('/');
#endif
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Shown(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

std::string WithReason(const std::string& what, int err) {
  const std::string text = platform::ErrorText(what, err);
  return text == what ? what + " (error " + std::to_string(err) + ")" : text;
}

// Whatever keeps a data file from being opened, checked or made (damage, a foreign file,
// a read error, a name that cannot be created) holds for the rest of the run: its other
// documents wait without a try each, and the reason is told once. A failure of one
// document (its number, its size, a file without room for it) costs that document alone.
bool RefusesFileForRun(container::TErrorKind kind) {
  using container::TErrorKind;
  switch (kind) {
    case TErrorKind::Damaged:
    case TErrorKind::InvalidType:
    case TErrorKind::CannotOpen:
    case TErrorKind::CannotCreate:
    case TErrorKind::Io:
      return true;
    case TErrorKind::Full:
    case TErrorKind::OutOfRange:
    case TErrorKind::NotFound:
    case TErrorKind::TooLarge:
      return false;
  }
  return true;
}

TTraceHook Serialised(TTraceHook hook) {
  if (!hook) return hook;
  auto mutex = std::make_shared<std::mutex>();
  return [hook = std::move(hook), mutex](TTraceEvent event, const std::string& path, const std::string& other) {
    std::lock_guard lock(*mutex);
    hook(event, path, other);
  };
}

}  // namespace converter
