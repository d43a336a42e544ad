#pragma once
// TWriteSession: a data file held for writing. The file is opened for reading and
// writing while others may only read, so no other writer (in this process or another)
// can enter until the session ends; each store or removal also holds the file's content
// lock, so a reader never sees one half done. While it is held, the session keeps the
// header and the allocation bitmap in memory: nobody else can change them.
//
// Opening checks what every store relies on (the header's fields, the length against the
// header, block 0 in use, no bit past the block area; with a full check also every chain
// and every bitmap bit) and refuses a file with a dangerous finding. With healing it
// mends the benign ones (leaked blocks, a length past the header's, the unused last
// directory entry). A missing, empty or never finished data file is made new.
//
// Write order (copy-on-write, the same for a single store and a batch): the new chain
// goes into blocks that are free now, never those of the copy it replaces; then the
// growth (length, then header) and the bitmap; then a sync; then the one directory entry
// is switched by its 2-byte write; the replaced copy's blocks are freed only once that
// switch is durable (a later Sync), so no store can overwrite them while the entry on
// disk may still reach them. A crash anywhere leaves the old copy or the new one, never
// none and never a mix; at worst blocks stay marked in use that no chain reaches (healed
// by the next full check).
//
// Batches (DeferPublish): an import stores many documents into one data file between
// syncs. Then each store writes only its chain, into blocks no entry reaches, without
// holding readers up; the growth, the bitmap and the new directory entries wait in memory.
// Stage writes the growth and the bitmap; PublishStaged, once a sync has covered them and
// the chains, switches the batch's entries in one write. Each takes the content lock for
// its writes only, so a reader sees the whole batch or none of it and waits for no more
// than those writes. (Between the two, `karbex check` may see the staged blocks in use
// with no entry reaching them yet.)
//
// The directory is known to the session too (read once, kept as it writes it), and so is
// the owner of each block (built by the full check, or by one scan at the first
// replacement, and kept by every store and removal), so a store costs few calls and a
// replacement's check of the old chain costs that chain's length, never the file's.
//
// Thread safety: a session is used by one thread; Sync alone may also be called from
// another thread while that one stores (it makes durable what was written before it,
// which leaves out a batch's unpublished part, and lets the stores after it reuse the
// blocks of copies replaced before it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/chain.h"
#include "container/format.h"
#include "platform/file.h"

namespace container {

// How long an open waits for another writer (or a reader that shuts writers out) by default.
inline constexpr std::chrono::milliseconds kDefaultWriterWait{60000};

// Opens like platform::TFile::Open, but waits up to wait while the sharing of another
// handle excludes the open. Returns kErrNone or the last error.
int OpenWaiting(const std::string& path, platform::TAccess access, platform::TShare share,
                platform::TDisposition disposition, platform::TFile& out, std::chrono::milliseconds wait);

struct TSessionOptions {
  std::chrono::milliseconds Wait = kDefaultWriterWait;
  bool FullCheck = false;  // walk every chain before the first change
  bool Heal = false;       // with FullCheck: mend benign findings
  bool Create = true;      // make a missing data file (else "Cannot open file %s")
};

class TWriteSession {
public:
  // Opens (or makes) the data file at path; baseNumber is used only for a file made new.
  // Raises EKarbexError: "Cannot open file %s", "Cannot create file %s", "Invalid Karbex
  // File Type !", or a refusal of a damaged file that names it and its first problem.
  TWriteSession(const std::string& path, std::uint32_t baseNumber, const TSessionOptions& options);
  TWriteSession(const TWriteSession&) = delete;
  TWriteSession& operator=(const TWriteSession&) = delete;
  // Publishes what waits, as far as it can (a session that is let go without Publish
  // after a failure publishes nothing).
  ~TWriteSession();

  const std::string& FileName() const noexcept { return FFileName; }
  const TKarbexHeader& Header() const noexcept { return FHeader; }
  bool Created() const noexcept { return FCreated; }
  // What healing mended at open, one text each (for the caller's log).
  const std::vector<std::string>& Healed() const noexcept { return FHealed; }

