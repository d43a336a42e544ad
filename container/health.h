#pragma once
// Examining a data file: everything `karbex check` reports, each finding marked as
// dangerous (a store into the file could hurt a stored document, or a document could be
// recovered only before the next store) or benign (what a crash at any moment may leave:
// leaked blocks, a file longer than its header says after a growth that was cut short).
// A writer refuses a file with a dangerous finding and may heal the benign ones.

#include <cstdint>
#include <string>
#include <vector>

#include "container/chain.h"
#include "container/format.h"
#include "platform/file.h"

namespace container {

struct TFinding {
  std::string Text;
  bool Dangerous = false;
};

struct TExamination {
  TKarbexHeader Header{};
  std::uint64_t FileSize = 0;
  bool Full = false;  // chains walked (else header, length and bitmap only)
  std::vector<std::uint16_t> Directory;
  TBitmap Bitmap;
  TChainScan Scan;
  std::vector<std::uint32_t> Leaked;  // in use but in no chain (Full only)
  std::vector<TFinding> Findings;

  bool Dangerous() const;
  // The first dangerous finding's text, or "".
  std::string FirstDanger() const;
  // Every finding's text, in order.
  std::vector<std::string> Texts() const;
  std::uint32_t BlockCount() const { return BlockLimit(Header.ExtentCount); }
};

// Examines the data file open in file (its header already read and its magic checked):
// header fields, length against the header, the bitmap; with full, also every chain,
// blocks in chains that are marked free, and leaked blocks. Raises EKarbexError when the
// file cannot be read.
TExamination Examine(const platform::TFile& file, const std::string& path, const TKarbexHeader& header, bool full);

// "5-9, 12" for a sorted list of blocks; long lists end in a count of the rest.
std::string BlockRanges(const std::vector<std::uint32_t>& blocks);

// A short description of why a walk ended, for messages ("runs past the block area").
std::string DescribeChainEnd(const TChainInfo& chain, std::uint32_t baseNumber);

// The error of a reader whose walk of docNumber's chain (from first) ended as end, not
// complete: "Damaged block chain of document N in PATH: ..." with the walk's stop.
EKarbexError DamagedReadError(const std::string& path, std::uint32_t docNumber, std::uint32_t baseNumber,
                              std::uint16_t first, TChainEnd end, const TRunWalker& walker);

}  // namespace container
