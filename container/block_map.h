#pragma once
// The block map of a data file: what each block is (free, the header's, used, leaked,
// damaged), and the grouping of blocks into the cells that `karbex map` and the status
// page of `karbex http` draw. Both show the same states in the same glyphs and colours.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/health.h"

namespace container {

class TKarbexReader;

// What a block is. The order is the order of concern: a cell that stands for several
// blocks shows the worst of them.
enum class TBlockState : std::uint8_t {
  Free,     // marked free, in no document
  Header,   // block 0, the header's
  Used,     // in a sound document's chain and marked used
  Leaked,   // marked used, but in no document: lost to every store
  Damaged,  // in a document whose chain is broken, or in a document but marked free
};
inline constexpr std::size_t kBlockStateCount = 5;

struct TBlockLook {
  char Glyph;
  std::uint32_t Colour;  // 0xAARRGGBB
  const char* Meaning;
};

// One look per state, in the states' order.
const std::array<TBlockLook, kBlockStateCount>& BlockLooks();
const TBlockLook& BlockLook(TBlockState state);

// One state per block of the block area, from a full examination (chains walked).
std::vector<TBlockState> ClassifyBlocks(const TExamination& examination);
// The same from a reader: examines the file once.
std::vector<TBlockState> ClassifyBlocks(const TKarbexReader& reader);

// Blocks of each state, indexed by the state.
std::array<std::size_t, kBlockStateCount> CountBlocks(const std::vector<TBlockState>& states);

// Blocks per cell that keep a map of width cells a row within rows rows (at least 1).
std::uint32_t CellGroup(std::size_t blocks, std::uint32_t width, std::uint32_t rows = 64);

// One cell per group blocks (the last may hold fewer): the worst state among them.
std::vector<TBlockState> GroupCells(const std::vector<TBlockState>& states, std::uint32_t group);

}  // namespace container
