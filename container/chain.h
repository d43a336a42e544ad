#pragma once
// Following a document's chain of blocks without trusting the file: the walk stops at a
// block it has met before, at a number past the block area and at a block that cannot
// be read, so it never loops and never holds more than one entry per block.

#include <cstdint>
#include <vector>

#include "platform/file.h"

namespace container {

enum class TChainEnd {
  Complete,    // the last block's next field is 0
  Repeated,    // the next block was met before (in this walk or in claimed)
  PastArea,    // the next block lies past the block area (or is block 0 as a first block)
  Unreadable,  // the next block cannot be read in full
};

struct TChainWalk {
  std::vector<std::uint16_t> Blocks;  // the blocks walked, in chain order, all valid
  TChainEnd End = TChainEnd::Complete;
  std::uint32_t StopBlock = 0;  // the block that stopped the walk (unless Complete)
};

// Walks the chain from first. blockLimit: blocks 1 .. blockLimit - 1 lie in the area.
// claimed: one flag per block (kBitCount of them); a claimed block stops the walk as a
// repeat, and every walked block is claimed.
TChainWalk WalkChain(const platform::TFile& file, std::uint16_t first, std::uint32_t blockLimit,
                     std::vector<bool>& claimed);

// The next field of a block; false when the block cannot be read in full.
bool ReadNextField(const platform::TFile& file, std::uint32_t block, std::uint16_t& next);

}  // namespace container
