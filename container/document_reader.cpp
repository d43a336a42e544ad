#include "container/document_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "container/chain.h"
#include "container/health.h"

namespace container {
namespace {

// The most blocks one read takes (1 MiB).
constexpr std::uint32_t kMaxReadBlocks = 256;
// A layout that keeps changing (an import under way) is loaded again at most this often;
// in between a stale one only sizes reads less well.
constexpr std::chrono::milliseconds kLayoutRefresh{1000};
// How often the path of an open file is looked at for another file in its place.
constexpr std::chrono::milliseconds kPathCheck{250};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Holds the content lock shared for one read.
class TSharedHold {
public:
  TSharedHold(platform::TFile& file, const std::string& path) : FFile(file) {
    if (const int err = FFile.LockContent(false); err != platform::kErrNone) {
      throw LockFailedError(ReadFailedMessage(path, "the content lock cannot be taken"), err);
    }
  }
  ~TSharedHold() { FFile.UnlockContent(); }
  TSharedHold(const TSharedHold&) = delete;
  TSharedHold& operator=(const TSharedHold&) = delete;

private:
  platform::TFile& FFile;
};

}  // namespace

TDocumentReader::TDocumentReader(std::string path) : FFileName(std::move(path)), FMet(kBitCount / 64) {}

void TDocumentReader::Reopen() {
  FFile.Close();
  FLayoutLoaded = false;
  FHeaderRead = false;
  platform::TFile file;
  const int err = platform::TFile::Open(FFileName, platform::TAccess::Read, platform::TShare::ReadWrite,
                                        platform::TDisposition::OpenExisting, file);
  if (err != platform::kErrNone) throw CannotOpenError(FFileName, err);
  try {
    FOpenStamp = file.Stamp();
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(FFileName, e);
  }
  FFile = std::move(file);
  ++FOpens;
}

void TDocumentReader::RefreshLayout(const platform::TFileStamp& stamp, std::uint32_t blockLimit) {
  const std::int64_t now = NowMs();
  if (FLayoutLoaded && (stamp == FLayoutStamp || now - static_cast<std::int64_t>(FLayoutReadAt) < kLayoutRefresh.count()))
    return;
  const auto directory = ReadDirectory(FFile, FFileName);
  FBitmap.Load(FFile, FFileName);
  FStarts.assign(kBitCount, false);
  for (std::uint32_t slot = 0; slot <= kMaxSlot; ++slot) {
    if (directory[slot] < blockLimit) FStarts[directory[slot]] = true;
  }
  FLayoutLoaded = true;
  FLayoutStamp = stamp;
  FLayoutReadAt = static_cast<std::uint64_t>(now);
}

std::uint32_t TDocumentReader::RunHint(std::uint32_t block, std::uint32_t blockLimit) const {
  const std::uint32_t end = std::min(blockLimit, block + kMaxReadBlocks);
  std::uint32_t next = block + 1;
  while (next < end && !FStarts[next] && FBitmap.Test(next)) ++next;
  return next - block;
}

TDocumentReader::TOutcome TDocumentReader::ReadDocument(std::uint32_t docNumber, std::string& out,
                                                        platform::TFileStamp& stamp, bool freshStamp) {
  // The path is looked at again before every read while no file is open, and at most
  // every kPathCheck while one is: a file made meanwhile is read at once, one put in the
  // place of the open one (by a rename: no writer here does that) within kPathCheck.
  const std::int64_t now = NowMs();
  if (!FFile.IsOpen() || now - FPathCheckedAt >= kPathCheck.count()) {
    platform::TFileStamp pathStamp;
    if (!platform::GetFileStamp(FFileName, pathStamp)) {
      // Gone (or never made): nothing is held for it meanwhile.
      FFile.Close();
      FHeaderRead = false;
      FLayoutLoaded = false;
      return TOutcome::NoFile;
    }
    if (!FFile.IsOpen() || pathStamp.Inode != FOpenStamp.Inode || pathStamp.Device != FOpenStamp.Device) Reopen();
    // A file that grew has a new header (one extent more): read it again under the lock.
    if (!(pathStamp == FPathStamp)) FHeaderRead = false;
    FPathStamp = pathStamp;
    FPathCheckedAt = now;
  }

  TSharedHold hold(FFile, FFileName);
  stamp = FPathStamp;
  if (freshStamp) {
    try {
      stamp = FFile.Stamp();
    } catch (const platform::TIoError& e) {
      throw ReadFailedError(FFileName, e);
    }
  }
  const bool headerKept = FHeaderRead;
  if (!FHeaderRead) ReadHeader();
  const std::uint32_t slot = SlotOf(docNumber, FHeader.BaseNumber);
  if (!SlotValid(slot)) throw EKarbexError(TErrorKind::NotFound, "File Not Found in this Karbex Data File !");
  std::uint8_t entry[2] = {};
  std::size_t gotEntry = 0;
  try {
    gotEntry = FFile.ReadAt(SlotOffset(slot), entry, sizeof entry);
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(FFileName, e);
  }
  if (gotEntry != sizeof entry) throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
  ++FDocumentReads;
  const std::uint16_t first = GetU16(entry);
  if (first == 0) return TOutcome::Empty;
  RefreshLayout(FPathStamp, BlockLimit(FHeader.ExtentCount));
  const std::size_t before = out.size();
  try {
    Walk(docNumber, FHeader, first, out);
  } catch (const EKarbexError&) {
    out.resize(before);
    // A header kept from before may miss an extent the file grew by since: a chain into
    // it looks damaged. Once more with the header as it is now, before it counts.
    if (!headerKept) throw;
    ReadHeader();
    try {
      Walk(docNumber, FHeader, first, out);
    } catch (...) {
      out.resize(before);
      throw;
    }
  } catch (...) {
    out.resize(before);
    throw;
  }
  return TOutcome::Read;
}

void TDocumentReader::ReadHeader() {
  FHeaderRead = false;
  if (ReadHeaderKind(FFile, FFileName, FHeader) != THeaderKind::Valid) throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
  FHeaderRead = true;
}

void TDocumentReader::Walk(std::uint32_t docNumber, const TKarbexHeader& header, std::uint16_t first,
                           std::string& out) {
  const std::uint32_t blockLimit = BlockLimit(header.ExtentCount);
  FWalked.clear();
  auto met = [this](std::uint32_t block) { return (FMet[block >> 6] >> (block & 63)) & 1u; };
  auto meet = [this](std::uint32_t block) {
    FMet[block >> 6] |= std::uint64_t{1} << (block & 63);
    FWalked.push_back(static_cast<std::uint16_t>(block));
  };
  struct TForget {
    TDocumentReader& Reader;
    ~TForget() {
      for (std::uint16_t block : Reader.FWalked) Reader.FMet[block >> 6] = 0;
    }
  } forget{*this};

  TChainEnd end = TChainEnd::Complete;
  std::uint32_t block = first;
  bool done = false;
  while (!done) {
    if (block == 0 || block >= blockLimit) {
      end = TChainEnd::PastArea;
      break;
    }
    if (met(block)) {
      end = TChainEnd::Repeated;
      break;
    }
    // The run's blocks land where their data belongs; each block's data then moves down
    // over the next fields before it (by 2 bytes per block), which leaves the next
    // block's bytes untouched.
    const std::uint32_t run = RunHint(block, blockLimit);
    const std::size_t at = out.size();
    out.resize(at + std::size_t{run} * kBlockSize);
    char* base = out.data() + at;
    std::size_t got = 0;
    try {
      got = FFile.ReadAt(BlockOffset(block), base, std::size_t{run} * kBlockSize);
    } catch (const platform::TIoError& e) {
      throw ReadFailedError(FFileName, e);
    }
    ++FBlockReads;
    const std::uint32_t start = block;
    std::uint32_t kept = 0;
    for (std::uint32_t j = 0; j < run; ++j) {
      block = start + j;
      if (j > 0 && met(block)) {
        end = TChainEnd::Repeated;
        done = true;
        break;
      }
      if (got < (std::size_t{j} + 1) * kBlockSize) {
        end = TChainEnd::Unreadable;
        done = true;
        break;
      }
      meet(block);
      const char* raw = base + std::size_t{j} * kBlockSize;
      const std::uint16_t next = GetU16(reinterpret_cast<const std::uint8_t*>(raw + kBlockDataSize));
      if (j > 0) std::memmove(base + std::size_t{j} * kBlockDataSize, raw, kBlockDataSize);
      kept = j + 1;
      if (next == 0) {
        done = true;
        break;
      }
      block = next;
      if (next != start + j + 1) break;
    }
    out.resize(at + std::size_t{kept} * kBlockDataSize);
  }
  if (end != TChainEnd::Complete) {
    TChainInfo info;
    info.Slot = SlotOf(docNumber, header.BaseNumber);
    info.First = first;
    info.Blocks = FWalked;
    info.End = end;
    info.StopBlock = block;
    throw EKarbexError(TErrorKind::Damaged, "Damaged block chain of document " + std::to_string(docNumber) + " in " + FFileName + ": " +
                       DescribeChainEnd(info, header.BaseNumber));
  }
  // The zero bytes after the document's end in its last block are no part of it: looked
  // for eight at a time, as the block is mostly zeros after a short last piece.
  std::size_t size = out.size();
  const std::size_t lastStart = size - kBlockDataSize;
  while (size >= lastStart + 8) {
    std::uint64_t word;
    std::memcpy(&word, out.data() + size - 8, 8);
    if (word != 0) break;
    size -= 8;
  }
  while (size > lastStart && out[size - 1] == 0) --size;
  out.resize(size);
}

}  // namespace container
