#include "container/repair.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "container/chain.h"
#include "container/health.h"
#include "container/range_table.h"
#include "container/write_session.h"
#include "platform/durable.h"
#include "platform/system_info.h"

namespace container {
namespace {

using platform::TFile;

std::string Label(std::uint32_t slot, std::uint32_t base) {
  return "document " + std::to_string(std::uint64_t{base} + slot) + " (slot " + std::to_string(slot) + ")";
}

std::vector<std::uint32_t> Widen(const std::vector<std::uint16_t>& blocks) { return {blocks.begin(), blocks.end()}; }

std::string Sorted(std::vector<std::uint32_t> blocks) {
  std::sort(blocks.begin(), blocks.end());
  return BlockRanges(blocks);
}

// The part of path after its last separator.
std::string BaseName(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The folder part of path ("" for the current folder).
std::string FolderOf(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The base number the range table gives a data file of this name (names compare as
// Windows compares them, without regard to case); 0 when no row names it.
std::uint32_t RangeBase(const std::string& path) {
  std::string name = BaseName(path);
  for (auto& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (const auto& row : RangeTable()) {
    if (name == row.DataFileName) return row.BaseNumber;
  }
  return 0;
}

// One entry's chain, walked on its own: another chain's blocks do not stop it.
struct TWalked {
  std::uint32_t Slot = 0;
  TChainWalk Walk;
};

TChainInfo InfoOf(const TWalked& w) {
  TChainInfo info;
  info.Slot = w.Slot;
  info.Blocks = w.Walk.Blocks;
  info.End = w.Walk.End;
  info.StopBlock = w.Walk.StopBlock;
  return info;
}

// A salvage file's name: <stem><ext>, or <stem>.<n><ext> when that is taken on disk or by
// an earlier one of this plan.
std::string SalvageName(const std::string& folder, const std::string& stem, const std::string& ext,
                        const std::set<std::string>& taken, unsigned from = 0) {
  for (unsigned n = from;; ++n) {
    const std::string name = folder + platform::kPathDelimiter + stem + (n == 0 ? "" : "." + std::to_string(n)) + ext;
    if (taken.count(name) == 0 && !platform::FileExists(name) && !platform::DirectoryExists(name)) return name;
  }
}

std::string SalvageStem(const TRepairSalvage& s) {
  return s.RawTo > s.RawFrom ? "blocks" : std::to_string(s.DocNumber);
}
std::string SalvageExt(const TRepairSalvage& s) { return s.RawTo > s.RawFrom ? ".bin" : ".htm"; }

// True when the bytes [from, to) of file hold something other than zeros.
bool AnyNonZero(const TFile& file, const std::string& path, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> chunk(1 << 20);
  try {
    for (std::uint64_t at = from; at < to;) {
      const std::size_t got =
          file.ReadAt(at, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - at)));
      if (got == 0) return false;
      if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got),
                      [](std::uint8_t b) { return b != 0; }))
        return true;
      at += got;
    }
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(path, e);
  }
  return false;
}

void PlanEmpty(const TFile& file, TRepairPlan& plan, const std::string& path, std::uint32_t newBase) {
  plan.Empty = true;
  plan.NewBase = newBase != 0 ? newBase : RangeBase(path);
  if (plan.NewBase == 0) {
    plan.Actions.push_back("the file reaches no document (its header and directory are zero), and no range names " +
                           BaseName(path) + ": the next store makes it new");
    return;
  }
  plan.MakeNew = true;
  // No entry reaches the blocks, but they may hold what a lost directory once named.
  const std::uint64_t from = BlockOffset(1);
  if (plan.LengthBefore > from && AnyNonZero(file, path, from, plan.LengthBefore)) {
    TRepairSalvage s;
    s.RawFrom = from;
    s.RawTo = plan.LengthBefore;
    s.Path = SalvageName(plan.SalvageFolder, SalvageStem(s), SalvageExt(s), {});
    plan.Actions.push_back("save the " + std::to_string(s.RawTo - s.RawFrom) +
                           " bytes from block 1 on (no entry reaches them) to " + s.Path);
    plan.Salvage.push_back(std::move(s));
  }
  plan.Actions.push_back("make the file new (base number " + std::to_string(plan.NewBase) + ", " +
                         std::to_string(kNewFileSize) +
                         " bytes): its header and directory are zero, so it reaches no document");
}

// The walk of every entry, each on its own: another chain's blocks do not stop it.
struct TEntryWalks {
  // Every entry but the unused last one, in slot order, and each slot's index there.
  std::vector<TWalked> Walked;
  std::vector<std::size_t> WalkOf = std::vector<std::size_t>(kDirEntryCount);
  // How many of those chains hold each block (up to 2).
  std::vector<std::uint8_t> Claims = std::vector<std::uint8_t>(kBitCount);
  std::vector<bool> InWalk = std::vector<bool>(kBitCount);      // in any walked chain, the last entry's too
  std::vector<bool> IsStop = std::vector<bool>(kBitCount);      // where a walk stopped: past the area or unreadable
  std::optional<TWalked> LastEntry;                             // the unused last entry's, when it names a block
  std::map<std::uint32_t, std::vector<std::uint32_t>> Holders;  // shared block -> the slots whose chains hold it
};

TEntryWalks WalkEntries(const TFile& file, const std::vector<std::uint16_t>& dir, std::uint32_t limit) {
  TEntryWalks walks;
  TBlockSet seen;
  auto walk = [&](std::uint32_t slot) {
    TWalked w{slot, WalkChain(file, dir[slot], limit, seen)};
    seen.Forget(w.Walk.Blocks);
    for (std::uint16_t block : w.Walk.Blocks) walks.InWalk[block] = true;
    if (w.Walk.End != TChainEnd::Complete && w.Walk.StopBlock < kBitCount) walks.IsStop[w.Walk.StopBlock] = true;
    return w;
  };
  for (std::uint32_t slot = 0; slot <= kMaxSlot; ++slot) {
    if (dir[slot] == 0) continue;
    walks.WalkOf[slot] = walks.Walked.size();
    walks.Walked.push_back(walk(slot));
    for (std::uint16_t block : walks.Walked.back().Walk.Blocks) {
      walks.Claims[block] = static_cast<std::uint8_t>(std::min(2, walks.Claims[block] + 1));
    }
  }
  if (dir[kDirEntryCount - 1] != 0) walks.LastEntry = walk(kDirEntryCount - 1);
  for (const auto& w : walks.Walked) {
    for (std::uint16_t block : w.Walk.Blocks) {
      if (walks.Claims[block] > 1) walks.Holders[block].push_back(w.Slot);
    }
  }
  return walks;
}

// Makes the plan for a data file whose header is valid: every entry keeps reading what it
// reads now (see repair.h), one step after the other, each adding its actions in turn.
class TPlanner {
public:
  TPlanner(const TFile& file, const std::string& path, const TKarbexHeader& header, TRepairPlan& plan);
  void Make();

private:
  void NameSuspects();
  // The entries that keep a chain, whole chains first; the others are cleared.
  std::vector<const TWalked*> ClearEntries();
  // Where the chain's own copies begin (its length when it needs none).
  std::size_t CopyFrom(const TWalked& w) const;
  void KeepOrCopy(const TWalked& w);
  void CutWhereItStops(const TWalked& w, std::size_t copyFrom);
  // The extents the chains need, and no more than the header and the file both give.
  std::uint32_t AreaExtents() const;
  void PlaceCopies(std::uint32_t& extents);
  std::uint16_t TakeFree(std::uint32_t& extents);
  void DescribeCopies(const TRepairClone& clone);
  void PlanArea(std::uint32_t extents);
  void PlanBitmap();
  void Salvage(const TWalked& w);
  std::string LabelOf(std::uint32_t slot) const { return Label(slot, FBase); }
  std::string Why(const TWalked& w) const { return DescribeChainEnd(InfoOf(w), FBase); }

