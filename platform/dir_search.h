#pragma once
// Directory search with '*' and '?' patterns, as the Windows search works:
// the pattern is the last path element, matched case-insensitively (ASCII), and every
// kind of entry matches (files, directories, whatever else the folder holds). Entries
// come in the order the file system yields them, with their full names.
//
// Thread safety: one search is used by one thread.

#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

// What a search's start found: a match, a folder read to its end without one, no folder
// at all, or a folder that cannot be read (whose documents a caller must not take for
// none). Tests true exactly when there is a match, so `if (search.First(...))` reads as
// before; a caller that must tell the three others apart asks Outcome.
struct TSearchStart {
  enum TOutcome { Match, NoMatch, NoFolder, Unreadable };
  TOutcome Outcome = NoMatch;
  int Error = kErrNone;  // Unreadable: the system's error number; NoFolder: kErrPathNotFound
  operator bool() const noexcept { return Outcome == Match; }

  // The start that ended without a match, from the search's error number.
  static TSearchStart Ended(int error) noexcept {
    if (error == kErrNone) return {NoMatch, kErrNone};
    if (error == kErrPathNotFound || error == kErrFileNotFound) return {NoFolder, kErrPathNotFound};
    return {Unreadable, error};
  }
};

class TDirSearch {
public:
  TDirSearch();
  ~TDirSearch();
  TDirSearch(const TDirSearch&) = delete;
  TDirSearch& operator=(const TDirSearch&) = delete;

  // Starts a search for pathPattern ("dir/pat*.htm"; no '/' means the current
  // directory). On a match name holds it; otherwise the result says why there is none.
  TSearchStart First(const std::string& pathPattern, std::string& name);
  // The next match; false at the end, or when the folder's listing broke off (LastError).
  bool Next(std::string& name);
  void Close() noexcept;

  // Why the last First or Next returned false: kErrNone when the folder was read to its
  // end (nothing, or nothing more, matched); kErrPathNotFound when the folder is not
  // there (or is no folder); otherwise the system's error number for the failed open or
  // read (platform/error.h). kErrNone after a call that returned true.
  int LastError() const noexcept;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  int FLastError = 0;
};

// Case-insensitive (ASCII) wildcard match: '*' any run, '?' one byte.
bool WildcardMatch(const std::string& pattern, const std::string& name);

}  // namespace platform
