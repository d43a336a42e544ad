/*
 * Checks the lookup from a document number to its data file, and the table behind it. The first
 * test asks for numbers at and beside range edges; the second walks the rows and ties width, base
 * and order together, which covers the numbers between those samples.
 */
#include "container/range_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RangeTable, EdgesOfTheRanges) {
  struct Case {
    std::uint32_t number;
    const char* file;  // nullptr: no data file
    std::uint32_t base;
  } cases[] = {
      {0, nullptr, 0},
      {10000000, nullptr, 0},
      {10000001, "NORM_1.DAT", 10000001},
      {10020000, "NORM_1.DAT", 10000001},
      {10020001, "NORM_2.DAT", 10020001},
      {10080000, "NORM_4.DAT", 10060001},
      {10080001, nullptr, 0},
      {20000000, nullptr, 0},
      {20000001, "FIRM_1.DAT", 20000001},
      {20199999, "FIRM_10.DAT", 20180001},
      {20380001, "FIRM_20.DAT", 20380001},
      {20400000, "FIRM_20.DAT", 20380001},
      {20400001, nullptr, 0},
      {0xFFFFFFFFu, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto row = container::FindRange(c.number);
    ASSERT_EQ(row.has_value(), c.file != nullptr) << c.number;
    // Cases with a null file end here, so no std::string is built from a null pointer below.
    if (!row) continue;
    EXPECT_EQ(std::string(row->DataFileName), c.file) << c.number;
    EXPECT_EQ(row->BaseNumber, c.base) << c.number;
  }
}

TEST(RangeTable, RowsHoldTwentyThousandNumbersFromTheirBase) {
  auto rows = container::RangeTable();
  ASSERT_EQ(rows.size(), 24u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].BaseNumber, rows[i].FirstNumber) << i;
    EXPECT_EQ(rows[i].LastNumber - rows[i].FirstNumber, 19999u) << i;
    // Every number of a row lies in the data file's slots.
    EXPECT_LE(rows[i].LastNumber - rows[i].BaseNumber, 20478u) << i;
    // Row 0 has no predecessor, and at row 4 the numbers jump from 10080000 to 20000001.
    if (i != 0 && i != 4) {
      EXPECT_EQ(rows[i].FirstNumber, rows[i - 1].LastNumber + 1) << i;
    }
  }
}

}  // namespace