  const TFile& FFile;
  const std::string& FPath;
  const TKarbexHeader FHeader;
  const std::uint32_t FBase;
  TRepairPlan& FPlan;
  std::vector<std::uint16_t> FDir;
  TEntryWalks FWalks;
  std::set<std::string> FSalvageNames;
  std::vector<std::int32_t> FKeptBy = std::vector<std::int32_t>(kBitCount, -1);
  std::vector<bool> FCutAt = std::vector<bool>(kBitCount);
  // Every block in use after the repair: block 0 (the header's) and every block a chain reads.
  std::vector<std::uint32_t> FInUse{0};
  std::uint32_t FHighest = 0;  // the highest block a chain keeps
  TBitmap FCurrent;            // the bitmap as the file holds it
  std::uint32_t FNextFree = 1;
};

TPlanner::TPlanner(const TFile& file, const std::string& path, const TKarbexHeader& header, TRepairPlan& plan)
    : FFile(file), FPath(path), FHeader(header), FBase(header.BaseNumber), FPlan(plan) {
  // Chains are followed as far as the file has whole blocks (block numbers end at 65531),
  // whatever the header says: a header that understates the area keeps its documents.
  const std::uint64_t size = plan.LengthBefore;
  const std::uint64_t physicalBlocks = size > kBlockAreaOffset ? (size - kBlockAreaOffset) / kBlockSize : 0;
  const std::uint32_t limit = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(physicalBlocks, std::uint64_t{kMaxExtentCount} * kBlocksPerExtent));
  FDir = ReadDirectory(file, path);
  FWalks = WalkEntries(file, FDir, limit);
}

