#include "container/write_session.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "container/chain.h"
#include "container/health.h"

namespace container {

using platform::TAccess;
using platform::TDisposition;
using platform::TFile;
using platform::TShare;

namespace {

// A store writes at most this many blocks in one write.
constexpr std::size_t kMaxRunBlocks = 256;
// Chains are handed to the disk's writeback in pieces of about this size.
constexpr std::uint64_t kWritebackBytes = 1u << 20;

}  // namespace

TContentGuard::TContentGuard(TFile& file, const std::string& path) : FFile(file) {
  if (const int err = FFile.LockContent(true); err != platform::kErrNone) {
    throw LockFailedError(WriteFailedMessage(path, "the content lock cannot be taken"), err);
  }
}

TContentGuard::~TContentGuard() { FFile.UnlockContent(); }

std::string DamagedFileMessage(const std::string& path, const std::string& problem) {
  return "Damaged data file " + path + " (" + problem + "): nothing was written to it; `karbex repair " + path +
         "` shows how to mend it";
}

std::string DamagedChainMessage(const std::string& path, std::uint32_t docNumber, const char* why) {
  return "Damaged block chain of document " + std::to_string(docNumber) + " in " + path + " (" + why +
         "): its directory entry was cleared and no block was freed";
}

int OpenWaiting(const std::string& path, TAccess access, TShare share, TDisposition disposition, TFile& out,
                std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  while (true) {
    const int err = TFile::Open(path, access, share, disposition, out);
    if (err != platform::kErrSharingViolation || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

TWriteSession::TWriteSession(const std::string& path, std::uint32_t baseNumber, const TSessionOptions& options)
    : FFileName(path) {
  // Open the file that is there, or make it; never empty one that another process made.
  const auto deadline = std::chrono::steady_clock::now() + options.Wait;
  int takenButMissing = 0;
  while (true) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(0));
    int err = OpenWaiting(path, TAccess::ReadWrite, TShare::Read, TDisposition::OpenExisting, FFile, left);
    if (err == platform::kErrNone) break;
    const bool directory = err == platform::kErrAccessDenied && platform::DirectoryExists(path);
    if (!options.Create || (err != platform::kErrFileNotFound && err != platform::kErrPathNotFound && !directory)) {
      throw CannotOpenError(path, err);
    }
    if (err != platform::kErrFileNotFound) throw CannotCreateError("Cannot create file " + path, err);
    err = TFile::Open(path, TAccess::ReadWrite, TShare::Read, TDisposition::CreateNew, FFile);
    if (err == platform::kErrNone) {
      FCreated = true;
      break;
    }
    // Made by someone else since: open that one. A name that is taken while no file
    // opens under it (a symbolic link to a missing file) stays so: say it at once.
    if (err != platform::kErrFileExists) throw CannotCreateError("Cannot create file " + path, err);
    if (++takenButMissing > 3 || std::chrono::steady_clock::now() >= deadline) {
      throw EKarbexError(
          TErrorKind::CannotCreate,
          "Cannot create file " + path +
              ": the name is taken, but no file opens under it (a symbolic link whose target is missing)");
    }
  }

  if (FCreated || FFile.SizeAtOpen() == 0) {
    FHeader = NewHeader(baseNumber);
    Initialise();
    return;
  }
  switch (ReadHeaderKind(FFile, path, FHeader)) {
    case THeaderKind::Valid:
      CheckAndHeal(options);
      return;
    case THeaderKind::ReachesNoDocument:
      // A creation that never finished, or one whose first writes were lost: made new.
      FHeader = NewHeader(baseNumber);
      Initialise();
      return;
    case THeaderKind::NotADataFile:
      break;
  }
  // Not ours to overwrite.
  throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
}

void TWriteSession::Initialise() {
  auto bytes = std::make_unique<std::array<std::uint8_t, kNewFileSize>>();
  NewFileBytes(FHeader, *bytes);
  TContentGuard lock(FFile, FFileName);
  try {
    FFile.WriteAt(0, bytes->data(), bytes->size());
    if (FFile.Size() > kNewFileSize) FFile.Truncate(kNewFileSize);
  } catch (const platform::TIoError& e) {
    // A half-written new file would refuse every later open: take it away again. A file
    // that was there (empty) stays empty.
    FFile.Close();
    if (FCreated) platform::DeleteFile(FFileName);
    throw WriteFailedError(FFileName, e);
  }
  FLength = kNewFileSize;
  FFileEnd = FLength;
  FDiskExtents = FHeader.ExtentCount;
  FBitmap.Load(FFile, FFileName);
  FDirectory.assign(kDirEntryCount, 0);
}

void TWriteSession::CheckAndHeal(const TSessionOptions& options) {
  TExamination ex = Examine(FFile, FFileName, FHeader, options.FullCheck);
  if (ex.Dangerous()) throw EKarbexError(TErrorKind::Damaged, DamagedFileMessage(FFileName, ex.FirstDanger()));
  FBitmap = ex.Bitmap;
  FLength = ex.FileSize;
  FFileEnd = FLength;
  FDiskExtents = FHeader.ExtentCount;
  if (options.FullCheck) {
    FDirectory = std::move(ex.Directory);
    BuildOwners(ex.Scan);
  }
  if (!options.FullCheck || !options.Heal) return;
  const bool surplus = FLength > DataFileLength(FHeader.ExtentCount);
  const bool lastEntry = FDirectory[kDirEntryCount - 1] != 0;
  if (ex.Leaked.empty() && !surplus && !lastEntry) return;
  TContentGuard lock(FFile, FFileName);
  try {
    if (lastEntry) {
      WriteDirEntry(kDirEntryCount - 1, 0);
      FHealed.push_back("cleared the unused last directory entry");
    }
    if (!ex.Leaked.empty()) {
      for (std::uint32_t block : ex.Leaked) FBitmap.Clear(block);  // in no chain: no owner either
      FBitmap.Flush(FFile);
      FHealed.push_back("reclaimed " + std::to_string(ex.Leaked.size()) + " blocks that no document used (" +
                        BlockRanges(ex.Leaked) + ")");
    }
    if (surplus) {
      // No chain reaches past the header's area (that would have been refused), and no
      // bit is set there: the bytes past it belong to no document.
      const std::uint64_t length = DataFileLength(FHeader.ExtentCount);
      FFile.Truncate(length);
      FHealed.push_back("cut the file from " + std::to_string(FLength) + " to " + std::to_string(length) +
                        " bytes, the length its header gives");
      FLength = length;
      FFileEnd = length;
    }
  } catch (const platform::TIoError& e) {
    FBroken = true;
    throw WriteFailedError(FFileName, e);
  }
}

void TWriteSession::EnsureUsable() const {
  if (FBroken)
    throw EKarbexError(TErrorKind::Io,
                       WriteFailedMessage(FFileName, "an earlier write failed; the file must be opened anew"));
}

void TWriteSession::WriteDirEntry(std::uint32_t slot, std::uint16_t block) {
  std::uint8_t bytes[2];
  PutU16(bytes, block);
  try {
    FFile.WriteAt(SlotOffset(slot), bytes, 2);
  } catch (...) {
    // What the file now holds there is not known: forget the copy.
    FDirectory.clear();
    throw;
  }
  if (!FDirectory.empty()) FDirectory[slot] = block;
}

const std::vector<std::uint16_t>& TWriteSession::Directory() {
  if (FDirectory.empty()) FDirectory = ReadDirectory(FFile, FFileName);
  return FDirectory;
}

std::uint16_t TWriteSession::DirEntry(std::uint32_t slot) {
  // No other writer can change the directory while the session holds the file. A
  // session that stores once reads the one entry; one that goes on reads it whole.
  if (!FDirectory.empty() || FEntryReads++ > 0) return Directory()[slot];
  std::uint8_t entry[2] = {};
  try {
    if (FFile.ReadAt(SlotOffset(slot), entry, 2) != 2) {
      throw CutShortError(FFileName, "the directory is cut short");
    }
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(FFileName, e);
  }
  return GetU16(entry);
}

void TWriteSession::AddExtent() {
  if (FHeader.ExtentCount >= kMaxExtentCount) throw EKarbexError(TErrorKind::Full, "Cann't Get More Extent !");
  ++FHeader.ExtentCount;  // reaches the file in WriteGrowth
}

void TWriteSession::WriteGrowth() {
  // The length comes first, so the header never stands for more file than there is. New
  // extents are zero bytes: lengthening gives them without writing them, where the
  // chains' writes have not reached the new end already.
  if (FFileEnd < FLength) {
    FFile.Truncate(FLength);
    FFileEnd = FLength;
  }
  if (FHeader.ExtentCount == FDiskExtents) return;
  const auto bytes = EncodeHeader(FHeader);
  FFile.WriteAt(kHeaderOffset, bytes.data(), bytes.size());
  FDiskExtents = FHeader.ExtentCount;
}

void TWriteSession::BuildOwners(const TChainScan& scan) {
  FOwner.assign(kBitCount, kNoOwner);
  std::vector<std::int32_t> indexOf(kDirEntryCount, -1);
  for (std::size_t i = 0; i < scan.Chains.size(); ++i) {
    const TChainInfo& chain = scan.Chains[i];
    indexOf[chain.Slot] = static_cast<std::int32_t>(i);
    for (std::uint16_t block : chain.Blocks) FOwner[block] = static_cast<std::int32_t>(chain.Slot);
  }
  // A chain that runs into another one's blocks makes the rest of that chain, from the
  // block where they meet, claimed twice: neither copy may free it.
  for (const TChainInfo& chain : scan.Chains) {
    if (chain.End != TChainEnd::Repeated || chain.JoinsSlot < 0) continue;
    const std::int32_t index = indexOf[static_cast<std::uint32_t>(chain.JoinsSlot)];
    if (index < 0) continue;
    const auto& joined = scan.Chains[static_cast<std::size_t>(index)].Blocks;
    auto at = std::find(joined.begin(), joined.end(), static_cast<std::uint16_t>(chain.StopBlock));
    for (; at != joined.end(); ++at) FOwner[*at] = kShared;
  }
}

void TWriteSession::EnsureOwners() {
  if (!FOwner.empty()) return;
  BuildOwners(ScanChains(FFile, Directory(), BlockLimit(FHeader.ExtentCount)));
}

std::vector<std::uint16_t> TWriteSession::ReplacedChain(std::uint32_t slot) {
  const std::uint16_t first = DirEntry(slot);
  if (first == 0) return {};
  EnsureOwners();
  TChainWalk walk = WalkChain(FFile, first, BlockLimit(FHeader.ExtentCount), FMet);
  FMet.Forget(walk.Blocks);
  const char* damage = nullptr;
  switch (walk.End) {
    case TChainEnd::Complete:
      for (std::uint16_t block : walk.Blocks) {
        if (FOwner[block] != static_cast<std::int32_t>(slot)) {
          damage = "it shares blocks with another document";
          break;
        }
      }
      break;
    case TChainEnd::Repeated:
      damage = "it runs into a block twice";
      break;
    case TChainEnd::PastArea:
      damage = "it leads past the block area";
      break;
    case TChainEnd::Unreadable:
      damage = "a block cannot be read";
      break;
  }
  if (!damage) return std::move(walk.Blocks);
  // Freeing blocks of a chain that cannot be trusted could hand another document's
  // blocks to the next store: they stay in use, and the entry goes.
  std::optional<TContentGuard> lock;
  if (FDefer) lock.emplace(FFile, FFileName);
  try {
    WriteDirEntry(slot, 0);
  } catch (const platform::TIoError& e) {
    FBroken = true;
    throw WriteFailedError(FFileName, e);
  }
  throw EKarbexError(TErrorKind::Damaged, DamagedChainMessage(FFileName, FHeader.BaseNumber + slot, damage));
}

void TWriteSession::Retire(std::vector<std::uint16_t> blocks, std::uint64_t generation) {
  if (blocks.empty()) return;
  if (!FOwner.empty()) {
    for (std::uint16_t block : blocks) FOwner[block] = kNoOwner;
  }
  FRetired.push_back({generation, std::move(blocks)});
}

void TWriteSession::ReclaimRetired() {
  // Once the switch away from a copy is on disk, no entry there reaches its blocks.
  const std::uint64_t durable = FDurable.load();
  std::erase_if(FRetired, [&](const TRetired& retired) {
    if (retired.Generation > durable) return false;
    for (std::uint16_t block : retired.Blocks) FBitmap.Clear(block);
    return true;
  });
}

void TWriteSession::Remove(std::uint32_t docNumber) {
  EnsureUsable();
  const std::uint32_t slot = SlotOf(docNumber, FHeader.BaseNumber);
  if (!SlotValid(slot)) throw EKarbexError(TErrorKind::NotFound, "File Not Found in this Karbex Data File !");
  Publish();
  TContentGuard lock(FFile, FFileName);
  std::vector<std::uint16_t> old = ReplacedChain(slot);
  if (old.empty()) return;
  try {
    WriteDirEntry(slot, 0);
  } catch (const platform::TIoError& e) {
    FBroken = true;  // the blocks stay in use: a leak at worst
    throw WriteFailedError(FFileName, e);
  }
  Retire(std::move(old), ++FPublished);
}

void TWriteSession::Store(std::uint32_t docNumber, const TFile& source, const std::string& sourcePath) {
  // The size as the source's open found it: a source that shrinks under an outside
  // writer is caught as a short read.
  const TSourceReader read = [](const void* context, std::uint64_t position, std::uint8_t* out, std::size_t count) {
    // Straight into the blocks' data bytes, in one call.
    return static_cast<const TFile*>(context)->ReadAtSpread(position, out, count, kBlockDataSize, kBlockSize);
  };
  StoreFrom(docNumber, source.SizeAtOpen(), read, &source, sourcePath);
}

void TWriteSession::Store(std::uint32_t docNumber, const std::uint8_t* bytes, std::size_t size,
                          const std::string& sourcePath) {
  struct TMemory {
    const std::uint8_t* Bytes;
    std::size_t Size;
  } memory{bytes, size};
  const TSourceReader read = [](const void* context, std::uint64_t position, std::uint8_t* out, std::size_t count) {
    const auto& m = *static_cast<const TMemory*>(context);
    const std::size_t n = position >= m.Size ? 0 : std::min<std::size_t>(count, m.Size - position);
    for (std::size_t done = 0; done < n; done += kBlockDataSize) {
      std::memcpy(out + done / kBlockDataSize * kBlockSize, m.Bytes + position + done,
                  std::min<std::size_t>(kBlockDataSize, n - done));
    }
    return n;
  };
  StoreFrom(docNumber, size, read, &memory, sourcePath);
}

void TWriteSession::StoreFrom(std::uint32_t docNumber, std::uint64_t size, TSourceReader read, const void* context,
                              const std::string& sourcePath) {
  EnsureUsable();
  const std::uint32_t slot = SlotOf(docNumber, FHeader.BaseNumber);
  if (!SlotValid(slot)) throw EKarbexError(TErrorKind::OutOfRange, "Range Overflow !");
  if (size >= kMaxSourceSize) {
    throw EKarbexError(TErrorKind::TooLarge,
                       "Cannot store file " + sourcePath + ": 2 GiB or more is too large for a Karbex data file");
  }
  // A single store holds the content lock for its length. A batch's chains go into blocks
  // that no entry reaches, so readers need not wait for them: only its Stage and its
  // Publish take the lock, for their writes.
  std::optional<TContentGuard> lock;
  if (FDefer) {
    // The batch's entries are written from the session's copy of the directory.
    Directory();
  } else {
    lock.emplace(FFile, FFileName);
  }
  ReclaimRetired();
  // The copy being replaced keeps its blocks (and its bits) until the switch is durable.
  std::vector<std::uint16_t> old = ReplacedChain(slot);

  std::vector<std::uint16_t> blocks;
  const TStoreStart before{FHeader.ExtentCount, FLength, FFileEnd};
  bool bitmapWritten = false;  // this store's bits reached the file
  std::exception_ptr failure;
  try {
    AllocateBlocks(BlocksFor(size), blocks);
    // The chain first: its write also lengthens the file when it reaches into the new
    // extents, so growth seldom needs a call of its own.
    const std::uint64_t newLength = FLength + std::uint64_t{kExtentSize} * (FHeader.ExtentCount - before.Extents);
    // A batch lengthens the file once, at its Publish; zero bytes written here for each
    // store would cost more than that one call.
    const std::uint64_t written = WriteChain(read, context, sourcePath, size, blocks, FDefer ? 0 : newLength);
    FFileEnd = std::max(FFileEnd, written);
    FLength = newLength;
    if (FDefer) {
      StageEntry(slot, blocks, old);
      return;
    }
    // Then the growth and the bitmap, made durable with the chain before the entry
    // reaches them.
    WriteGrowth();
    bitmapWritten = FBitmap.Dirty();
    FBitmap.Flush(FFile);
    FFile.Sync();
  } catch (const platform::TIoError& e) {
    failure = std::make_exception_ptr(WriteFailedError(FFileName, e));
  } catch (const EKarbexError&) {
    failure = std::current_exception();
  }
  if (!failure) {
    SwitchEntry(slot, blocks, std::move(old));
    return;
  }
  // The first error is the one reported.
  UndoStore(blocks, before, bitmapWritten);
  std::rethrow_exception(failure);
}

void TWriteSession::AllocateBlocks(std::uint64_t needed, std::vector<std::uint16_t>& blocks) {
  // In memory: the lowest free block each time. Bits only get set here, so the next one
  // never lies below the one found last.
  blocks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(needed, kBitCount)));
  std::uint32_t from = 0;
  for (std::uint64_t k = 0; k < needed; ++k) {
    const std::uint32_t block = FBitmap.FirstClear(from);
    if (block == 0 || block >= kBitCount) throw EKarbexError(TErrorKind::Full, "Karbex Data File is Full !");
    if (block >= BlockLimit(FHeader.ExtentCount)) AddExtent();
    // One extent always suffices while no bit past the area is set (checked at open).
    if (block >= BlockLimit(FHeader.ExtentCount)) {
      throw EKarbexError(TErrorKind::Damaged,
                         DamagedFileMessage(FFileName, "a free block lies more than an extent past the block area"));
    }
    FBitmap.Set(block);
    blocks.push_back(static_cast<std::uint16_t>(block));
    from = block + 1;
  }
}