  // Stores the bytes of source (open for reading, its size as it had at open) under
  // docNumber, replacing a stored copy. On failure the slot keeps what it held and this
  // store's blocks are free again; the error is raised. A stored copy whose chain is
  // damaged is not replaced: its entry is cleared, none of its blocks is freed, and
  // "Damaged block chain ..." is raised.
  void Store(std::uint32_t docNumber, const platform::TFile& source, const std::string& sourcePath);
  // The same for a source already read whole into memory (bytes, size); sourcePath
  // names it in messages.
  void Store(std::uint32_t docNumber, const std::uint8_t* bytes, std::size_t size, const std::string& sourcePath);
  // Removes the document stored under docNumber; an empty slot is no error. Publishes a
  // deferred batch first.
  void Remove(std::uint32_t docNumber);
  // From now on, stores wait for Publish to become visible (see Batches above). Turning it
  // off publishes what waits.
  void DeferPublish(bool on);
  // Writes what the deferred stores left in memory: Stage, then PublishStaged (which
  // syncs first unless a sync came after the Stage). On a failure the session is broken
  // and none of the batch's stores that were not published counts as stored
  // (EKarbexError). Nothing waiting: no call.
  void Publish();
  // The first half: the batch's growth and bitmap reach the file (its chains are there
  // already); its entries wait for PublishStaged. A batch staged before is published
  // first. An import stages a batch, lets Sync run on another thread beside the next
  // batch's stores, and publishes it at the next hand-over: one sync a batch.
  void Stage();
  // The second half: the staged entries are switched in one write, once a sync that
  // began after the Stage has ended (else it syncs first).
  void PublishStaged();
  // True while stores wait for Publish.
  bool HasUnpublished() const noexcept { return FStagedLow <= FStagedHigh || FStaged.has_value(); }
  // The data file's bytes reach the disk.
  void Sync();
  // Syncs, frees the blocks of the copies replaced or removed before the sync, and syncs
  // that too: afterwards the file on disk is what the session wrote, with no block held
  // back. Publishes a deferred batch first. For the end of a change or a run; a session
  // let go without it does it in its destructor, where a failure goes unreported.
  void Checkpoint();
  // After a write that failed, the session takes no more changes (open a new one).
  bool Broken() const noexcept { return FBroken.load(); }

private:
  // Copies count bytes of the document from position on into pieces of kBlockDataSize
  // bytes kBlockSize apart at out; returns the bytes copied (fewer: the source ended).
  using TSourceReader = std::size_t (*)(const void* context, std::uint64_t position, std::uint8_t* out,
                                        std::size_t count);
  void StoreFrom(std::uint32_t docNumber, std::uint64_t size, TSourceReader read, const void* context,
                 const std::string& sourcePath);
  // What a store found before it changed anything, for its undo.
  struct TStoreStart {
    std::uint16_t Extents;
    std::uint64_t Length;
    std::uint64_t FileEnd;
  };
  // Takes needed blocks (the lowest free ones) in the bitmap in memory, growing the area
  // by an extent when it must, into blocks (also those taken before a failure).
  void AllocateBlocks(std::uint64_t needed, std::vector<std::uint16_t>& blocks);
  // A batch's store: its entry waits in the session's directory for Publish.
  void StageEntry(std::uint32_t slot, const std::vector<std::uint16_t>& blocks, const std::vector<std::uint16_t>& old);
  // A single store's switch of its entry to its durable chain; old's blocks retire.
  void SwitchEntry(std::uint32_t slot, const std::vector<std::uint16_t>& blocks, std::vector<std::uint16_t> old);
  // After a failed store: its blocks free again, and extents it added gone as far as they can go.
  void UndoStore(const std::vector<std::uint16_t>& blocks, const TStoreStart& before, bool bitmapWritten);
  // The first block of a slot's chain, from the directory as this session knows it.
  std::uint16_t DirEntry(std::uint32_t slot);
  const std::vector<std::uint16_t>& Directory();
  void Initialise();
  void CheckAndHeal(const TSessionOptions& options);
  // The blocks of the copy stored in slot (empty when none), checked to belong to that
  // chain alone. A damaged chain: its entry is cleared, EKarbexError raised.
  std::vector<std::uint16_t> ReplacedChain(std::uint32_t slot);
  // Builds the owner map when the session has none yet (one scan of every chain).
  void EnsureOwners();
  void BuildOwners(const TChainScan& scan);
  // Blocks of a copy whose entry no longer reaches them on disk once the generation of
  // this switch is durable; freed by ReclaimRetired after that.
  void Retire(std::vector<std::uint16_t> blocks, std::uint64_t generation);
  void ReclaimRetired();
  void AddExtent();
  std::uint64_t WriteChain(TSourceReader read, const void* context, const std::string& sourcePath, std::uint64_t size,
                           const std::vector<std::uint16_t>& blocks, std::uint64_t newLength);
  void WriteDirEntry(std::uint32_t slot, std::uint16_t block);
  // Makes the file as long as the extents given by FLength and writes the header when its
  // count is not the one on disk.
  void WriteGrowth();
  void DropBatch() noexcept;
  void EnsureUsable() const;

