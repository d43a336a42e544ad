#include "container/chain.h"

namespace container {

bool ReadNextField(const platform::TFile& file, std::uint32_t block, std::uint16_t& next) {
  std::uint8_t bytes[2];
  try {
    // The next field is the block's last two bytes: when they are there, so is the block.
    if (file.ReadAt(BlockOffset(block) + kBlockDataSize, bytes, 2) != 2) return false;
  } catch (const platform::TIoError&) {
    return false;
  }
  next = GetU16(bytes);
  return true;
}

TChainWalk WalkChain(const platform::TFile& file, std::uint16_t first, std::uint32_t blockLimit,
                     std::vector<bool>& claimed) {
  TChainWalk walk;
  std::uint32_t block = first;
  while (true) {
    if (block == 0 || block >= blockLimit) {
      walk.End = TChainEnd::PastArea;
      walk.StopBlock = block;
      return walk;
    }
    if (claimed[block]) {
      walk.End = TChainEnd::Repeated;
      walk.StopBlock = block;
      return walk;
    }
    std::uint16_t next = 0;
    if (!ReadNextField(file, block, next)) {
      walk.End = TChainEnd::Unreadable;
      walk.StopBlock = block;
      return walk;
    }
    claimed[block] = true;
    walk.Blocks.push_back(static_cast<std::uint16_t>(block));
    if (next == 0) return walk;
    block = next;
  }
}

TChainScan ScanChains(const platform::TFile& file, const std::vector<std::uint16_t>& directory,
                      std::uint32_t blockLimit) {
  TChainScan scan;
  scan.Owner.assign(kBitCount, -1);
  std::vector<bool> claimed(kBitCount);
  for (std::uint32_t slot = 0; slot <= kMaxSlot && slot < directory.size(); ++slot) {
    if (directory[slot] == 0) continue;
    TChainInfo info;
    info.Slot = slot;
    info.First = directory[slot];
    TChainWalk walk = WalkChain(file, directory[slot], blockLimit, claimed);
    info.Blocks = std::move(walk.Blocks);
    info.End = walk.End;
    info.StopBlock = walk.End == TChainEnd::Complete ? 0 : walk.StopBlock;
    if (walk.End == TChainEnd::Repeated) {
      const std::int32_t owner = scan.Owner[walk.StopBlock];
      if (owner >= 0 && static_cast<std::uint32_t>(owner) != slot) info.JoinsSlot = owner;
    }
    for (std::uint16_t block : info.Blocks) scan.Owner[block] = static_cast<std::int32_t>(slot);
    scan.Chains.push_back(std::move(info));
  }
  return scan;
}

std::vector<std::uint16_t> ReadDirectory(const platform::TFile& file, const std::string& fileName) {
  std::vector<std::uint8_t> bytes(kDirEntryCount * 2);
  std::size_t got = 0;
  try {
    got = file.ReadAt(kDirOffset, bytes.data(), bytes.size());
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(fileName, e);
  }
  if (got != bytes.size()) throw CutShortError(fileName, "the directory is cut short");
  std::vector<std::uint16_t> entries(kDirEntryCount);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = GetU16(bytes.data() + 2 * i);
  return entries;
}

}  // namespace container