void TPlanner::Make() {
  NameSuspects();
  for (const TWalked* w : ClearEntries()) KeepOrCopy(*w);
  std::uint32_t extents = AreaExtents();
  PlaceCopies(extents);
  PlanArea(extents);
  PlanBitmap();
}

void TPlanner::Salvage(const TWalked& w) {
  TRepairSalvage s;
  s.Slot = w.Slot;
  s.DocNumber = std::uint64_t{FBase} + w.Slot;
  s.Blocks = w.Walk.Blocks;
  s.Path = SalvageName(FPlan.SalvageFolder, SalvageStem(s), SalvageExt(s), FSalvageNames);
  FSalvageNames.insert(s.Path);
  FPlan.Actions.push_back("save the " + std::to_string(s.Blocks.size()) + " blocks that " + LabelOf(w.Slot) +
                          " reads to " + s.Path);
  FPlan.Salvage.push_back(std::move(s));
}

void TPlanner::NameSuspects() {
  // Every chain that shares blocks, with the blocks and the other documents.
  for (const auto& w : FWalks.Walked) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> withOthers;  // other slot -> blocks
    for (std::uint16_t block : w.Walk.Blocks) {
      if (FWalks.Claims[block] < 2) continue;
      for (std::uint32_t other : FWalks.Holders[block]) {
        if (other != w.Slot) withOthers[other].push_back(block);
      }
    }
    for (const auto& [other, blocks] : withOthers) {
      FPlan.Actions.push_back("suspect: " + LabelOf(w.Slot) + " shares blocks " + Sorted(blocks) + " with " +
                              LabelOf(other));
    }
  }
}

std::vector<const TWalked*> TPlanner::ClearEntries() {
  // Entries with nothing to read are cleared; the others keep every block they read.
  std::vector<const TWalked*> order;
  for (const auto& w : FWalks.Walked) {
    if (!w.Walk.Blocks.empty()) {
      order.push_back(&w);
      continue;
    }
    FPlan.ClearSlots.push_back(w.Slot);
    FPlan.Actions.push_back("clear the entry of " + LabelOf(w.Slot) + ": " + Why(w) +
                            "; not one block of it can be read");
  }
  if (FWalks.LastEntry) {
    if (!FWalks.LastEntry->Walk.Blocks.empty()) Salvage(*FWalks.LastEntry);
    FPlan.ClearSlots.push_back(kDirEntryCount - 1);
    FPlan.Actions.push_back("clear the unused last directory entry (it holds " +
                            std::to_string(FDir[kDirEntryCount - 1]) + ")");
  }
  // Who keeps the blocks that chains share: whole chains first, then by slot.
  std::stable_partition(order.begin(), order.end(),
                        [](const TWalked* w) { return w->Walk.End == TChainEnd::Complete; });
  return order;
}

