#include "http/loose_index.h"

#include <cctype>

#include "platform/dir_search.h"
#include "platform/error.h"

namespace http {
namespace {

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The number a loose file's name "NNNNNNNN.htm" gives, in any case of its letters (a
// file system that ignores case opens it by the lower-case name too); 0 for other names.
std::uint32_t LooseNumber(const std::string& name) {
  if (name.size() != 12) return 0;
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    number = number * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  const char* ext = ".htm";
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[8 + i])) != ext[i]) return 0;
  }
  return number;
}

}  // namespace

TLooseIndex::TLooseIndex(std::string folder) : FFolder(std::move(folder)) {}

// Holds the folder at the path (again when another was put in its place); false when
// there is none that can be held now.
bool TLooseIndex::HoldFolder(std::int64_t steadyMs) {
  if (FHandle.IsOpen() && steadyMs - FPathCheckedAt < kPathCheck.count()) return true;
  FPathCheckedAt = steadyMs;
  platform::TFileStamp path;
  if (!platform::GetFileStamp(FFolder, path)) {
    FHandle.Close();
    FListed = false;
    return false;
  }
  if (FHandle.IsOpen() && path.Inode == FStamp.Inode && path.Device == FStamp.Device) return true;
  FListed = false;
  return FHandle.Open(FFolder) == platform::kErrNone;
}

TLooseIndex::TAnswer TLooseIndex::Lookup(std::uint32_t docNumber) {
  if (!HoldFolder(SteadyMs())) return TAnswer::Unknown;
  platform::TFileStamp now;
  if (!FHandle.Stamp(now)) {
    FHandle.Close();
    FListed = false;
    return TAnswer::Unknown;
  }
  if (!(now == FStamp)) {
    FStamp = now;
    FListed = false;
  }
  if (!FListed) {
    const std::int64_t quietSince = WallNs() - std::chrono::nanoseconds(kQuiet).count();
    if (FStamp.ModifiedNs > quietSince || !List()) return TAnswer::Unknown;
  }
  return FNumbers.count(docNumber) != 0 ? TAnswer::Present : TAnswer::Absent;
}

// Lists the folder's loose names; true when the folder held still meanwhile.
bool TLooseIndex::List() {
  ++FListings;
  FNumbers.clear();
  platform::TDirSearch search;
  std::string name;
  for (bool more = search.First(FFolder + "*.htm", name); more; more = search.Next(name)) {
    const std::uint32_t number = LooseNumber(name);
    if (number != 0) FNumbers.insert(number);
  }
  platform::TFileStamp after;
  FListed = search.LastError() == platform::kErrNone && FHandle.Stamp(after) && after == FStamp;
  if (!FListed) FNumbers.clear();
  return FListed;
}

}  // namespace http
