#pragma once
// The range table: which data file holds a document number, and that file's base number.
// Both ends of a range belong to it; the ranges hold 20000 numbers each.

#include <cstdint>
#include <optional>
#include <span>

namespace container {

struct TRangeRow {
  const char* DataFileName;  // e.g. "NORM_1.DAT"
  std::uint32_t FirstNumber;
  std::uint32_t LastNumber;
  std::uint32_t BaseNumber;
};

// The row whose range holds docNumber; none for a number outside every range.
std::optional<TRangeRow> FindRange(std::uint32_t docNumber);

// All rows, in table order.
std::span<const TRangeRow> RangeTable();

}  // namespace container
