/*
 * Follows documents' block chains in two ways. WalkChain reads one next field at a time, and
 * ScanChains runs it over the directory with one shared claimed set to learn which chain owns each
 * block. TRunWalker gathers the data too: Walk asks RunHint how many blocks to fetch, WalkRun
 * fetches them, and WalkBlocks follows the next fields to see how many belong to the chain. The
 * current block number passes through these by reference, so Walk goes on, or reports the stop,
 * from where they left it.
 */
#include "container/chain.h"

#include <algorithm>
#include <cstring>

namespace container {

bool ReadNextField(const platform::TFile& file, std::uint32_t block, std::uint16_t& next) {
  std::uint8_t bytes[2];
  try {
    // The next field is the block's last two bytes: when they are there, so is the block.
    if (file.ReadAt(BlockOffset(block) + kBlockDataSize, bytes, 2) != 2) return false;
  } catch (const platform::TIoError&) {
    return false;
  }
  next = GetU16(bytes);
  return true;
}

TChainWalk WalkChain(const platform::TFile& file, std::uint16_t first, std::uint32_t blockLimit, TBlockSet& claimed) {
  TChainWalk walk;
  std::uint32_t block = first;
  while (true) {
    // The range check comes before claimed.Has, which indexes its words unchecked. Only first can
    // be 0 here: a next field of 0 has already ended the walk as Complete.
    if (block == 0 || block >= blockLimit) {
      walk.End = TChainEnd::PastArea;
      walk.StopBlock = block;
      return walk;
    }
    if (claimed.Has(block)) {
      walk.End = TChainEnd::Repeated;
      walk.StopBlock = block;
      return walk;
    }
    std::uint16_t next = 0;
    if (!ReadNextField(file, block, next)) {
      walk.End = TChainEnd::Unreadable;
      walk.StopBlock = block;
      return walk;
    }
    // Claimed only once its next field was read, so an unreadable block is neither listed nor
    // counted as met.
    claimed.Add(block);
    walk.Blocks.push_back(static_cast<std::uint16_t>(block));
    if (next == 0) return walk;
    block = next;
  }
}

TChainScan ScanChains(const platform::TFile& file, const std::vector<std::uint16_t>& directory,
                      std::uint32_t blockLimit) {
  TChainScan scan;
  scan.Owner.assign(kBitCount, -1);
  TBlockSet claimed;
  for (std::uint32_t slot = 0; slot <= kMaxSlot && slot < directory.size(); ++slot) {
    if (directory[slot] == 0) continue;
    TChainInfo info;
    info.Slot = slot;
    info.First = directory[slot];
    TChainWalk walk = WalkChain(file, directory[slot], blockLimit, claimed);
    info.Blocks = std::move(walk.Blocks);
    info.End = walk.End;
    info.StopBlock = walk.End == TChainEnd::Complete ? 0 : walk.StopBlock;
    if (walk.End == TChainEnd::Repeated) {
      // Owner is filled in after each walk, so it knows earlier chains only. If slot 2 holds
      // blocks 5 and 6 and slot 7 runs 9, 6, the walk stops at 6 and JoinsSlot is 2; a chain 9,
      // 10, 9 finds -1 and joins none.
      const std::int32_t owner = scan.Owner[walk.StopBlock];
      if (owner >= 0 && static_cast<std::uint32_t>(owner) != slot) info.JoinsSlot = owner;
    }
    for (std::uint16_t block : info.Blocks) scan.Owner[block] = static_cast<std::int32_t>(slot);
    scan.Chains.push_back(std::move(info));
  }
  return scan;
}

std::vector<std::uint16_t> ReadDirectory(const platform::TFile& file, const std::string& fileName) {
  std::vector<std::uint8_t> bytes(kDirEntryCount * 2);
  std::size_t got = 0;
  try {
    got = file.ReadAt(kDirOffset, bytes.data(), bytes.size());
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(fileName, e);
  }
  if (got != bytes.size()) throw CutShortError(fileName, "the directory is cut short");
  std::vector<std::uint16_t> entries(kDirEntryCount);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = GetU16(bytes.data() + 2 * i);
  return entries;
}

std::vector<std::uint16_t> TRunLayout::Load(const platform::TFile& file, const std::string& fileName,
                                            std::uint32_t blockLimit) {
  auto directory = ReadDirectory(file, fileName);
  FBitmap.Load(file, fileName);
  FStarts.assign(kBitCount, false);
  for (std::uint32_t slot = 0; slot <= kMaxSlot; ++slot) {
    // Empty slots set the flag of block 0, which does no harm: RunHint looks only at blocks after
    // the one it is given.
    if (directory[slot] < blockLimit) FStarts[directory[slot]] = true;
  }
  return directory;
}

std::uint32_t TRunLayout::RunHint(std::uint32_t block, std::uint32_t blockLimit) const {
  const std::uint32_t end = std::min(blockLimit, block + kMaxRunReadBlocks);
  // The block itself is not tested, so the hint is at least 1 for a block in the area. From block
  // 10, with 11 and 12 marked used and a chain starting at 13, it is 3.
  std::uint32_t next = block + 1;
  while (next < end && !FStarts[next] && FBitmap.Test(next)) ++next;
  return next - block;
}

TChainEnd TRunWalker::Walk(const platform::TFile& file, const std::string& fileName, std::uint16_t first,
                           std::uint32_t blockLimit, const TRunLayout& layout, std::string& out,
                           const TFileBytes* mapped) {
  // Must come before the clear, as FBlocks lists the bits to take out.
  FMet.Forget(FBlocks);
  FBlocks.clear();
  FStopBlock = 0;
  TChainEnd end = TChainEnd::Complete;
  std::uint32_t block = first;
  while (true) {
    if (block == 0 || block >= blockLimit) {
      end = TChainEnd::PastArea;
      break;
    }
    if (FMet.Has(block)) {
      end = TChainEnd::Repeated;
      break;
    }
    if (WalkRun(file, fileName, mapped, block, layout.RunHint(block, blockLimit), out, end)) break;
  }
  if (end != TChainEnd::Complete) FStopBlock = block;
  return end;
}

bool TRunWalker::WalkRun(const platform::TFile& file, const std::string& fileName, const TFileBytes* mapped,
                         std::uint32_t& block, std::uint32_t run, std::string& out, TChainEnd& end) {
  const std::size_t at = out.size();
  const std::uint64_t offset = BlockOffset(block);
  const std::size_t want = std::size_t{run} * kBlockSize;
  ++FReads;
  if (mapped != nullptr) {
    // As a positioned read would see them: fewer bytes only at the file's end. Each
    // block's data bytes are appended straight from the file's, with no room zeroed first.
    const std::size_t got =
        offset < mapped->Size ? static_cast<std::size_t>(std::min<std::uint64_t>(want, mapped->Size - offset)) : 0;
    // With got at 0 the null base is never read: WalkBlocks reports Unreadable first.
    const char* base = got > 0 ? mapped->Data + offset : nullptr;
    out.reserve(at + got / kBlockSize * kBlockDataSize);
    return WalkBlocks(base, got, block, run, end,
                      [&](std::uint32_t, const char* raw) { out.append(raw, kBlockDataSize); });
  }
  // The run's blocks land where their data belongs; each block's data then moves down
  // over the next fields before it (by 2 bytes per block), which leaves the next block's
  // bytes untouched.
  out.resize(at + want);
  // Taken after the resize, which may move the buffer. If the read throws, out stays grown and the
  // caller cuts it back, as TDocumentReader::ReadHeld does.
  char* base = out.data() + at;
  std::size_t got = 0;
  try {
    got = file.ReadAt(offset, base, want);
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(fileName, e);
  }
  std::uint32_t kept = 0;
  const bool done = WalkBlocks(base, got, block, run, end, [&](std::uint32_t j, const char* raw) {
    if (j > 0) std::memmove(base + std::size_t{j} * kBlockDataSize, raw, kBlockDataSize);
    kept = j + 1;
  });
  // Blocks read past the run's end are not the chain's.
  out.resize(at + std::size_t{kept} * kBlockDataSize);
  return done;
}

template <typename TKeep>
bool TRunWalker::WalkBlocks(const char* base, std::size_t got, std::uint32_t& block, std::uint32_t run, TChainEnd& end,
                            TKeep keep) {
  const std::uint32_t start = block;
  for (std::uint32_t j = 0; j < run; ++j) {
    block = start + j;
    // Walk has checked the first block, and RunHint keeps the others below blockLimit, so only
    // repeats are left to catch. A chain 6, 5, 6 gets here: the run from 5 also covers 6, which
    // was met in the run before.
    if (j > 0 && FMet.Has(block)) {
      end = TChainEnd::Repeated;
      return true;
    }
    if (got < (std::size_t{j} + 1) * kBlockSize) {
      end = TChainEnd::Unreadable;
      return true;
    }
    FMet.Add(block);
    FBlocks.push_back(static_cast<std::uint16_t>(block));
    const char* raw = base + std::size_t{j} * kBlockSize;
    const std::uint16_t next = GetU16(reinterpret_cast<const std::uint8_t*>(raw + kBlockDataSize));
    keep(j, raw);
    if (next == 0) return true;
    block = next;
    // The chain jumps elsewhere, so the rest of the run is dropped and Walk starts a new run at
    // next.
    if (next != start + j + 1) return false;
  }
  return false;
}

// A size below kBlockDataSize would wrap lastStart. Zeros are cut in the last block only, so one
// that is all zeros yields lastStart; zero bytes that ended the document itself are cut as well.
std::size_t DocumentEnd(const char* data, std::size_t size) {
  // Looked for eight bytes at a time: a last block is mostly zeros after a short last piece.
  const std::size_t lastStart = size - kBlockDataSize;
  // Stops at the first word from the end that is not all zeros, and the byte loop finishes inside
  // it. With a last block of 4094 bytes, size 8188 and the last nonzero byte at 4999, this loop
  // ends at 5004 and the next at 5000.
  while (size >= lastStart + 8) {
    std::uint64_t word;
    std::memcpy(&word, data + size - 8, 8);
    if (word != 0) break;
    size -= 8;
  }
  while (size > lastStart && data[size - 1] == 0) --size;
  return size;
}

}  // namespace container
