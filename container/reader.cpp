#include "container/reader.h"

#include <cstring>

namespace container {

using platform::TFile;

namespace {

std::string DocumentLabel(std::uint32_t slot, std::uint32_t baseNumber) {
  return "slot " + std::to_string(slot) + " (document " + std::to_string(baseNumber + slot) + ")";
}

// "5-9, 12" for a sorted list of blocks; long lists end in a count of the rest.
std::string Ranges(const std::vector<std::uint32_t>& blocks) {
  constexpr std::size_t kMaxRanges = 32;
  std::string text;
  std::size_t ranges = 0;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
    if (ranges == kMaxRanges) {
      text += ", and " + std::to_string(blocks.size() - i) + " more";
      break;
    }
    if (!text.empty()) text += ", ";
    text += std::to_string(blocks[i]);
    if (j > i) text += "-" + std::to_string(blocks[j]);
    ++ranges;
    i = j + 1;
  }
  return text;
}

}  // namespace

TKarbexReader::TKarbexReader(const std::string& path) : FFileName(path) {
  if (TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite, platform::TDisposition::OpenExisting,
                  FFile) != platform::kErrNone) {
    throw EKarbexError(CannotOpenMessage(path));
  }
  std::uint8_t bytes[sizeof(TKarbexHeader)] = {};
  std::size_t got = 0;
  try {
    got = FFile.ReadAt(kHeaderOffset, bytes, sizeof bytes);
    FFileSize = FFile.Size();
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(path, e.what()));
  }
  FHeader = DecodeHeaderBytes(bytes);
  if (got != sizeof bytes || std::memcmp(FHeader.Magic, "KARBEX", 6) != 0) {
    throw EKarbexError("Invalid Karbex File Type !");
  }
}

std::vector<std::uint16_t> TKarbexReader::Directory() const {
  std::vector<std::uint8_t> bytes(kDirEntryCount * 2);
  try {
    // The header lies past the directory, so a file that has one has the directory whole.
    FFile.ReadAt(kDirOffset, bytes.data(), bytes.size());
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(FFileName, e.what()));
  }
  std::vector<std::uint16_t> entries(kDirEntryCount);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return entries;
}

TBitmap TKarbexReader::Bitmap() const {
  TBitmap bitmap;
  bitmap.Load(FFile, FFileName);
  return bitmap;
}

std::vector<TChainInfo> TKarbexReader::Chains() const {
  const auto dir = Directory();
  const std::uint32_t limit = BlockCount();
  std::vector<std::int32_t> owner(kBitCount, -1);
  std::vector<TChainInfo> chains;
  for (std::uint32_t slot = 0; slot <= kMaxSlot; ++slot) {
    if (dir[slot] == 0) continue;
    TChainInfo info;
    info.Slot = slot;
    info.First = dir[slot];
    std::uint32_t block = dir[slot];
    while (true) {
      if (block >= limit) {
        info.End = TChainEnd::PastArea;
        break;
      }
      if (owner[block] >= 0) {
        info.End = TChainEnd::Repeated;
        if (static_cast<std::uint32_t>(owner[block]) != slot) info.JoinsSlot = owner[block];
        break;
      }
      std::uint16_t next = 0;
      if (!ReadNextField(FFile, block, next)) {
        info.End = TChainEnd::Unreadable;
        break;
      }
      owner[block] = static_cast<std::int32_t>(slot);
      info.Blocks.push_back(static_cast<std::uint16_t>(block));
      if (next == 0) break;
      block = next;
    }
    if (info.End != TChainEnd::Complete) info.StopBlock = block;
    chains.push_back(std::move(info));
  }
  return chains;
}

bool TKarbexReader::ReadDocument(std::uint32_t docNumber, bool raw, const TSink& sink) const {
  const std::uint32_t slot = docNumber - FHeader.BaseNumber;
  if (slot > kMaxSlot) throw EKarbexError("File Not Found in this Karbex Data File !");
  std::uint8_t entry[2] = {};
  try {
    FFile.ReadAt(kDirOffset + 2ull * slot, entry, 2);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(FFileName, e.what()));
  }
  const auto first = static_cast<std::uint16_t>(entry[0] | (entry[1] << 8));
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

