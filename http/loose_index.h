#pragma once
// Which documents of one folder are loose, known without a look per request while the
// folder stays as it was. A site's folders are mostly quiet between imports and hold
// few loose files, while a reader asks for many documents: one look at the held
// folder's stamp then settles that a document is not loose, where a look at its path
// would walk the whole path each time.
//
// The folder is listed once it has been quiet for kQuiet (its modification time that long
// in the past): a change made in the same tick of the file system's clock as the listing
// could leave the time as it was, but none can once the clock has moved on past it. Any
// other change of the stamp (its change time too: a rename of the folder moves it) drops
// the listing.
// While the folder changes (an import under way) or cannot be held, the answer is
// Unknown and the caller looks at the path, as without the index.
//
// Thread safety: one index is used by one thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "platform/durable.h"
#include "platform/folder_handle.h"

namespace http {

class TLooseIndex {
public:
  // How long a folder's times must lie in the past before its listing is trusted: more
  // than the coarsest clock of a file system a site may lie on (FAT's two seconds).
  static constexpr std::chrono::seconds kQuiet{3};
  // How often the path is looked at for another folder put in the held one's place.
  static constexpr std::chrono::milliseconds kPathCheck{250};

  // folder: a root joined with "OTHER/" or "ltd/".
  explicit TLooseIndex(std::string folder);

  enum class TAnswer {
    Absent,   // no loose file of this number: no need to look
    Present,  // a name of this number is there (the look decides what it is)
    Unknown,  // the folder changed lately or cannot be held: look
  };
  TAnswer Lookup(std::uint32_t docNumber);

  // Listings taken so far, for tests.
  std::uint64_t Listings() const noexcept { return FListings; }

private:
  bool HoldFolder(std::int64_t steadyMs);
  bool List();

  std::string FFolder;
  platform::TFolderHandle FHandle;
  platform::TFileStamp FStamp{};  // the held folder's stamp at the last look
  std::int64_t FPathCheckedAt = 0;
  bool FListed = false;  // FNumbers is the folder's at FStamp
  std::unordered_set<std::uint32_t> FNumbers;
  std::uint64_t FListings = 0;
};

}  // namespace http
