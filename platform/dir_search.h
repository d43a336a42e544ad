#pragma once
// Directory search with '*' and '?' patterns, as the Windows search works:
// the pattern is the last path element, matched case-insensitively (ASCII), and every
// kind of entry matches (files, directories, whatever else the folder holds). Entries
// come in the order the file system yields them, with their full names.
//
// Thread safety: one search is used by one thread.

#include <memory>
#include <string>

namespace platform {

class TDirSearch {
public:
  TDirSearch();
  ~TDirSearch();
  TDirSearch(const TDirSearch&) = delete;
  TDirSearch& operator=(const TDirSearch&) = delete;

  // Starts a search for pathPattern ("dir/pat*.htm"; no '/' means the current
  // directory). Returns false when nothing matches or the folder cannot be read (tell
  // the two apart with LastError); otherwise name holds the first match.
  bool First(const std::string& pathPattern, std::string& name);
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