std::size_t TPlanner::CopyFrom(const TWalked& w) const {
  // A chain keeps its blocks up to the first one another chain keeps; from there it gets
  // copies. Its chain is led to the copies from the last kept block that no other chain
  // passes (so that the switch changes no other document's reading), or from its entry.
  const auto& blocks = w.Walk.Blocks;
  std::size_t firstKept = 0;
  while (firstKept < blocks.size() && FKeptBy[blocks[firstKept]] < 0) ++firstKept;
  std::size_t copyFrom = firstKept;
  if (firstKept < blocks.size()) {
    while (copyFrom > 0 && FWalks.Claims[blocks[copyFrom - 1]] > 1) --copyFrom;
  }
  return copyFrom;
}

void TPlanner::KeepOrCopy(const TWalked& w) {
  const auto& blocks = w.Walk.Blocks;
  const std::size_t copyFrom = CopyFrom(w);
  for (std::size_t i = 0; i < copyFrom; ++i) {
    FKeptBy[blocks[i]] = static_cast<std::int32_t>(w.Slot);
    FInUse.push_back(blocks[i]);
    FHighest = std::max<std::uint32_t>(FHighest, blocks[i]);
  }
  if (w.Walk.End != TChainEnd::Complete) Salvage(w);
  if (copyFrom < blocks.size()) {
    TRepairClone clone;
    clone.Slot = w.Slot;
    clone.From = copyFrom == 0 ? -1 : blocks[copyFrom - 1];
    clone.Sources.assign(blocks.begin() + static_cast<std::ptrdiff_t>(copyFrom), blocks.end());
    FPlan.Clones.push_back(std::move(clone));
  }
  CutWhereItStops(w, copyFrom);
}

void TPlanner::CutWhereItStops(const TWalked& w, std::size_t copyFrom) {
  // A chain that leads past the area or to a block that cannot be read is cut where it
  // stops, copies or not: every chain through that block stops there too, so the cut
  // changes no reading, and a lengthened file cannot make the block it led to readable.
  // A loop is cut only where the chain keeps its own blocks (copies end in 0 themselves);
  // a block that other chains pass waits until they read their copies.
  const auto& blocks = w.Walk.Blocks;
  const bool leadsOut = w.Walk.End == TChainEnd::PastArea || w.Walk.End == TChainEnd::Unreadable;
  const bool keepsAll = copyFrom == blocks.size();
  if (w.Walk.End == TChainEnd::Complete || (!leadsOut && !keepsAll)) return;
  const std::uint16_t last = blocks.back();
  if (!FCutAt[last]) FPlan.Cuts.push_back({w.Slot, last, !leadsOut && FWalks.Claims[last] > 1});
  FCutAt[last] = true;
  FPlan.Actions.push_back("cut the chain of " + LabelOf(w.Slot) + " after block " + std::to_string(last) + " (" +
                          Why(w) + "): it keeps the " + std::to_string(blocks.size()) + " blocks it reads now");
}

std::uint32_t TPlanner::AreaExtents() const {
  const std::uint64_t size = FPlan.LengthBefore;
  const std::uint32_t needed = std::max<std::uint32_t>(1, FHighest / kBlocksPerExtent + 1);
  const std::uint64_t wholeExtents = size > kBlockAreaOffset ? (size - kBlockAreaOffset) / kExtentSize : 0;
  std::uint64_t given =
      FHeader.ExtentCount >= 1 && FHeader.ExtentCount <= kMaxExtentCount ? FHeader.ExtentCount : wholeExtents;
  given = std::min<std::uint64_t>(given, wholeExtents);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxExtentCount, std::max<std::uint64_t>(needed, given)));
}

std::uint16_t TPlanner::TakeFree(std::uint32_t& extents) {
  // Copies go into blocks that are free now: in no chain, and marked free where the bitmap
  // speaks (past the header's area it does not). The area grows by extents when it must.
  const std::uint32_t headerArea = FHeader.ExtentCount <= kMaxExtentCount ? BlockLimit(FHeader.ExtentCount) : 0;
  while (true) {
    for (; FNextFree < BlockLimit(extents); ++FNextFree) {
      // A block where a chain stops would join that chain once it holds a copy.
      if (!FWalks.InWalk[FNextFree] && !FWalks.IsStop[FNextFree] &&
          !(FNextFree < headerArea && FCurrent.Test(FNextFree))) {
        return static_cast<std::uint16_t>(FNextFree++);
      }
    }
    if (extents >= kMaxExtentCount) {
      throw EKarbexError(TErrorKind::Full, WriteFailedMessage(FPath, "no room for the copies of shared blocks"));
    }
    ++extents;
  }
}

