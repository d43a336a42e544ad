#pragma once
// Following chains of blocks without trusting the file: a walk stops at a block it has
// met before, at a number past the block area and at a block that cannot be read, so it
// never loops and never holds more than one entry per block. The store, the reader, the
// checker and the repair all walk chains here.

#include <cstdint>
#include <vector>

#include "container/format.h"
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

// One stored document's chain as a scan walked it.
struct TChainInfo {
  std::uint32_t Slot = 0;
  std::uint16_t First = 0;
  std::vector<std::uint16_t> Blocks;  // walked blocks that belong to this chain alone
  TChainEnd End = TChainEnd::Complete;
  std::uint32_t StopBlock = 0;  // the block that stopped the walk (unless Complete)
  std::int32_t JoinsSlot = -1;  // Repeated into another chain: that chain's slot
};

// Every stored document's chain, in slot order (slots 0 .. kMaxSlot); each block is
// walked once over all chains: a chain that runs into a block of an earlier chain stops
// there (JoinsSlot). Owner: the slot whose chain holds each block, or -1.
struct TChainScan {
  std::vector<TChainInfo> Chains;
  std::vector<std::int32_t> Owner;
};
TChainScan ScanChains(const platform::TFile& file, const std::vector<std::uint16_t>& directory,
                      std::uint32_t blockLimit);

// All kDirEntryCount directory entries; EKarbexError naming fileName when unreadable.
std::vector<std::uint16_t> ReadDirectory(const platform::TFile& file, const std::string& fileName);

}  // namespace container
