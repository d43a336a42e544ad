#pragma once
// Repairing a data file without destroying a document that can still be read: every
// directory entry reads after the repair exactly the bytes it read before (its chain
// followed until a next field of 0, a repeat, a block past the area, or a block that
// cannot be read).
//
//  - Blocks claimed by two or more chains are cloned, as a file-system checker does with
//    multiply-claimed blocks: one chain keeps the blocks, each other chain gets its own
//    copies in free blocks (the file grows by whole extents when it must). Every document
//    whose chain shared blocks is named as suspect.
//  - A chain that loops, leads past the area or into a block that cannot be read is cut
//    after its last good block (its next field set to 0), so it reads what it read before.
//  - An entry is cleared only when not one block of its chain can be read, and the unused
//    last entry (slot 20479) is always cleared.
//  - The bitmap is rebuilt from the chains, and the header's count and the file's length
//    are made to agree with the blocks in use.
//  - A file whose header and directory are all zero reaches no document: it is made new
//    (what lay in its blocks is saved to <datafile>.salvage/blocks.bin first).
//
// Before a chain is cut or an entry cleared, the bytes it still yields are written to
// <datafile>.salvage/<docnumber>.htm (never over an existing file: <docnumber>.1.htm, ...),
// synced with its folder before the data file changes.
//
// Write order (copy-on-write, so that a crash leaves each document reading its old bytes
// or the same bytes from its copies): the cuts that change no chain's reading (a chain
// that leads out of the area, a loop that one chain alone passes), synced before a
// lengthening could make a block past the end readable; the copies into
// blocks free now (never one where a chain stops), the file lengthened,
// the header and the bitmap with the copies marked, synced; then one pointer per chain
// switched to its copies (the predecessor's next field, which no other chain passes, or
// the directory entry) and entries cleared, synced; then the cuts, synced; then the
// bitmap rebuilt from the chains and a surplus cut off, synced.
//
// The plan is made and applied under the same exclusion as a store (no other writer,
// readers wait until it is done).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "container/format.h"

namespace container {

// A chain that gets copies of its blocks from Sources on.
struct TRepairClone {
  std::uint32_t Slot = 0;
  std::int32_t From = -1;              // the block whose next field leads to the copies; -1: the entry
  std::vector<std::uint16_t> Sources;  // the chain's blocks from the first copied one, in order
  std::vector<std::uint16_t> Targets;  // the free blocks that take their copies, in the same order
};

// Bytes written to the salvage folder before they leave the data file: a chain's before
// it is cut or its entry cleared, or (RawTo > RawFrom) the file's bytes past the header's
// block before a file that reaches no document is made new.
struct TRepairSalvage {
  std::uint32_t Slot = 0;
  std::uint64_t DocNumber = 0;
  std::string Path;
  std::vector<std::uint16_t> Blocks;  // the chain's readable blocks, in order
  std::uint64_t RawFrom = 0;
  std::uint64_t RawTo = 0;
};

// A chain cut after Block. Shared: a loop's block that other chains pass too, so the cut
// waits until they read their copies; any other cut changes no chain's reading and comes
// before anything else.
struct TRepairCut {
  std::uint32_t Slot = 0;
  std::uint16_t Block = 0;
  bool Shared = false;
};

struct TRepairPlan {
  std::vector<std::string> Actions;  // one line per change or finding, in the order they are made
  bool Empty = false;                // the file reaches no document
  bool MakeNew = false;              // ... and a repair makes it new, with base number NewBase
  std::uint32_t NewBase = 0;
  // What the file becomes.
  std::uint16_t ExtentCount = 0;
  std::uint64_t Length = 0;
  std::uint64_t LengthBefore = 0;
  bool HeaderChanges = false;
  std::string SalvageFolder;
  std::vector<TRepairSalvage> Salvage;
  std::vector<TRepairClone> Clones;
  std::vector<TRepairCut> Cuts;           // blocks whose next field becomes 0
  std::vector<std::uint32_t> ClearSlots;  // entries that become 0
  std::array<std::uint8_t, kBitmapSize> Bitmap{};
  bool BitmapChanges = false;

  bool Needed() const { return !Actions.empty() && (!Empty || MakeNew); }
};

// Examines the data file at path and, when apply, makes the changes. newBase: the base
// number for a file that reaches no document and is made new; 0 takes the one the range
// table gives the file's name (with none there, such a file is left for the next store).
// Raises EKarbexError for a file that is not a data file or cannot be read or written.
TRepairPlan RepairDataFile(const std::string& path, bool apply, std::uint32_t newBase = 0);

}  // namespace container
