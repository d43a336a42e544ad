// POSIX backend of platform/dir_search.h over opendir/readdir.
#include "platform/dir_search.h"

#include <dirent.h>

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

bool TDirSearch::First(const std::string& pathPattern, std::string& name) {
  Close();
  auto slash = pathPattern.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : pathPattern.substr(0, slash + 1);
  auto impl = std::make_unique<TImpl>();
  impl->Pattern = slash == std::string::npos ? pathPattern : pathPattern.substr(slash + 1);
  impl->Dir = Sys.Opendir(dir.c_str());
  if (!impl->Dir) return false;
  FImpl = std::move(impl);
  if (Next(name)) return true;
  Close();
  return false;
}

bool TDirSearch::Next(std::string& name) {
  if (!FImpl) return false;
  while (dirent* entry = Sys.Readdir(FImpl->Dir)) {
    if (WildcardMatch(FImpl->Pattern, entry->d_name)) {
      name = entry->d_name;
      return true;
    }
  }
  return false;
}

void TDirSearch::Close() noexcept { FImpl.reset(); }

}  // namespace platform
