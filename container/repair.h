#pragma once
// Repairing a data file: the bitmap rebuilt from the chains, the header's count and the
// file's length made to agree, and every directory entry that no sound chain stands
// behind cleared. A block claimed by two chains stays with the lower-numbered document;
// the other document's entry is cleared and reported. Documents whose chains are whole
// keep every byte.
//
// The plan is made and applied under the same exclusion as a store (no other writer,
// readers wait), in the write order of a store: the file is lengthened first, then the
// header, the directory entries, the bitmap, and a surplus is cut last; then synced.

#include <cstdint>
#include <string>
#include <vector>

#include "container/format.h"

namespace container {

struct TRepairPlan {
  std::vector<std::string> Actions;  // one line per change, in the order they are made
  bool Empty = false;                // an empty data file: the next store makes it new
  // What the file becomes.
  std::uint16_t ExtentCount = 0;
  std::uint64_t Length = 0;
  std::vector<std::uint32_t> ClearSlots;
  std::array<std::uint8_t, kBitmapSize> Bitmap{};
  bool HeaderChanges = false;
  bool BitmapChanges = false;
  std::uint64_t LengthBefore = 0;

  bool Needed() const { return !Actions.empty() && !Empty; }
};

// Examines the data file at path and, when apply, makes the changes. Raises EKarbexError
// for a file that is not a data file or cannot be read or written.
TRepairPlan RepairDataFile(const std::string& path, bool apply);

}  // namespace container