void TPlanner::PlaceCopies(std::uint32_t& extents) {
  FCurrent.Load(FFile, FPath);
  for (auto& clone : FPlan.Clones) {
    for (std::size_t i = 0; i < clone.Sources.size(); ++i) {
      clone.Targets.push_back(TakeFree(extents));
      FInUse.push_back(clone.Targets.back());
    }
    DescribeCopies(clone);
  }
}

void TPlanner::DescribeCopies(const TRepairClone& clone) {
  std::vector<std::uint32_t> others;
  for (std::uint16_t block : clone.Sources) {
    for (std::uint32_t slot : FWalks.Holders[block]) {
      if (slot != clone.Slot && std::find(others.begin(), others.end(), slot) == others.end()) others.push_back(slot);
    }
  }
  std::string with;
  for (std::uint32_t slot : others) with += (with.empty() ? "" : ", ") + LabelOf(slot);
  const TWalked& w = FWalks.Walked[FWalks.WalkOf[clone.Slot]];
  FPlan.Actions.push_back(
      "give " + LabelOf(clone.Slot) + " its own copy of blocks " + BlockRanges(Widen(clone.Sources)) +
      (with.empty() ? "" : " (shared with " + with + ")") + " in blocks " + BlockRanges(Widen(clone.Targets)) +
      ", led there from " + (clone.From < 0 ? "its directory entry" : "block " + std::to_string(clone.From)) +
      (w.Walk.End == TChainEnd::Complete ? "" : "; the copies end where it stops reading (" + Why(w) + ")") +
      ": it keeps its bytes");
}

void TPlanner::PlanArea(std::uint32_t extents) {
  const std::uint64_t size = FPlan.LengthBefore;
  FPlan.ExtentCount = static_cast<std::uint16_t>(extents);
  FPlan.Length = DataFileLength(FPlan.ExtentCount);
  if (FPlan.ExtentCount != FHeader.ExtentCount) {
    FPlan.HeaderChanges = true;
    FPlan.Actions.push_back("set the header's ExtentCount from " + std::to_string(FHeader.ExtentCount) + " to " +
                            std::to_string(FPlan.ExtentCount));
  }
  if (FPlan.Length != size) {
    FPlan.Actions.push_back((FPlan.Length > size ? "lengthen" : "cut") + std::string(" the file from ") +
                            std::to_string(size) + " to " + std::to_string(FPlan.Length) + " bytes");
  }
}

void TPlanner::PlanBitmap() {
  const TBitmap wanted = TBitmap::Of(FInUse);
  // The copies' blocks are marked with the copies (Apply's first step), not as a change.
  TBitmap withCopies = FCurrent;
  for (const auto& clone : FPlan.Clones) {
    for (std::uint16_t block : clone.Targets) withCopies.Set(block);
  }
  const std::vector<std::uint32_t> marked = wanted.SetWhereClearIn(withCopies);
  const std::vector<std::uint32_t> reclaimed = FCurrent.SetWhereClearIn(wanted);
  FPlan.Bitmap = wanted.Bytes();
  FPlan.BitmapChanges = !reclaimed.empty() || !marked.empty() || !FPlan.Clones.empty();
  if (!marked.empty()) FPlan.Actions.push_back("mark in use the blocks that documents use: " + BlockRanges(marked));
  if (!reclaimed.empty()) FPlan.Actions.push_back("free the blocks that no document uses: " + BlockRanges(reclaimed));
}

TRepairPlan Plan(const TFile& file, const std::string& path, std::uint32_t newBase) {
  TRepairPlan plan;
  try {
    plan.LengthBefore = file.Size();
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(path, e);
  }
  plan.SalvageFolder = path + ".salvage";
  TKarbexHeader header{};
  switch (ReadHeaderKind(file, path, header)) {
    case THeaderKind::Valid:
      TPlanner(file, path, header, plan).Make();
      return plan;
    case THeaderKind::ReachesNoDocument:
      PlanEmpty(file, plan, path, newBase);
      return plan;
    case THeaderKind::NotADataFile:
      break;
  }
  throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
}

