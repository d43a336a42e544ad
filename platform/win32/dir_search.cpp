// Windows backend of platform/dir_search.h over FindFirstFileA/FindNextFileA.
//
// The system's own pattern matching is not used: it also matches a file's short 8.3
// name ("*.htm" finds "page.html"), which the header's rules do not. The search lists
// the whole folder and the pattern is applied with WildcardMatch, as on POSIX; "." and
// ".." come as the system yields them, as readdir does.
#include "platform/dir_search.h"

#include "platform/win32/syscalls.h"

namespace platform {

using win32::Sys;

struct TDirSearch::TImpl {
  HANDLE Search = INVALID_HANDLE_VALUE;
  std::string Pattern;
  WIN32_FIND_DATAA Pending{};  // the entry FindFirstFileA returned, not yet looked at
  bool HasPending = false;
  ~TImpl() {
    if (Search != INVALID_HANDLE_VALUE) Sys.FindClose(Search);
  }
};

TDirSearch::TDirSearch() = default;
TDirSearch::~TDirSearch() = default;

bool TDirSearch::First(const std::string& pathPattern, std::string& name) {
  Close();
  const auto slash = pathPattern.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string{} : pathPattern.substr(0, slash + 1);
  auto impl = std::make_unique<TImpl>();
  impl->Pattern = slash == std::string::npos ? pathPattern : pathPattern.substr(slash + 1);
  impl->Search = Sys.FindFirstFileA((dir + "*").c_str(), &impl->Pending);
  if (impl->Search == INVALID_HANDLE_VALUE) return false;
  impl->HasPending = true;
  FImpl = std::move(impl);
  if (Next(name)) return true;
  Close();
  return false;
}

bool TDirSearch::Next(std::string& name) {
  if (!FImpl) return false;
  for (;;) {
    if (!FImpl->HasPending) {
      if (!Sys.FindNextFileA(FImpl->Search, &FImpl->Pending)) return false;
    }
    FImpl->HasPending = false;
    if (WildcardMatch(FImpl->Pattern, FImpl->Pending.cFileName)) {
      name = FImpl->Pending.cFileName;
      return true;
    }
  }
}

void TDirSearch::Close() noexcept { FImpl.reset(); }

}  // namespace platform
