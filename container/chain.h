#pragma once
// Following chains of blocks without trusting the file: a walk stops at a block it has
// met before, at a number past the block area and at a block that cannot be read, so it
// never loops and never holds more than one entry per block. The store, the reader, the
// checker and the repair all walk chains here.

#include <cstddef>
#include <cstdint>
#include <string>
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

// One bit per block number (kBitCount of them): the blocks a walk has met. A walker that
// walks again and again keeps one set and forgets the blocks of each walk afterwards, so
// it allocates it once.
class TBlockSet {
public:
  TBlockSet() : FWords(kBitCount / 64) {}
  bool Has(std::uint32_t block) const { return ((FWords[block >> 6] >> (block & 63)) & 1u) != 0; }
  void Add(std::uint32_t block) { FWords[block >> 6] |= std::uint64_t{1} << (block & 63); }
  // Takes blocks out of the set again.
  void Forget(const std::vector<std::uint16_t>& blocks) {
    for (std::uint16_t block : blocks) FWords[block >> 6] &= ~(std::uint64_t{1} << (block & 63));
  }

private:
  std::vector<std::uint64_t> FWords;
};

// Walks the chain from first. blockLimit: blocks 1 .. blockLimit - 1 lie in the area.
// claimed: a block in it stops the walk as a repeat, and every walked block is added.
TChainWalk WalkChain(const platform::TFile& file, std::uint16_t first, std::uint32_t blockLimit, TBlockSet& claimed);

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

// The most blocks one read of a run walk takes (1 MiB).
inline constexpr std::uint32_t kMaxRunReadBlocks = 256;

// Which blocks start chains and which are marked in use, as last loaded: it sizes the
// reads of a run walk and never decides what a chain holds, so a stale layout costs a
// read, never a byte.
class TRunLayout {
public:
  // Reads the directory and the bitmap; the first blocks of entries below blockLimit
  // start chains. Returns the directory as read. EKarbexError naming fileName when the
  // file cannot be read.
  std::vector<std::uint16_t> Load(const platform::TFile& file, const std::string& fileName, std::uint32_t blockLimit);
  // How many blocks from block on may belong to one run of a chain: up to the next block
  // where a chain starts or that is marked free, below blockLimit, at most
  // kMaxRunReadBlocks. Needs a Load first.
  std::uint32_t RunHint(std::uint32_t block, std::uint32_t blockLimit) const;

private:
  std::vector<bool> FStarts;
  TBitmap FBitmap;
};

// The whole of a file as it is now, in memory (a view of it): its Size bytes are
// Data[0, Size). Whoever hands it on makes sure the file stays that size meanwhile.
struct TFileBytes {
  const char* Data = nullptr;
  std::uint64_t Size = 0;
};

// Reads chains by runs: the blocks of each run of consecutive chain blocks come in one
// positioned read (or one copy from the file's bytes in memory), straight into the
// caller's buffer, and each block's next field is squeezed out in place, leaving
// kBlockDataSize bytes per block. The walk stops as
// WalkChain does (block 0 or past the area, a block met before, a block that cannot be
// read in full); what the layout hints only sizes the reads. After the first walk no
// walk allocates, but for the room the caller's buffer grows by.
//
// Thread safety: one walk at a time.
class TRunWalker {
public:
  // Appends the data bytes of the chain from first to out and says how the walk ended;
  // unless Complete, out holds the blocks walked before the stop. blockLimit: blocks
  // 1 .. blockLimit - 1 lie in the area. EKarbexError naming fileName when a read fails.
  // mapped: file's bytes in memory, copied from in place of reading file (the same
  // bytes, the same walk).
  TChainEnd Walk(const platform::TFile& file, const std::string& fileName, std::uint16_t first,
                 std::uint32_t blockLimit, const TRunLayout& layout, std::string& out,
                 const TFileBytes* mapped = nullptr);
  // The last walk's blocks, in chain order, and the block that stopped it (unless Complete).
  const std::vector<std::uint16_t>& Blocks() const noexcept { return FBlocks; }
  std::uint32_t StopBlock() const noexcept { return FStopBlock; }
  // The reads (positioned, or copies of runs from memory) all walks so far have taken.
  std::uint64_t Reads() const noexcept { return FReads; }

private:
  // Walks the run of up to run blocks from block on, read in one call; block becomes the
  // next one to walk. True when the walk ends here (end says how).
  bool WalkRun(const platform::TFile& file, const std::string& fileName, const TFileBytes* mapped, std::uint32_t& block,
               std::uint32_t run, std::string& out, TChainEnd& end);
  // Walks the blocks of a run as read (got bytes at base, from block on), handing each
  // walked block to keep(j, its bytes); block and end as for WalkRun.
  template <typename TKeep>
  bool WalkBlocks(const char* base, std::size_t got, std::uint32_t& block, std::uint32_t run, TChainEnd& end,
                  TKeep keep);

  TBlockSet FMet;
  std::vector<std::uint16_t> FBlocks;
  std::uint32_t FStopBlock = 0;
  std::uint64_t FReads = 0;
};

// The size of a document whose blocks' data bytes are data[0, size) (size at least
// kBlockDataSize) without the zero bytes after its end in its last block.
std::size_t DocumentEnd(const char* data, std::size_t size);

}  // namespace container
