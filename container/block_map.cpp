/*
 * Turns an examination's bitmap and chains into one state per block, then condenses those states
 * for display. ClassifyBlocks yields the vector that CountBlocks tallies and GroupCells shrinks by
 * a factor such as CellGroup works out. The numeric values of TBlockState tie this together: they
 * index the look table and the counts, and their size ranks how bad a state is.
 */
#include "container/block_map.h"

#include <algorithm>

#include "container/reader.h"

namespace container {

const std::array<TBlockLook, kBlockStateCount>& BlockLooks() {
  // Entries must stand in enum order, since BlockLook indexes by the state's value.
  static constexpr std::array<TBlockLook, kBlockStateCount> kLooks = {{
      {'.', 0xFFD9D9D9, "free"},
      {'H', 0xFF404040, "header (block 0)"},
      {'#', 0xFF1F4E96, "used by a document"},
      {'L', 0xFFF08C1E, "leaked: marked used, in no document"},
      {'!', 0xFFD01C1C, "damaged: in a broken chain, or in a document but marked free"},
  }};
  return kLooks;
}

const TBlockLook& BlockLook(TBlockState state) { return BlockLooks()[static_cast<std::size_t>(state)]; }

std::vector<TBlockState> ClassifyBlocks(const TExamination& examination) {
  const std::uint32_t count = examination.BlockCount();
  const TBitmap& bitmap = examination.Bitmap;
  std::vector<TBlockState> states(count, TBlockState::Free);
  // Marked blocks start as Leaked; the chain pass below overwrites those a document holds, so what
  // stays Leaked has no owner.
  for (std::uint32_t block = 0; block < count; ++block)
    if (bitmap.Test(block)) states[block] = TBlockState::Leaked;
  for (const auto& chain : examination.Scan.Chains) {
    const bool sound = chain.End == TChainEnd::Complete;
    for (std::uint16_t block : chain.Blocks) {
      if (block >= count) continue;
      states[block] = sound && bitmap.Test(block) ? TBlockState::Used : TBlockState::Damaged;
    }
  }
  // Comes last, to replace the Leaked that a marked block 0 got from the first pass.
  if (count > 0) states[0] = bitmap.Test(0) ? TBlockState::Header : TBlockState::Damaged;
  return states;
}

std::vector<TBlockState> ClassifyBlocks(const TKarbexReader& reader) { return ClassifyBlocks(reader.Examine()); }

std::array<std::size_t, kBlockStateCount> CountBlocks(const std::vector<TBlockState>& states) {
  std::array<std::size_t, kBlockStateCount> counts{};
  for (auto state : states) ++counts[static_cast<std::size_t>(state)];
  return counts;
}

std::uint32_t CellGroup(std::size_t blocks, std::uint32_t width, std::uint32_t rows) {
  // Rounds up: 1000 blocks at width 10 and 64 rows give (1000 + 639) / 640 = 2 blocks a cell. A
  // zero width or row count is taken as 1, which also keeps the divisor above zero.
  const std::uint64_t perScreen = std::uint64_t{std::max<std::uint32_t>(width, 1)} * std::max<std::uint32_t>(rows, 1);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (blocks + perScreen - 1) / perScreen));
}

std::vector<TBlockState> GroupCells(const std::vector<TBlockState>& states, std::uint32_t group) {
  group = std::max<std::uint32_t>(group, 1);
  std::vector<TBlockState> cells;
  cells.reserve((states.size() + group - 1) / group);
  for (std::size_t first = 0; first < states.size(); first += group) {
    const auto begin = states.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = states.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(first + group, states.size()));
    // The largest enum value is the worst state.
    cells.push_back(*std::max_element(begin, end));
  }
  return cells;
}

}  // namespace container
