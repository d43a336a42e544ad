#pragma once
// The range table: which data file holds a document number, and that file's base number.
// Ranges of 20000 numbers each, both ends included, following each other without gap.

#include <cstdint>
#include <optional>
#include <string>

namespace converter {

struct TRangeRow {
  const char* FileName;
  std::uint32_t First;
  std::uint32_t Last;
  std::uint32_t Base;
};

// The row whose range holds number, or none.
std::optional<TRangeRow> FindRange(std::uint32_t number);

}  // namespace converter