// Writes each salvage file (never over an existing one) and syncs it, then its folder.
void WriteSalvage(const TFile& file, const std::string& path, TRepairPlan& plan) {
  if (plan.Salvage.empty()) return;
  const std::string& folder = plan.SalvageFolder;
  bool created = false;
  if (!platform::DirectoryExists(folder)) {
    const int err = platform::MakeDirectory(folder);
    if (err != platform::kErrNone && !(err == platform::kErrFileExists && platform::DirectoryExists(folder))) {
      throw CannotCreateError("Cannot create folder " + folder, err);
    }
    created = err == platform::kErrNone;
  }
  std::vector<char> data(kBlockDataSize);
  for (auto& s : plan.Salvage) {
    TFile out;
    int err = TFile::Open(s.Path, platform::TAccess::ReadWrite, platform::TShare::None,
                          platform::TDisposition::CreateNew, out);
    // Taken since the plan was made: the next free name.
    for (unsigned n = 1; err == platform::kErrFileExists; ++n) {
      s.Path = SalvageName(folder, SalvageStem(s), SalvageExt(s), {}, n);
      err = TFile::Open(s.Path, platform::TAccess::ReadWrite, platform::TShare::None, platform::TDisposition::CreateNew,
                        out);
    }
    if (err != platform::kErrNone) throw CannotCreateError("Cannot create file " + s.Path, err);
    try {
      std::uint64_t at = 0;
      for (std::uint64_t from = s.RawFrom; from < s.RawTo;) {
        std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, s.RawTo - from)));
        const std::size_t got = file.ReadAt(from, chunk.data(), chunk.size());
        if (got == 0) break;
        out.WriteAt(at, chunk.data(), got);
        at += got;
        from += got;
      }
      for (std::size_t i = 0; i < s.Blocks.size(); ++i) {
        if (file.ReadAt(BlockOffset(s.Blocks[i]), data.data(), kBlockDataSize) != kBlockDataSize) {
          throw CutShortError(path, "block " + std::to_string(s.Blocks[i]) + " is cut short");
        }
        std::size_t count = kBlockDataSize;
        // As `karbex cat` gives a document: without the zeros after its end in the last block.
        if (i + 1 == s.Blocks.size()) {
          while (count > 0 && data[count - 1] == 0) --count;
        }
        out.WriteAt(at, data.data(), count);
        at += count;
      }
      out.Sync();
    } catch (const platform::TIoError& e) {
      throw WriteFailedError(s.Path, e);
    }
  }
  if (platform::SyncDirectory(folder) != platform::kErrNone ||
      (created && platform::SyncDirectory(FolderOf(folder)) != platform::kErrNone)) {
    throw EKarbexError(TErrorKind::Io, WriteFailedMessage(folder, "the folder cannot be synced"));
  }
}

void WriteNext(TFile& file, std::uint32_t block, std::uint16_t next) {
  std::uint8_t bytes[2];
  PutU16(bytes, next);
  file.WriteAt(BlockOffset(block) + kBlockDataSize, bytes, 2);
}

// A file that reaches no document made new, once what lay in its blocks is saved.
void ApplyMakeNew(TFile& file, const std::string& path, TRepairPlan& plan) {
  WriteSalvage(file, path, plan);
  auto bytes = std::make_unique<std::array<std::uint8_t, kNewFileSize>>();
  NewFileBytes(NewHeader(plan.NewBase), *bytes);
  try {
    file.WriteAt(0, bytes->data(), bytes->size());
    if (file.Size() > kNewFileSize) file.Truncate(kNewFileSize);
    file.Sync();
  } catch (const platform::TIoError& e) {
    throw WriteFailedError(path, e);
  }
}