void TWriteSession::StageEntry(std::uint32_t slot, const std::vector<std::uint16_t>& blocks,
                               const std::vector<std::uint16_t>& old) {
  FDirectory[slot] = blocks.front();
  FStagedLow = std::min(FStagedLow, slot);
  FStagedHigh = std::max(FStagedHigh, slot);
  if (!FOwner.empty()) {
    for (std::uint16_t block : blocks) FOwner[block] = static_cast<std::int32_t>(slot);
  }
  FBatchRetired.insert(FBatchRetired.end(), old.begin(), old.end());
}

void TWriteSession::SwitchEntry(std::uint32_t slot, const std::vector<std::uint16_t>& blocks,
                                std::vector<std::uint16_t> old) {
  try {
    WriteDirEntry(slot, blocks.front());
  } catch (const platform::TIoError& e) {
    // What the entry holds now is not known: both chains stay in use.
    FBroken = true;
    throw WriteFailedError(FFileName, e);
  }
  if (!FOwner.empty()) {
    for (std::uint16_t block : blocks) FOwner[block] = static_cast<std::int32_t>(slot);
  }
  Retire(std::move(old), ++FPublished);
}

void TWriteSession::UndoStore(const std::vector<std::uint16_t>& blocks, const TStoreStart& before, bool bitmapWritten) {
  // The slot keeps its copy; this store's blocks are free again.
  for (std::uint16_t block : blocks) FBitmap.Clear(block);
  try {
    if (FDefer) {
      // Only this store's blocks lie in extents it added (the lowest free block is taken
      // each time): they go again, so that the batch's Publish needs no room they took.
      if (FHeader.ExtentCount != before.Extents && FDiskExtents <= before.Extents) {
        FHeader.ExtentCount = before.Extents;
        FLength = before.Length;
        if (FFileEnd > std::max(before.FileEnd, before.Length)) {
          FFile.Truncate(std::max(before.FileEnd, before.Length));
          FFileEnd = std::max(before.FileEnd, before.Length);
        }
      }
    } else {
      if (FHeader.ExtentCount != before.Extents) {
        FLength =
            std::max(FLength, before.Length + std::uint64_t{kExtentSize} * (FHeader.ExtentCount - before.Extents));
        try {
          WriteGrowth();
        } catch (const platform::TIoError&) {
          // No room for the new extents: back to the old end, dropping what this store's
          // writes put past it, so no part of an extent remains.
          FFile.Truncate(before.Length);
          FLength = before.Length;
          FFileEnd = before.Length;
          FHeader.ExtentCount = FDiskExtents;
        }
      }
      if (bitmapWritten || FBitmap.Dirty()) FBitmap.Flush(FFile);
    }
  } catch (const platform::TIoError&) {
    FBroken = true;
  }
}

