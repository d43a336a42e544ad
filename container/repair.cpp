#include "container/repair.h"

#include <algorithm>
#include <cstring>

#include "container/chain.h"
#include "container/health.h"
#include "container/write_session.h"

namespace container {
namespace {

using platform::TFile;

std::string Label(std::uint32_t slot, std::uint32_t base) {
  return "document " + std::to_string(base + slot) + " (slot " + std::to_string(slot) + ")";
}

TRepairPlan Plan(const TFile& file, const std::string& path) {
  TRepairPlan plan;
  std::uint64_t size = 0;
  std::uint8_t headerBytes[sizeof(TKarbexHeader)] = {};
  std::size_t got = 0;
  try {
    size = file.Size();
    got = file.ReadAt(kHeaderOffset, headerBytes, sizeof headerBytes);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(path, e.what()));
  }
  plan.LengthBefore = size;
  const TKarbexHeader header = DecodeHeader(headerBytes);
  if (got != sizeof headerBytes || !MagicValid(header)) {
    auto allZero = [](const std::uint8_t* bytes, std::size_t count) {
      return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
    };
    // The same test as a store's: only a file with no header and no directory entry is
    // made new by the next store; one with entries is refused there, so here too.
    std::vector<std::uint8_t> dir(std::min<std::uint64_t>(size, kDirEntryCount * 2));
    bool dirEmpty = false;
    try {
      dirEmpty = file.ReadAt(0, dir.data(), dir.size()) == dir.size() && allZero(dir.data(), dir.size());
    } catch (const platform::TIoError& e) {
      throw EKarbexError(ReadFailedMessage(path, e.what()));
    }
    if (allZero(headerBytes, sizeof headerBytes) && size <= kNewFileSize && dirEmpty) {
      plan.Empty = true;
      plan.Actions.push_back("the file is empty or its creation never finished: the next store makes it new");
      return plan;
    }
    throw EKarbexError("Invalid Karbex File Type !");
  }

  // Chains are followed as far as the file has whole blocks (block numbers end at 65531),
  // whatever the header says: a header that understates the area keeps its documents.
  const std::uint64_t physicalBlocks = size > kBlockAreaOffset ? (size - kBlockAreaOffset) / kBlockSize : 0;
  const std::uint32_t limit = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(physicalBlocks, std::uint64_t{kMaxExtentCount} * kBlocksPerExtent));
  const auto dir = ReadDirectory(file, path);
  const TChainScan scan = ScanChains(file, dir, limit);

  std::array<std::uint8_t, kBitmapSize> bitmap{};
  bitmap[0] = 0x80;
  std::uint32_t highest = 0;
  for (const auto& chain : scan.Chains) {
    if (chain.End == TChainEnd::Complete) {
      for (std::uint16_t block : chain.Blocks) {
        bitmap[block >> 3] |= static_cast<std::uint8_t>(0x80u >> (block & 7));
        highest = std::max<std::uint32_t>(highest, block);
      }
      continue;
    }
    plan.ClearSlots.push_back(chain.Slot);
    std::string why;
    if (chain.End == TChainEnd::Repeated && chain.JoinsSlot >= 0) {
      why = "block " + std::to_string(chain.StopBlock) + " is also in the chain of " +
            Label(static_cast<std::uint32_t>(chain.JoinsSlot), header.BaseNumber) + ", which keeps it";
    } else {
      why = DescribeChainEnd(chain, header.BaseNumber);
    }
    plan.Actions.push_back("clear the entry of " + Label(chain.Slot, header.BaseNumber) + ": " + why +
                           "; its bytes cannot be read back whole");
  }
  if (dir[kDirEntryCount - 1] != 0) {
    plan.ClearSlots.push_back(kDirEntryCount - 1);
    plan.Actions.push_back("clear the unused last directory entry (it holds " + std::to_string(dir[kDirEntryCount - 1]) +
                           ")");
  }

