/*
 * Examines an open data file and turns what it finds into worded findings, each dangerous or
 * benign. Examine goes from the header fields to the length, then with full through the directory
 * and its chains, and last to the bitmap, which it compares with the blocks those chains own.
 * Faults in the structure become findings and the examination goes on; a failed read raises an
 * error instead. BlockRanges and DescribeChainEnd supply the wording, and DamagedReadError uses
 * the latter for a reader whose own walk broke off.
 */
#include "container/health.h"

namespace container {
namespace {

// The sum undoes SlotOf: slot 4 with base 10000001 is document 10000005.
std::string DocumentLabel(std::uint32_t slot, std::uint32_t baseNumber) {
  return "slot " + std::to_string(slot) + " (document " + std::to_string(baseNumber + slot) + ")";
}

}  // namespace

bool TExamination::Dangerous() const {
  for (const auto& f : Findings)
    if (f.Dangerous) return true;
  return false;
}

// Findings stand in the order Examine adds them, so a header or length fault is named before a
// chain or bitmap fault.
std::string TExamination::FirstDanger() const {
  for (const auto& f : Findings)
    if (f.Dangerous) return f.Text;
  return {};
}

std::vector<std::string> TExamination::Texts() const {
  std::vector<std::string> texts;
  for (const auto& f : Findings) texts.push_back(f.Text);
  return texts;
}

// Expects ascending blocks without duplicates: 3, 4, 5, 9 gives "3-5, 9", and an empty list gives
// an empty text.
std::string BlockRanges(const std::vector<std::uint32_t>& blocks) {
  constexpr std::size_t kMaxRanges = 32;
  std::string text;
  std::size_t ranges = 0;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
    // Tested before a range is written, so exactly 32 ranges get no suffix. The rest is counted in
    // blocks, not ranges: 40 separate blocks end in ", and 8 more".
    if (ranges == kMaxRanges) {
      text += ", and " + std::to_string(blocks.size() - i) + " more";
      break;
    }
    if (!text.empty()) text += ", ";
    text += std::to_string(blocks[i]);
    if (j > i) text += "-" + std::to_string(blocks[j]);
    ++ranges;
    i = j + 1;
  }
  return text;
}

TExamination Examine(const platform::TFile& file, const std::string& path, const TKarbexHeader& header, bool full) {
  TExamination ex;
  // Must be set before the chain scan and the bitmap checks, because BlockCount() takes the extent
  // count from it.
  ex.Header = header;
  ex.Full = full;
  try {
    ex.FileSize = file.Size();
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(path, e);
  }
  auto add = [&](std::string text, bool dangerous) { ex.Findings.push_back({std::move(text), dangerous}); };

  const std::uint32_t extents = header.ExtentCount;
  if (extents == 0) add("header: ExtentCount is 0; a data file has at least one extent", true);
  // The examination goes on with such a count; BlockLimit caps the blocks at 65536, so the bitmap
  // loops below stay within the bitmap.
  if (extents > kMaxExtentCount) {
    add("header: ExtentCount " + std::to_string(extents) + " is more than " + std::to_string(kMaxExtentCount), true);
  }
  // Two extents make 49152 + 2 * 16384 = 81920 bytes: a file of 98304 is a benign finding, one of
  // 65536 a dangerous one.
  if (ex.FileSize != DataFileLength(extents)) {
    // Longer is what a growth cut short leaves (the length comes before the header);
    // shorter means blocks the header promises are missing.
    add("length: the file is " + std::to_string(ex.FileSize) + " bytes; " + std::to_string(extents) + " extents make " +
            std::to_string(DataFileLength(extents)),
        ex.FileSize < DataFileLength(extents));
  }
  if (full) {
    ex.Directory = ReadDirectory(file, path);
    if (ex.Directory[kDirEntryCount - 1] != 0) {
      add("directory: the last entry (slot " + std::to_string(kDirEntryCount - 1) + ") is " +
              std::to_string(ex.Directory[kDirEntryCount - 1]) + "; it is never written",
          false);
    }
    ex.Scan = ScanChains(file, ex.Directory, ex.BlockCount());
    for (const auto& chain : ex.Scan.Chains) {
      if (chain.End == TChainEnd::Complete) continue;
      // A chain that leads past the area or the file's end may be whole again once the
      // header or the length is mended; the next growth would overwrite it. A loop or a
      // block shared with another chain is handled by that document's removal.
      const bool dangerous = chain.End == TChainEnd::PastArea || chain.End == TChainEnd::Unreadable;
      add(DocumentLabel(chain.Slot, header.BaseNumber) + ": " + DescribeChainEnd(chain, header.BaseNumber), dangerous);
    }
  }

  // A file too short to hold the whole bitmap ends the examination here with CutShortError, and
  // the findings gathered so far are lost with it.
  ex.Bitmap.Load(file, path);
  // With this bit clear, FirstClear() would return 0 and offer the header's own block for a
  // document.
  if (!ex.Bitmap.Test(0)) add("bitmap: block 0 (the header's) is marked free", true);
  const std::uint32_t limit = ex.BlockCount();
  std::vector<std::uint32_t> markedFree;
  std::vector<std::uint32_t> pastArea;
  // Runs without full too, since it needs no chains. After block 65535 the search starts at
  // kBitCount, which FirstSet returns unchanged, and the loop ends. With 0 extents the limit is 0,
  // so block 0 is listed here as well if its bit is set.
  for (std::uint32_t block = ex.Bitmap.FirstSet(limit); block < kBitCount; block = ex.Bitmap.FirstSet(block + 1)) {
    pastArea.push_back(block);
  }
  if (full) {
    // Starts at 1 because the header's block belongs to no chain and would be taken for a leak. A
    // negative Owner means that no chain holds the block.
    for (std::uint32_t block = 1; block < limit; ++block) {
      const bool used = ex.Bitmap.Test(block);
      const bool reachable = ex.Scan.Owner[block] >= 0;
      if (reachable && !used) markedFree.push_back(block);
      if (!reachable && used) ex.Leaked.push_back(block);
    }
  }
  if (!markedFree.empty()) {
    add("bitmap: blocks in a document's chain but marked free: " + BlockRanges(markedFree), true);
  }
  // The text may be shortened by BlockRanges; Leaked keeps the whole list for the caller.
  if (!ex.Leaked.empty())
    add("bitmap: blocks marked in use but in no document's chain: " + BlockRanges(ex.Leaked), false);
  if (!pastArea.empty()) add("bitmap: blocks past the block area marked in use: " + BlockRanges(pastArea), true);
  return ex;
}

