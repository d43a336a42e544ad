#pragma once
// How a site stands, read from its folders and data files at the call: what the status
// page and the metrics of `karbex http` show. Read-only and safe beside an import or a
// store under way: each data file is examined through its own TKarbexReader, which holds
// the content lock shared only while that one file is read, so a writer waits for one
// file's examination at most, never for the whole site's.
//
// Nothing here fails as a whole: a root, folder or data file that cannot be read is
// described as such, with the system's reason.
//
// Thread safety: free functions over values; calls on many threads at once are
// independent (each opens its own readers).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "container/block_map.h"
#include "container/health.h"

namespace http {

enum class TDataFileState {
  Missing,     // not there: no document of its range was stored yet
  Unreadable,  // there, but it cannot be opened or is no data file (Reason)
  Damaged,     // a dangerous finding: stores refuse it until `karbex repair`
  Worn,        // benign findings only (leaked blocks, a growth cut short)
  Sound,
};

struct TDataFileStatus {
  std::string Name;  // "NORM_1.DAT"
  std::string Path;  // root + folder + name
  TDataFileState State = TDataFileState::Missing;
  std::string Reason;  // why it is Unreadable
  std::uint64_t Bytes = 0;
  std::int64_t ModifiedNs = 0;  // last write, nanoseconds since 1970 (0: unknown)
  std::uint32_t BaseNumber = 0;
  std::uint32_t Blocks = 0;   // blocks of the block area, as the header gives them
  std::size_t Documents = 0;  // directory entries that name a chain
  std::array<std::size_t, container::kBlockStateCount> BlockCounts{};  // indexed by TBlockState
  std::vector<container::TFinding> Findings;
  // The block map (only when asked for): one cell per Group blocks, the worst of them.
  std::uint32_t Group = 1;
  std::vector<container::TBlockState> Cells;

  std::size_t BlocksIn(container::TBlockState state) const { return BlockCounts[static_cast<std::size_t>(state)]; }
  bool Present() const { return State != TDataFileState::Missing; }
  bool Examined() const {
    return State == TDataFileState::Damaged || State == TDataFileState::Worn || State == TDataFileState::Sound;
  }
};

enum class TFolderState {
  Missing,     // no such folder under the root
  Unreadable,  // there, but its listing fails (Reason); its data files are still read
  Listed,
};

struct TFolderStatus {
  std::string Folder;   // "OTHER/" or "ltd/"
  std::string Path;     // root + Folder
  std::string Pattern;  // "1*.htm"
  TFolderState State = TFolderState::Missing;
  std::string Reason;                      // why the listing failed or broke off (also for a partial listing)
  std::size_t Loose = 0;                   // matches of Pattern
  std::size_t LooseWaiting = 0;            // of those, numbered as an import stores them (eight digits, in range)
  std::vector<std::string> LooseSample;    // the first few matches, by name
  std::int64_t ModifiedNs = 0;             // the folder's last change (a file added or removed), 0: unknown
  std::vector<TDataFileStatus> DataFiles;  // the range table's files of this folder, in table order
  std::size_t Stored = 0;                  // documents in its examined data files
  std::int64_t LastWriteNs = 0;            // the newest last write of its data files (0: none)
  std::string LastWritten;                 // the data file written last
};

struct TRootStatus {
  std::string Root;
  bool Found = false;  // it holds OTHER/ or ltd/
  std::vector<TFolderStatus> Folders;
};

struct TSiteStatus {
  std::vector<TRootStatus> Roots;
  std::int64_t ReadAtNs = 0;  // when the reading began, nanoseconds since 1970
  std::chrono::nanoseconds ReadTime{0};
};

struct TStatusOptions {
  bool BlockMaps = true;        // group the blocks into cells for drawing
  std::uint32_t MapWidth = 64;  // cells a row, as `karbex map`
  std::uint32_t MapRows = 64;   // at most so many rows: blocks are grouped to fit
  std::size_t SampleNames = 5;  // loose names kept per folder
};

// Reads every root's two folders and their data files.
TSiteStatus ReadSiteStatus(const std::vector<std::string>& roots, const TStatusOptions& options = {});

// One data file, examined through a short-lived reader.
TDataFileStatus ReadDataFileStatus(const std::string& path, const TStatusOptions& options = {});

// Text as it may go into a UTF-8 page: valid UTF-8 passes, every other byte becomes
// "\xNN" (names are bytes, and a Windows site's may be GBK).
std::string Utf8Shown(const std::string& text);

}  // namespace http