  std::string FFileName;
  platform::TFile FFile;
  TKarbexHeader FHeader{};
  TBitmap FBitmap;
  // The file's length as the extents in memory make it, and as far as writes and
  // lengthening have really made it (less while a batch's growth waits).
  std::uint64_t FLength = 0;
  std::uint64_t FFileEnd = 0;
  std::uint16_t FDiskExtents = 0;  // the extent count the header on disk holds
  bool FDefer = false;
  // The slots whose entries wait for Publish lie in [FStagedLow, FStagedHigh].
  std::uint32_t FStagedLow = kDirEntryCount;
  std::uint32_t FStagedHigh = 0;
  // The directory's entries once read whole (empty before); single entries are read
  // until a session stores a second time.
  std::vector<std::uint16_t> FDirectory;
  std::size_t FEntryReads = 0;
  bool FCreated = false;
  std::atomic<bool> FBroken{false};
  std::vector<std::string> FHealed;
  // The slot whose chain holds each block, kNoOwner, or kShared for a block that two
  // chains reach (a damaged file); empty until built.
  static constexpr std::int32_t kNoOwner = -1;
  static constexpr std::int32_t kShared = -2;
  std::vector<std::int32_t> FOwner;
  // The blocks a walk of a replaced chain meets; empty again after each walk.
  TBlockSet FMet;
  // Switches of directory entries are numbered: FPublished is the last one written,
  // FDurable the last one a completed sync covers.
  std::atomic<std::uint64_t> FPublished{0};
  std::atomic<std::uint64_t> FDurable{0};
  struct TRetired {
    std::uint64_t Generation;
    std::vector<std::uint16_t> Blocks;
  };
  std::vector<TRetired> FRetired;
  std::vector<std::uint16_t> FBatchRetired;  // replaced in the batch that waits for Publish
  // A batch whose growth and bitmap are written and whose entries wait for a sync.
  struct TStaged {
    std::uint32_t Low = 0;
    std::vector<std::uint8_t> Entries;  // from slot Low on
    std::vector<std::uint16_t> Retired;
    std::uint64_t NeedsSync = 0;  // the sync (by its start's number) that covers it
  };
  std::optional<TStaged> FStaged;
  std::atomic<std::uint64_t> FSyncStarts{0};
  std::atomic<std::uint64_t> FSyncsDone{0};
  // Chains written since the system was last asked to start writing them out: the sync
  // before the entries are switched then waits for little.
  std::uint64_t FWritebackLow = ~std::uint64_t{0};
  std::uint64_t FWritebackHigh = 0;
};

// Holds a file's content lock exclusive for one change (EKarbexError naming path when it
// cannot be taken); the change's readers wait meanwhile.
class TContentGuard {
public:
  TContentGuard(platform::TFile& file, const std::string& path);
  ~TContentGuard();
  TContentGuard(const TContentGuard&) = delete;
  TContentGuard& operator=(const TContentGuard&) = delete;

private:
  platform::TFile& FFile;
};

// The message for a data file that a writer refuses.
std::string DamagedFileMessage(const std::string& path, const std::string& problem);
std::string DamagedChainMessage(const std::string& path, std::uint32_t docNumber, const char* why);

}  // namespace container
