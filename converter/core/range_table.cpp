/*
 * Computes the file table at compile time and searches it from front to back, handing out a copy
 * of the matching row.
 */
#include "converter/core/range_table.h"

#include <array>

namespace converter {
namespace {

constexpr std::uint32_t kRangeSize = 20000;

// The position of a name alone fixes its range, so inserting or reordering names shifts the
// numbers. Index 5, FIRM_2.DAT, gets 20020001 to 20040000.
constexpr std::array<TRangeRow, 24> MakeTable() {
  constexpr const char* names[24] = {
      "NORM_1.DAT",  "NORM_2.DAT",  "NORM_3.DAT",  "NORM_4.DAT",  "FIRM_1.DAT",  "FIRM_2.DAT",
      "FIRM_3.DAT",  "FIRM_4.DAT",  "FIRM_5.DAT",  "FIRM_6.DAT",  "FIRM_7.DAT",  "FIRM_8.DAT",
      "FIRM_9.DAT",  "FIRM_10.DAT", "FIRM_11.DAT", "FIRM_12.DAT", "FIRM_13.DAT", "FIRM_14.DAT",
      "FIRM_15.DAT", "FIRM_16.DAT", "FIRM_17.DAT", "FIRM_18.DAT", "FIRM_19.DAT", "FIRM_20.DAT"};
  std::array<TRangeRow, 24> rows{};
  for (std::uint32_t i = 0; i < 24; ++i) {
    // Plain texts start at 10000001, company texts at 20000001.
    std::uint32_t first = i < 4 ? 10000001 + i * kRangeSize : 20000001 + (i - 4) * kRangeSize;
    rows[i] = TRangeRow{names[i], first, first + kRangeSize - 1, first};
  }
  return rows;
}

constexpr std::array<TRangeRow, 24> kTable = MakeTable();

}  // namespace

// Numbers between the two groups, 10080001 to 20000000, and those above 20400000 belong to no row.
std::optional<TRangeRow> FindRange(std::uint32_t number) {
  for (const auto& row : kTable) {
    if (row.First <= number && number <= row.Last) return row;
  }
  return std::nullopt;
}

}  // namespace converter