  // The area: what the chains need, and no more than the header and the file both give.
  const std::uint32_t needed = std::max<std::uint32_t>(1, highest / kBlocksPerExtent + 1);
  const std::uint64_t wholeExtents = size > kBlockAreaOffset ? (size - kBlockAreaOffset) / kExtentSize : 0;
  std::uint64_t given = header.ExtentCount >= 1 && header.ExtentCount <= kMaxExtentCount ? header.ExtentCount
                                                                                          : wholeExtents;
  given = std::min<std::uint64_t>(given, wholeExtents);
  plan.ExtentCount = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(kMaxExtentCount, std::max<std::uint64_t>(needed, given)));
  plan.Length = DataFileLength(plan.ExtentCount);
  if (plan.ExtentCount != header.ExtentCount) {
    plan.HeaderChanges = true;
    plan.Actions.push_back("set the header's ExtentCount from " + std::to_string(header.ExtentCount) + " to " +
                           std::to_string(plan.ExtentCount));
  }
  if (plan.Length != size) {
    plan.Actions.push_back((plan.Length > size ? "lengthen" : "cut") + std::string(" the file from ") +
                           std::to_string(size) + " to " + std::to_string(plan.Length) + " bytes");
  }

  TBitmap current;
  current.Load(file, path);
  std::vector<std::uint32_t> reclaimed, marked;
  for (std::uint32_t block = 0; block < kBitCount; ++block) {
    const bool want = (bitmap[block >> 3] & (0x80u >> (block & 7))) != 0;
    if (want && !current.Test(block)) marked.push_back(block);
    if (!want && current.Test(block)) reclaimed.push_back(block);
  }
  plan.Bitmap = bitmap;
  plan.BitmapChanges = !reclaimed.empty() || !marked.empty();
  if (!marked.empty()) plan.Actions.push_back("mark in use the blocks that documents use: " + BlockRanges(marked));
  if (!reclaimed.empty()) plan.Actions.push_back("free the blocks that no document uses: " + BlockRanges(reclaimed));
  return plan;
}

void Apply(TFile& file, const std::string& path, const TRepairPlan& plan) {
  TContentGuard lock(file, path);
  try {
    if (plan.Length > plan.LengthBefore) file.Truncate(plan.Length);
    if (plan.HeaderChanges) {
      std::uint8_t bytes[sizeof(TKarbexHeader)];
      file.ReadAt(kHeaderOffset, bytes, sizeof bytes);
      TKarbexHeader header = DecodeHeader(bytes);
      header.ExtentCount = plan.ExtentCount;
      const auto encoded = EncodeHeader(header);
      file.WriteAt(kHeaderOffset, encoded.data(), encoded.size());
    }
    // Entries before the bitmap: a block is never free while an entry still reaches it.
    const std::uint8_t zero[2] = {0, 0};
    for (std::uint32_t slot : plan.ClearSlots) file.WriteAt(SlotOffset(slot), zero, 2);
    if (plan.BitmapChanges) file.WriteAt(kBitmapOffset, plan.Bitmap.data(), plan.Bitmap.size());
    if (plan.Length < plan.LengthBefore) file.Truncate(plan.Length);
    file.Sync();
  } catch (const platform::TIoError& e) {
    throw EKarbexError(WriteFailedMessage(path, e.what()));
  }
}

}  // namespace

TRepairPlan RepairDataFile(const std::string& path, bool apply) {
  TFile file;
  // As a store opens it: no other writer meanwhile, readers admitted.
  const int err = OpenWaiting(path, platform::TAccess::ReadWrite, platform::TShare::Read,
                              platform::TDisposition::OpenExisting, file, kDefaultWriterWait);
  if (err != platform::kErrNone) throw EKarbexError(CannotOpenMessage(path));
  TRepairPlan plan;
  {
    TContentGuard lock(file, path);
    plan = Plan(file, path);
  }
  if (apply && plan.Needed()) Apply(file, path, plan);
  return plan;
}

}  // namespace container