std::vector<std::string> TKarbexReader::Check() const {
  std::vector<std::string> problems;
  const std::uint32_t extents = FHeader.ExtentCount;
  if (extents == 0) problems.push_back("header: ExtentCount is 0; a data file has at least one extent");
  if (extents > kMaxExtentCount) {
    problems.push_back("header: ExtentCount " + std::to_string(extents) + " is more than " +
                       std::to_string(kMaxExtentCount));
  }
  if (FFileSize != DataFileLength(extents)) {
    problems.push_back("length: the file is " + std::to_string(FFileSize) + " bytes; " + std::to_string(extents) +
                       " extents make " + std::to_string(DataFileLength(extents)));
  }
  const auto dir = Directory();
  if (dir[kDirEntryCount - 1] != 0) {
    problems.push_back("directory: the last entry (slot " + std::to_string(kDirEntryCount - 1) + ") is " +
                       std::to_string(dir[kDirEntryCount - 1]) + "; it is never written");
  }

  const auto chains = Chains();
  std::vector<bool> reachable(kBitCount);
  for (const auto& chain : chains) {
    for (std::uint16_t block : chain.Blocks) reachable[block] = true;
    if (chain.End != TChainEnd::Complete) {
      problems.push_back(DocumentLabel(chain.Slot, FHeader.BaseNumber) + ": " +
                         DescribeChainEnd(chain, FHeader.BaseNumber));
    }
  }

  const TBitmap bitmap = Bitmap();
  if (!bitmap.Test(0)) problems.push_back("bitmap: block 0 (the header's) is marked free");
  const std::uint32_t limit = BlockCount();
  std::vector<std::uint32_t> markedFree;
  std::vector<std::uint32_t> leaked;
  std::vector<std::uint32_t> pastArea;
  for (std::uint32_t block = 1; block < kBitCount; ++block) {
    const bool used = bitmap.Test(block);
    if (block >= limit) {
      if (used) pastArea.push_back(block);
    } else if (reachable[block] && !used) {
      markedFree.push_back(block);
    } else if (!reachable[block] && used) {
      leaked.push_back(block);
    }
  }
  if (!markedFree.empty()) {
    problems.push_back("bitmap: blocks in a document's chain but marked free: " + Ranges(markedFree));
  }
  if (!leaked.empty()) {
    problems.push_back("bitmap: blocks marked in use but in no document's chain: " + Ranges(leaked));
  }
  if (!pastArea.empty()) {
    problems.push_back("bitmap: blocks past the block area marked in use: " + Ranges(pastArea));
  }
  return problems;
}

std::string DescribeChainEnd(const TChainInfo& chain, std::uint32_t baseNumber) {
  const std::string stop = std::to_string(chain.StopBlock);
  const std::string from =
      chain.Blocks.empty() ? "the first block, " + stop + "," : "block " + std::to_string(chain.Blocks.back()) + " leads to block " + stop + ", which";
  switch (chain.End) {
    case TChainEnd::Complete:
      return "complete";
    case TChainEnd::PastArea:
      return chain.Blocks.empty() ? "the first block, " + stop + ", lies past the block area"
                                  : "block " + std::to_string(chain.Blocks.back()) + " leads to block " + stop +
                                        ", past the block area";
    case TChainEnd::Unreadable:
      return chain.Blocks.empty() ? "the first block, " + stop + ", cannot be read (the file ends before it)"
                                  : "block " + std::to_string(chain.Blocks.back()) + " leads to block " + stop +
                                        ", which cannot be read (the file ends before it)";
    case TChainEnd::Repeated:
      if (chain.JoinsSlot >= 0) {
        return from + " is also in the chain of " +
               DocumentLabel(static_cast<std::uint32_t>(chain.JoinsSlot), baseNumber);
      }
      return from + " is already in this chain: the chain loops";
  }
  return "";
}

}  // namespace container