void Apply(TFile& file, const std::string& path, TRepairPlan& plan) {
  if (plan.MakeNew) {
    ApplyMakeNew(file, path, plan);
    return;
  }
  // Whatever leaves the file is on disk elsewhere before the file changes.
  WriteSalvage(file, path, plan);
  try {
    // 0. Cuts that change no chain's reading (see Plan).
    bool early = false;
    for (const auto& cut : plan.Cuts) {
      if (cut.Shared) continue;
      WriteNext(file, cut.Block, 0);
      early = true;
    }
    if (early) file.Sync();

    // 1. The copies, into blocks free now; the area they need; the bitmap marks them.
    if (plan.Length > plan.LengthBefore) file.Truncate(plan.Length);
    std::vector<std::uint8_t> block(kBlockSize);
    for (const auto& clone : plan.Clones) {
      for (std::size_t i = 0; i < clone.Sources.size(); ++i) {
        if (file.ReadAt(BlockOffset(clone.Sources[i]), block.data(), kBlockDataSize) != kBlockDataSize) {
          throw CutShortError(path, "block " + std::to_string(clone.Sources[i]) + " is cut short");
        }
        PutU16(block.data() + kBlockDataSize, i + 1 < clone.Targets.size() ? clone.Targets[i + 1] : 0);
        file.WriteAt(BlockOffset(clone.Targets[i]), block.data(), kBlockSize);
      }
    }
    if (plan.HeaderChanges) {
      std::uint8_t bytes[sizeof(TKarbexHeader)];
      file.ReadAt(kHeaderOffset, bytes, sizeof bytes);
      TKarbexHeader header = DecodeHeader(bytes);
      header.ExtentCount = plan.ExtentCount;
      const auto encoded = EncodeHeader(header);
      file.WriteAt(kHeaderOffset, encoded.data(), encoded.size());
    }
    if (!plan.Clones.empty()) {
      TBitmap bitmap;
      bitmap.Load(file, path);
      for (const auto& clone : plan.Clones) {
        for (std::uint16_t target : clone.Targets) bitmap.Set(target);
      }
      bitmap.Flush(file);
    }
    file.Sync();

    // 2. One pointer per chain to its copies; entries with nothing behind them cleared.
    const bool switches = !plan.Clones.empty() || !plan.ClearSlots.empty();
    for (const auto& clone : plan.Clones) {
      if (clone.From < 0) {
        std::uint8_t bytes[2];
        PutU16(bytes, clone.Targets.front());
        file.WriteAt(SlotOffset(clone.Slot), bytes, 2);
      } else {
        WriteNext(file, static_cast<std::uint32_t>(clone.From), clone.Targets.front());
      }
    }
    const std::uint8_t zero[2] = {0, 0};
    for (std::uint32_t slot : plan.ClearSlots) file.WriteAt(SlotOffset(slot), zero, 2);
    if (switches) file.Sync();

    // 3. The cuts: every other chain that passed the cut block reads its copies by now.
    bool late = false;
    for (const auto& cut : plan.Cuts) {
      if (!cut.Shared) continue;
      WriteNext(file, cut.Block, 0);
      late = true;
    }
    if (late) file.Sync();

    // 4. The bitmap from the chains as they now are (leaked blocks freed); a surplus cut.
    if (plan.BitmapChanges) file.WriteAt(kBitmapOffset, plan.Bitmap.data(), plan.Bitmap.size());
    if (plan.Length < plan.LengthBefore) file.Truncate(plan.Length);
    file.Sync();
  } catch (const platform::TIoError& e) {
    throw WriteFailedError(path, e);
  }
}

}  // namespace

TRepairPlan RepairDataFile(const std::string& path, bool apply, std::uint32_t newBase) {
  TFile file;
  // As a store opens it: no other writer meanwhile, readers admitted.
  const int err = OpenWaiting(path, platform::TAccess::ReadWrite, platform::TShare::Read,
                              platform::TDisposition::OpenExisting, file, kDefaultWriterWait);
  if (err != platform::kErrNone) throw CannotOpenError(path, err);
  // Plan and changes under one hold of the content lock: readers wait for the whole.
  TContentGuard lock(file, path);
  TRepairPlan plan = Plan(file, path, newBase);
  if (apply && plan.Needed()) Apply(file, path, plan);
  return plan;
}

}  // namespace container