void TWriteSession::DeferPublish(bool on) {
  if (!on) Publish();
  FDefer = on;
}

void TWriteSession::Publish() {
  Stage();
  PublishStaged();
}

void TWriteSession::Stage() {
  if (!HasUnpublished() && !FBitmap.Dirty() && FFileEnd >= FLength && FHeader.ExtentCount == FDiskExtents) return;
  EnsureUsable();
  // One batch waits for its entries at a time.
  PublishStaged();
  TContentGuard lock(FFile, FFileName);
  try {
    ReclaimRetired();
    WriteGrowth();
    FBitmap.Flush(FFile);
  } catch (const platform::TIoError& e) {
    DropBatch();
    throw WriteFailedError(FFileName, e);
  }
  if (FStagedLow > FStagedHigh) return;
  TStaged staged;
  staged.Low = FStagedLow;
  staged.Entries.resize(2 * (FStagedHigh - FStagedLow + 1));
  // The entries between the batch's are rewritten with what they hold, which no other
  // writer can have changed: one write for the batch.
  for (std::uint32_t slot = FStagedLow; slot <= FStagedHigh; ++slot) {
    PutU16(staged.Entries.data() + 2 * (slot - FStagedLow), FDirectory[slot]);
  }
  staged.Retired = std::move(FBatchRetired);
  FBatchRetired.clear();
  // Only a sync that begins after these writes covers the chains.
  staged.NeedsSync = FSyncStarts.load() + 1;
  FStaged = std::move(staged);
  FStagedLow = kDirEntryCount;
  FStagedHigh = 0;
}

