#include "container/reader.h"

namespace container {

using platform::TFile;

TKarbexReader::TKarbexReader(const std::string& path) : FFileName(path) {
  if (TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite, platform::TDisposition::OpenExisting,
                  FFile) != platform::kErrNone) {
    throw EKarbexError(CannotOpenMessage(path));
  }
  if (FFile.LockContent(false) != platform::kErrNone) {
    throw EKarbexError(ReadFailedMessage(path, "the content lock cannot be taken"));
  }
  std::uint8_t bytes[sizeof(TKarbexHeader)] = {};
  std::size_t got = 0;
  try {
    got = FFile.ReadAt(kHeaderOffset, bytes, sizeof bytes);
    FFileSize = FFile.Size();
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(path, e.what()));
  }
  FHeader = DecodeHeader(bytes);
  if (got != sizeof bytes || !MagicValid(FHeader)) throw EKarbexError("Invalid Karbex File Type !");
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

bool TKarbexReader::ReadDocument(std::uint32_t docNumber, bool raw, const TSink& sink) const {
  const std::uint32_t slot = SlotOf(docNumber, FHeader.BaseNumber);
  if (!SlotValid(slot)) throw EKarbexError("File Not Found in this Karbex Data File !");
  std::uint8_t entry[2] = {};
  try {
    FFile.ReadAt(SlotOffset(slot), entry, 2);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(FFileName, e.what()));
  }
  const std::uint16_t first = GetU16(entry);
  if (first == 0) return false;

  std::vector<bool> claimed(kBitCount);
  TChainWalk walk = WalkChain(FFile, first, BlockCount(), claimed);
  if (walk.End != TChainEnd::Complete) {
    TChainInfo info;
    info.Slot = slot;
    info.First = first;
    info.Blocks = walk.Blocks;
    info.End = walk.End;
    info.StopBlock = walk.StopBlock;
    throw EKarbexError("Damaged block chain of document " + std::to_string(docNumber) + " in " + FFileName + ": " +
                       DescribeChainEnd(info, FHeader.BaseNumber));
  }
  std::vector<char> data(kBlockDataSize);
  for (std::size_t i = 0; i < walk.Blocks.size(); ++i) {
    std::size_t got = 0;
    try {
      got = FFile.ReadAt(BlockOffset(walk.Blocks[i]), data.data(), kBlockDataSize);
    } catch (const platform::TIoError& e) {
      throw EKarbexError(ReadFailedMessage(FFileName, e.what()));
    }
    if (got != kBlockDataSize) throw EKarbexError(ReadFailedMessage(FFileName, "a block is cut short"));
    std::size_t size = kBlockDataSize;
    if (!raw && i + 1 == walk.Blocks.size()) {
      while (size > 0 && data[size - 1] == 0) --size;
    }
    if (size > 0) sink(data.data(), size);
  }
  return true;
}

TExamination TKarbexReader::Examine() const { return container::Examine(FFile, FFileName, FHeader, true); }

std::vector<std::string> TKarbexReader::Check() const { return Examine().Texts(); }

}  // namespace container