std::string DescribeChainEnd(const TChainInfo& chain, std::uint32_t baseNumber) {
  const std::string stop = std::to_string(chain.StopBlock);
  // With no blocks walked, the stop is the chain's first block, and back() must not be called on
  // the empty list.
  const std::string from = chain.Blocks.empty()
                               ? "the first block, " + stop + ","
                               : "block " + std::to_string(chain.Blocks.back()) + " leads to block " + stop + ", which";
  switch (chain.End) {
    case TChainEnd::Complete:
      return "complete";
    case TChainEnd::PastArea:
      return chain.Blocks.empty()
                 ? "the first block, " + stop + ", lies past the block area"
                 : "block " + std::to_string(chain.Blocks.back()) + " leads to block " + stop + ", past the block area";
    case TChainEnd::Unreadable:
      return chain.Blocks.empty() ? "the first block, " + stop + ", cannot be read (the file ends before it)"
                                  : "block " + std::to_string(chain.Blocks.back()) + " leads to block " + stop +
                                        ", which cannot be read (the file ends before it)";
    case TChainEnd::Repeated:
      // Blocks ending in 7, stop 9, JoinsSlot 3 and base 10000001 give "block 7 leads to block 9,
      // which is also in the chain of slot 3 (document 10000004)". A negative JoinsSlot means the
      // chain ran into itself.
      if (chain.JoinsSlot >= 0) {
        return from + " is also in the chain of " +
               DocumentLabel(static_cast<std::uint32_t>(chain.JoinsSlot), baseNumber);
      }
      return from + " is already in this chain: the chain loops";
  }
  return "";
}

// Rebuilds a TChainInfo from the walker's state, so the walker must still hold the blocks and the
// stop of the failed walk.
EKarbexError DamagedReadError(const std::string& path, std::uint32_t docNumber, std::uint32_t baseNumber,
                              std::uint16_t first, TChainEnd end, const TRunWalker& walker) {
  TChainInfo info;
  info.Slot = SlotOf(docNumber, baseNumber);
  info.First = first;
  info.Blocks = walker.Blocks();
  info.End = end;
  info.StopBlock = walker.StopBlock();
  return EKarbexError(TErrorKind::Damaged, "Damaged block chain of document " + std::to_string(docNumber) + " in " +
                                               path + ": " + DescribeChainEnd(info, baseNumber));
}

}  // namespace container