void TWriteSession::PublishStaged() {
  if (!FStaged) return;
  EnsureUsable();
  // The chains, growth and bitmap are durable before an entry reaches them.
  if (FSyncsDone.load() < FStaged->NeedsSync) Sync();
  TContentGuard lock(FFile, FFileName);
  try {
    FFile.WriteAt(SlotOffset(FStaged->Low), FStaged->Entries.data(), FStaged->Entries.size());
  } catch (const platform::TIoError& e) {
    DropBatch();
    throw WriteFailedError(FFileName, e);
  }
  Retire(std::move(FStaged->Retired), ++FPublished);
  FStaged.reset();
}

void TWriteSession::DropBatch() noexcept {
  // What waited is lost with the session: its chains are leaked blocks at worst.
  FBroken = true;
  FDirectory.clear();
  FStagedLow = kDirEntryCount;
  FStagedHigh = 0;
  FStaged.reset();
}

TWriteSession::~TWriteSession() {
  try {
    Publish();
  } catch (const std::exception&) {
    // Nothing of the batch is published: the caller, which lets the session go without
    // its Publish, has not counted those documents as stored.
    return;
  }
  // The replaced copies' blocks would otherwise stay marked in use on disk (a leak
  // until the next full check).
  if (FRetired.empty() || FBroken) return;
  try {
    Checkpoint();
  } catch (const std::exception&) {
    // The blocks stay in use: a leak, which the next full check reclaims.
  }
}

