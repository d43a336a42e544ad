#include "container/chain.h"

#include "container/uKarbexFS.h"

namespace container {

bool ReadNextField(const platform::TFile& file, std::uint32_t block, std::uint16_t& next) {
  std::uint8_t bytes[2];
  try {
    // The next field is the block's last two bytes: when they are there, so is the block.
    if (file.ReadAt(BlockOffset(block) + kBlockDataSize, bytes, 2) != 2) return false;
  } catch (const platform::TIoError&) {
    return false;
  }
  next = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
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

}  // namespace container
