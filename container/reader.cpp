#include "container/reader.h"

#include <algorithm>

namespace container {

using platform::TFile;

TKarbexReader::TKarbexReader(const std::string& path) : FFileName(path) {
  if (const int err = TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                                  platform::TDisposition::OpenExisting, FFile);
      err != platform::kErrNone) {
    throw CannotOpenError(path, err);
  }
  if (const int err = FFile.LockContent(false); err != platform::kErrNone) {
    throw LockFailedError(ReadFailedMessage(path, "the content lock cannot be taken"), err);
  }
  const THeaderKind kind = ReadHeaderKind(FFile, path, FHeader);
  try {
    FFileSize = FFile.Size();
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(path, e);
  }
  // A file that reaches no document has nothing to read yet: no data file to a reader.
  if (kind != THeaderKind::Valid) throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
}

std::vector<std::uint16_t> TKarbexReader::Directory() const { return ReadDirectory(FFile, FFileName); }

TBitmap TKarbexReader::Bitmap() const {
  TBitmap bitmap;
  bitmap.Load(FFile, FFileName);
  return bitmap;
}

std::vector<TChainInfo> TKarbexReader::Chains() const {
  return ScanChains(FFile, Directory(), BlockCount()).Chains;
}

namespace {
// The most blocks one read takes (1 MiB).
constexpr std::uint32_t kMaxReadBlocks = 256;
}  // namespace

void TKarbexReader::LoadLayout() const {
  if (!FDirectory.empty()) return;
  auto directory = ReadDirectory(FFile, FFileName);
  FBitmap.Load(FFile, FFileName);
  FStarts.assign(kBitCount, false);
  for (std::uint32_t slot = 0; slot <= kMaxSlot; ++slot) FStarts[directory[slot]] = true;
  FDirectory = std::move(directory);
}

std::uint32_t TKarbexReader::RunHint(std::uint32_t block) const {
  const std::uint32_t end = std::min(BlockCount(), block + kMaxReadBlocks);
  std::uint32_t next = block + 1;
  while (next < end && !FStarts[next] && FBitmap.Test(next)) ++next;
  return next - block;
}

bool TKarbexReader::ReadDocument(std::uint32_t docNumber, bool raw, const TSink& sink) const {
  const std::uint32_t slot = SlotOf(docNumber, FHeader.BaseNumber);
  if (!SlotValid(slot)) throw EKarbexError(TErrorKind::NotFound, "File Not Found in this Karbex Data File !");
  LoadLayout();
  const std::uint16_t first = FDirectory[slot];
  if (first == 0) return false;

  // The chain is walked whole, from the blocks as read, before any byte reaches sink.
  // Each read takes as many blocks from the run's first on as may belong to the run.
  const std::uint32_t limit = BlockCount();
  std::vector<bool> claimed(kBitCount);
  TChainWalk walk;
  std::vector<char> data;  // the walked blocks, kBlockSize each, in chain order
  std::uint32_t block = first;
  bool done = false;
  while (!done) {
    if (block == 0 || block >= limit) {
      walk.End = TChainEnd::PastArea;
      break;
    }
    if (claimed[block]) {
      walk.End = TChainEnd::Repeated;
      break;
    }
    const std::uint32_t run = RunHint(block);
    const std::size_t at = data.size();
    data.resize(at + std::size_t{run} * kBlockSize);
    std::size_t got = 0;
    try {
      got = FFile.ReadAt(BlockOffset(block), data.data() + at, std::size_t{run} * kBlockSize);
    } catch (const platform::TIoError& e) {
      throw ReadFailedError(FFileName, e);
    }
    const std::uint32_t start = block;
    std::uint32_t j = 0;
    for (; j < run; ++j) {
      block = start + j;
      if (j > 0 && claimed[block]) {
        walk.End = TChainEnd::Repeated;
        done = true;
        break;
      }
      if (got < (std::size_t{j} + 1) * kBlockSize) {
        walk.End = TChainEnd::Unreadable;
        done = true;
        break;
      }
      claimed[block] = true;
      walk.Blocks.push_back(static_cast<std::uint16_t>(block));
      const std::uint16_t next =
          GetU16(reinterpret_cast<const std::uint8_t*>(data.data() + at + std::size_t{j} * kBlockSize + kBlockDataSize));
      if (next == 0) {
        done = true;
        ++j;
        break;
      }
      block = next;
      if (next != start + j + 1) {
        ++j;
        break;
      }
    }
    // Blocks read past the run's end are not the chain's.
    data.resize(at + std::size_t{std::min(j, run)} * kBlockSize);
  }
  if (walk.End != TChainEnd::Complete) {
    TChainInfo info;
    info.Slot = slot;
    info.First = first;
    info.Blocks = walk.Blocks;
    info.End = walk.End;
    info.StopBlock = block;
    throw EKarbexError(TErrorKind::Damaged, "Damaged block chain of document " + std::to_string(docNumber) + " in " + FFileName + ": " +
                       DescribeChainEnd(info, FHeader.BaseNumber));
  }
  for (std::size_t i = 0; i < walk.Blocks.size(); ++i) {
    const char* piece = data.data() + i * kBlockSize;
    std::size_t size = kBlockDataSize;
    if (!raw && i + 1 == walk.Blocks.size()) {
      while (size > 0 && piece[size - 1] == 0) --size;
    }
    if (size > 0) sink(piece, size);
  }
  return true;
}

TExamination TKarbexReader::Examine() const { return container::Examine(FFile, FFileName, FHeader, true); }

std::vector<std::string> TKarbexReader::Check() const { return Examine().Texts(); }

}  // namespace container
