#include "container/document_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "container/chain.h"
#include "container/health.h"

namespace container {
namespace {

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

TDocumentReader::TDocumentReader(std::string path) : FFileName(std::move(path)) {}

void TDocumentReader::Reopen() {
  FView.Unmap();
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
  if (FLayoutLoaded &&
      (stamp == FLayoutStamp || now - static_cast<std::int64_t>(FLayoutReadAt) < kLayoutRefresh.count()))
    return;
  FLayout.Load(FFile, FFileName, blockLimit);
  FLayoutLoaded = true;
  FLayoutStamp = stamp;
  FLayoutReadAt = static_cast<std::uint64_t>(now);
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
      FView.Unmap();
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
  if (!platform::TFileView::kMapsFiles && !freshStamp) {
    // Nothing to size a view by, and no caller that needs the time of the bytes read: the
    // read takes no look at the file's stamp (one system call less on Windows).
    stamp = FPathStamp;
    return ReadHeld(docNumber, out, nullptr);
  }
  platform::TFileStamp held;
  try {
    held = FFile.Stamp();
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(FFileName, e);
  }
  stamp = freshStamp ? held : FPathStamp;
  const TFileBytes* mapped = MapFor(held.Size);
  if (mapped == nullptr) return ReadHeld(docNumber, out, nullptr);
  const std::size_t before = out.size();
  {
    platform::TViewFaultGuard guard(FView);
    try {
      const TOutcome outcome = ReadHeld(docNumber, out, mapped);
      if (!guard.Faulted()) return outcome;
    } catch (const EKarbexError&) {
      if (!guard.Faulted()) throw;
    }
  }
  // A program outside ours shrank the file under the view without the content lock: the
  // view's bytes are no longer the file's. The read once more, through the file.
  out.resize(before);
  FView.Unmap();
  return ReadHeld(docNumber, out, nullptr);
}

// The read under the content lock; mapped: the file's bytes in a view, or nothing.
TDocumentReader::TOutcome TDocumentReader::ReadHeld(std::uint32_t docNumber, std::string& out,
                                                    const TFileBytes* mapped) {
  const bool headerKept = FHeaderRead;
  if (!FHeaderRead) ReadHeader();
  const std::uint32_t slot = SlotOf(docNumber, FHeader.BaseNumber);
  if (!SlotValid(slot)) throw EKarbexError(TErrorKind::NotFound, "File Not Found in this Karbex Data File !");
  std::uint8_t entry[2] = {};
  if (ReadBytes(SlotOffset(slot), entry, sizeof entry, mapped) != sizeof entry)
    throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
  ++FDocumentReads;
  const std::uint16_t first = GetU16(entry);
  if (first == 0) return TOutcome::Empty;
  RefreshLayout(FPathStamp, BlockLimit(FHeader.ExtentCount));
  const std::size_t before = out.size();
  try {
    Walk(docNumber, FHeader, first, mapped, out);
  } catch (const EKarbexError&) {
    out.resize(before);
    // A header kept from before may miss an extent the file grew by since: a chain into
    // it looks damaged. Once more with the header as it is now, before it counts.
    if (!headerKept) throw;
    ReadHeader();
    try {
      Walk(docNumber, FHeader, first, mapped, out);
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

const TFileBytes* TDocumentReader::MapFor(std::uint64_t size) {
  if (size == 0) return nullptr;
  // A file that grew is mapped again, whole; one that shrank keeps its view, of which
  // only the bytes still in the file are copied.
  if (FView.Length() < size && !FView.Map(FFile, size)) return nullptr;
  FMapped.Data = FView.Data();
  FMapped.Size = size;
  return &FMapped;
}

std::size_t TDocumentReader::ReadBytes(std::uint64_t offset, void* buffer, std::size_t count,
                                       const TFileBytes* mapped) {
  if (mapped != nullptr) {
    if (offset >= mapped->Size) return 0;
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(count, mapped->Size - offset));
    std::memcpy(buffer, mapped->Data + offset, got);
    return got;
  }
  try {
    return FFile.ReadAt(offset, buffer, count);
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(FFileName, e);
  }
}

void TDocumentReader::ReadHeader() {
  FHeaderRead = false;
  if (ReadHeaderKind(FFile, FFileName, FHeader) != THeaderKind::Valid)
    throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
  FHeaderRead = true;
}

void TDocumentReader::Walk(std::uint32_t docNumber, const TKarbexHeader& header, std::uint16_t first,
                           const TFileBytes* mapped, std::string& out) {
  const TChainEnd end = FWalker.Walk(FFile, FFileName, first, BlockLimit(header.ExtentCount), FLayout, out, mapped);
  if (end != TChainEnd::Complete) throw DamagedReadError(FFileName, docNumber, header.BaseNumber, first, end, FWalker);
  out.resize(DocumentEnd(out.data(), out.size()));
}

}  // namespace container
