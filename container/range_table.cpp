/*
 * Maps document numbers to data file names through a fixed table, which FindRange searches and
 * RangeTable exposes whole.
 */
#include "container/range_table.h"

#include <array>

namespace container {
namespace {

// Each row spans 20000 numbers, both ends included, and its last number equals its first. The
// ranges do not overlap, so the order of rows does not change what FindRange returns. An added row
// needs the array size raised as well.
constexpr std::array<TRangeRow, 24> kRows{{
    {"NORM_1.DAT", 10000001, 10020000, 10000001},  {"NORM_2.DAT", 10020001, 10040000, 10020001},
    {"NORM_3.DAT", 10040001, 10060000, 10040001},  {"NORM_4.DAT", 10060001, 10080000, 10060001},
    {"FIRM_1.DAT", 20000001, 20020000, 20000001},  {"FIRM_2.DAT", 20020001, 20040000, 20020001},
    {"FIRM_3.DAT", 20040001, 20060000, 20040001},  {"FIRM_4.DAT", 20060001, 20080000, 20060001},
    {"FIRM_5.DAT", 20080001, 20100000, 20080001},  {"FIRM_6.DAT", 20100001, 20120000, 20100001},
    {"FIRM_7.DAT", 20120001, 20140000, 20120001},  {"FIRM_8.DAT", 20140001, 20160000, 20140001},
    {"FIRM_9.DAT", 20160001, 20180000, 20160001},  {"FIRM_10.DAT", 20180001, 20200000, 20180001},
    {"FIRM_11.DAT", 20200001, 20220000, 20200001}, {"FIRM_12.DAT", 20220001, 20240000, 20220001},
    {"FIRM_13.DAT", 20240001, 20260000, 20240001}, {"FIRM_14.DAT", 20260001, 20280000, 20260001},
    {"FIRM_15.DAT", 20280001, 20300000, 20280001}, {"FIRM_16.DAT", 20300001, 20320000, 20300001},
    {"FIRM_17.DAT", 20320001, 20340000, 20320001}, {"FIRM_18.DAT", 20340001, 20360000, 20340001},
    {"FIRM_19.DAT", 20360001, 20380000, 20360001}, {"FIRM_20.DAT", 20380001, 20400000, 20380001},
}};

}  // namespace

// Both bounds belong to the row: 20020000 gives FIRM_1.DAT and 20020001 gives FIRM_2.DAT. A number
// in a gap, such as 10080001, gives nullopt.
std::optional<TRangeRow> FindRange(std::uint32_t docNumber) {
  for (const auto& row : kRows) {
    if (row.FirstNumber <= docNumber && docNumber <= row.LastNumber) return row;
  }
  return std::nullopt;
}

std::span<const TRangeRow> RangeTable() { return kRows; }

}  // namespace container
