// POSIX backend of platform/dir_search.h over opendir/readdir.
#include "platform/dir_search.h"

#include <cerrno>
#include <dirent.h>

#include "platform/error.h"
#include "platform/posix/error_number.h"
#include "platform/posix/syscalls.h"

namespace platform {

using posix::Sys;

struct TDirSearch::TImpl {
  DIR* Dir = nullptr;
  std::string Pattern;
  ~TImpl() {
    if (Dir) Sys.Closedir(Dir);
  }
};

TDirSearch::TDirSearch() = default;
TDirSearch::~TDirSearch() = default;

TSearchStart TDirSearch::First(const std::string& pathPattern, std::string& name) {
  Close();
  auto slash = pathPattern.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : pathPattern.substr(0, slash + 1);
  auto impl = std::make_unique<TImpl>();
  impl->Pattern = slash == std::string::npos ? pathPattern : pathPattern.substr(slash + 1);
  impl->Dir = Sys.Opendir(dir.c_str());
  if (!impl->Dir) {
    const int err = errno;
    // The folder itself is what is missing, as Windows says for a search in it.
    FLastError = err == ENOENT || err == ENOTDIR ? kErrPathNotFound : posix::ErrorNumber(err);
    return TSearchStart::Ended(FLastError);
  }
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
    // readdir says an error only through errno: a null entry with errno unchanged is the end.
    errno = 0;
    dirent* entry = Sys.Readdir(FImpl->Dir);
    if (!entry) {
      if (errno != 0) FLastError = posix::ErrorNumber(errno);
      return false;
    }
    if (WildcardMatch(FImpl->Pattern, entry->d_name)) {
      name = entry->d_name;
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