std::uint64_t TWriteSession::WriteChain(TSourceReader read, const void* context, const std::string& sourcePath,
                                        std::uint64_t size, const std::vector<std::uint16_t>& blocks,
                                        std::uint64_t newLength) {
  const std::size_t bufferBlocks = std::min(blocks.size(), kMaxRunBlocks);
  // Every byte of out is read into or set below. Room for the zero bytes that may follow
  // the last block up to the grown file's end.
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(bufferBlocks * kBlockSize + kExtentSize);
  const std::uint64_t length = FLength;
  std::uint64_t furthest = 0;
  std::uint64_t position = 0;
  std::size_t k = 0;
  while (k < blocks.size()) {
    std::size_t run = 1;
    while (k + run < blocks.size() && run < kMaxRunBlocks && blocks[k + run] == blocks[k + run - 1] + 1) ++run;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(run * kBlockDataSize, size - position));
    std::size_t got = 0;
    try {
      got = want == 0 ? 0 : read(context, position, out.get(), want);
    } catch (const platform::TIoError& e) {
      throw ReadFailedError(sourcePath, e);
    }
    if (got != want)
      throw EKarbexError(TErrorKind::Io, ReadFailedMessage(sourcePath, "the file ended before its size"));
    for (std::size_t j = 0; j < run; ++j) {
      std::uint8_t* block = out.get() + j * kBlockSize;
      const std::size_t start = j * kBlockDataSize;
      const std::size_t n = start < want ? std::min<std::size_t>(kBlockDataSize, want - start) : 0;
      std::memset(block + n, 0, kBlockDataSize - n);
      PutU16(block + kBlockDataSize, k + j + 1 < blocks.size() ? blocks[k + j + 1] : 0);
    }
    std::size_t bytes = run * kBlockSize;
    const std::uint64_t runEnd = BlockOffset(blocks[k]) + bytes;
    // The last run also carries the new extents' zero bytes after it, when it lies past
    // the file's old end and the new end is less than an extent away.
    if (k + run == blocks.size() && runEnd >= length && runEnd < newLength && newLength - runEnd < kExtentSize) {
      const auto fill = static_cast<std::size_t>(newLength - runEnd);
      std::memset(out.get() + bytes, 0, fill);
      bytes += fill;
    }
    FFile.WriteAt(BlockOffset(blocks[k]), out.get(), bytes);
    furthest = std::max(furthest, BlockOffset(blocks[k]) + bytes);
    FWritebackLow = std::min(FWritebackLow, BlockOffset(blocks[k]));
    FWritebackHigh = std::max(FWritebackHigh, BlockOffset(blocks[k]) + bytes);
    position += want;
    k += run;
  }
  // Writing out begins now, beside the next stores, as a batch's chains pile up.
  if (FWritebackHigh - FWritebackLow >= kWritebackBytes || FWritebackHigh < FWritebackLow) {
    if (FWritebackHigh > FWritebackLow) FFile.StartWriteback(FWritebackLow, FWritebackHigh - FWritebackLow);
    FWritebackLow = ~std::uint64_t{0};
    FWritebackHigh = 0;
  }
  return furthest;
}

void TWriteSession::Sync() {
  // A sync covers every switch written before it starts, and every staged batch.
  const std::uint64_t start = ++FSyncStarts;
  const std::uint64_t published = FPublished.load();
  try {
    FFile.Sync();
  } catch (const platform::TIoError& e) {
    FBroken = true;
    throw WriteFailedError(FFileName, e);
  }
  std::uint64_t durable = FDurable.load();
  while (durable < published && !FDurable.compare_exchange_weak(durable, published)) {
  }
  std::uint64_t done = FSyncsDone.load();
  while (done < start && !FSyncsDone.compare_exchange_weak(done, start)) {
  }
}

void TWriteSession::Checkpoint() {
  EnsureUsable();
  Publish();
  // The last switches are durable already when a sync (the import's, on its own thread)
  // came after them.
  if (FDurable.load() < FPublished.load()) Sync();
  ReclaimRetired();
  if (!FBitmap.Dirty()) return;
  TContentGuard lock(FFile, FFileName);
  try {
    FBitmap.Flush(FFile);
  } catch (const platform::TIoError& e) {
    FBroken = true;  // the blocks stay in use on disk: a leak, nothing worse
    throw WriteFailedError(FFileName, e);
  }
  Sync();
}

}  // namespace container
