// Windows backend of platform/dir_search.h over FindFirstFileW/FindNextFileW. Names come
// back as path strings (platform/win32/wide_path.h): a name the ANSI code page cannot
// hold is marked, not turned into question marks, so that it can be opened.
//
// The system's own pattern matching is not used: it also matches a file's short 8.3
// name ("*.htm" finds "page.html"), which the header's rules do not. The search lists
// the whole folder and the pattern is applied with WildcardMatch, as on POSIX; "." and
// ".." come as the system yields them, as readdir does.
#include "platform/dir_search.h"

#include "platform/error.h"
#include "platform/win32/error.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/wide_path.h"

namespace platform {

using win32::Sys;

struct TDirSearch::TImpl {
  HANDLE Search = INVALID_HANDLE_VALUE;
  std::string Pattern;
  WIN32_FIND_DATAW Pending{};  // the entry FindFirstFileW returned, not yet looked at
  bool HasPending = false;
  ~TImpl() {
    if (Search != INVALID_HANDLE_VALUE) Sys.FindClose(Search);
  }
};

TDirSearch::TDirSearch() = default;
TDirSearch::~TDirSearch() = default;

TSearchStart TDirSearch::First(const std::string& pathPattern, std::string& name) {
  Close();
  const auto slash = pathPattern.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string{} : pathPattern.substr(0, slash + 1);
  auto impl = std::make_unique<TImpl>();
  impl->Pattern = slash == std::string::npos ? pathPattern : pathPattern.substr(slash + 1);
  impl->Search = Sys.FindFirstFileW(win32::LongPath(dir + "*").c_str(), &impl->Pending);
  if (impl->Search == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // "No file" for "dir\\*" is a folder without entries (a drive's root): nothing matches.
    // A name that is no folder maps to kErrPathNotFound, as on POSIX.
    FLastError = err == ERROR_FILE_NOT_FOUND ? kErrNone : win32::MapFileError(err);
    return TSearchStart::Ended(FLastError);
  }
  impl->HasPending = true;
  FImpl = std::move(impl);
  if (Next(name)) return {TSearchStart::Match, kErrNone};
  const int err = FLastError;
  Close();
  FLastError = err;
  return TSearchStart::Ended(err);
}

bool TDirSearch::Next(std::string& name) {
  FLastError = kErrNone;
  if (!FImpl) return false;
  for (;;) {
    if (!FImpl->HasPending) {
      if (!Sys.FindNextFileW(FImpl->Search, &FImpl->Pending)) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_NO_MORE_FILES) FLastError = win32::MapFileError(err);
        return false;
      }
    }
    FImpl->HasPending = false;
    std::string found = win32::FromWide(FImpl->Pending.cFileName);
    if (WildcardMatch(FImpl->Pattern, found)) {
      name = std::move(found);
      return true;
    }
  }
}

void TDirSearch::Close() noexcept {
  FImpl.reset();
  FLastError = kErrNone;
}

int TDirSearch::LastError() const noexcept { return FLastError; }

}  // namespace platform
