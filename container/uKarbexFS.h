#pragma once
// TKarbexFS: one container data file. Many documents packed as chains of 4096-byte
// blocks under a directory of 20480 two-byte slots and a 65536-bit allocation bitmap;
// the block area grows in extents of four blocks.
//
// Contract: the object keeps only the path and a copy of the header. Every public
// operation opens the data file by path with the sharing mode of the file format's
// rules and closes it before it returns. Failures raise EKarbexError with the message
// the system has always shown.
//
// Beyond the system's own messages:
//  - a removal (also the one inside a store) whose chain repeats a block, leads past the
//    block area, meets a block that cannot be read, or shares a block with another
//    document's chain frees nothing: it clears the document's directory entry and raises
//    "Damaged block chain of document N in PATH (...)". The blocks stay in use (karbex
//    check lists them), so no other document's block is ever handed out again;
//  - a failed or short read or write raises "Cannot read file PATH: ..." or "Cannot
//    write file PATH: ...", naming the file, and a store undoes its work as for any
//    failure; a data file shorter than its header says is refused before any block is
//    taken, and so is a source of 2 GiB or more.
// A store reads the bitmap once and writes each run of consecutive blocks in one write,
// the chain before the bitmap and the header (the chain's write lengthens a growing
// file); the bytes it leaves are those of the step-by-step algorithm.
//
// Thread safety: an object is used by one thread. Objects on the same file coordinate
// only through the sharing modes of their opens; one data file must not have two
// stores or removals running at once (callers keep them apart).

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"

namespace container {

#pragma pack(push, 1)
struct TKarbexHeader {
  char Magic[6];
  std::uint32_t BaseNumber;
  std::uint16_t ExtentCount;
};
#pragma pack(pop)
static_assert(sizeof(TKarbexHeader) == 12);

class EKarbexError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kDirOffset = 0x0000;
inline constexpr std::uint32_t kBitmapOffset = 0xA000;
inline constexpr std::uint32_t kBitmapSize = 0x2000;
inline constexpr std::uint32_t kBlockAreaOffset = 0xC000;
inline constexpr std::uint32_t kHeaderOffset = 0xC000;
inline constexpr std::uint32_t kBlockSize = 4096;
inline constexpr std::uint32_t kBlockDataSize = 4094;
inline constexpr std::uint32_t kExtentSize = 0x4000;
inline constexpr std::uint32_t kBlocksPerExtent = 4;
inline constexpr std::uint16_t kMaxExtentCount = 16383;
inline constexpr std::uint32_t kMaxSlot = 20478;
inline constexpr std::uint32_t kNewFileSize = 65536;
inline constexpr std::uint32_t kDirEntryCount = 20480;
inline constexpr std::uint32_t kBitCount = 65536;
// Sources of this size or more are refused: the format's sizes are 32-bit.
inline constexpr std::uint64_t kMaxSourceSize = std::uint64_t{1} << 31;

// The file length that a header's ExtentCount stands for.
constexpr std::uint64_t DataFileLength(std::uint32_t extentCount) {
  return kBlockAreaOffset + std::uint64_t{kExtentSize} * extentCount;
}
// Blocks 0 .. BlockLimit - 1 lie in the block area.
constexpr std::uint32_t BlockLimit(std::uint32_t extentCount) {
  return extentCount >= kBitCount / kBlocksPerExtent ? kBitCount : extentCount * kBlocksPerExtent;
}
constexpr std::uint64_t BlockOffset(std::uint32_t block) {
  return kBlockAreaOffset + std::uint64_t{kBlockSize} * block;
}

// The allocation bitmap as it lies in the file: bit of block n under mask 0x80 >> (n % 8)
// of byte n / 8. Remembers the range of bytes changed since it was loaded, so that the
// changes reach the file in one write. It may hold only its first bytes (those an
// operation needs); bits are tested and changed only there.
class TBitmap {
public:
  // Loads the first bytes bytes of the bitmap (all of it by default).
  void Load(const platform::TFile& file, const std::string& fileName, std::uint32_t bytes = kBitmapSize);
  // Loads the bytes that Load left out.
  void LoadRest(const platform::TFile& file, const std::string& fileName);
  bool Complete() const noexcept { return FLoaded == kBitmapSize; }
  // Writes the bytes changed since Load or the last Flush, in one write.
  void Flush(platform::TFile& file);
  bool Test(std::uint32_t block) const { return (FBytes[block >> 3] & Mask(block)) != 0; }
  void Set(std::uint32_t block);
  void Clear(std::uint32_t block);
  // The lowest block at or after from whose bit is clear among the bytes loaded;
  // kBitCount when none.
  std::uint32_t FirstClear(std::uint32_t from = 0) const;
  const std::array<std::uint8_t, kBitmapSize>& Bytes() const noexcept { return FBytes; }

private:
  static std::uint8_t Mask(std::uint32_t block) { return static_cast<std::uint8_t>(0x80u >> (block & 7)); }
  void Touch(std::uint32_t byteIndex);
  std::array<std::uint8_t, kBitmapSize> FBytes{};
  std::uint32_t FLoaded = 0;
  std::uint32_t FDirtyLow = kBitmapSize;
  std::uint32_t FDirtyHigh = 0;
};

class TKarbexFS {
public:
  // Opens the data file at FileName, or creates it with BaseNumber when no file of
  // that name exists. For an existing file the stored base number governs.
  TKarbexFS(const std::string& FileName, std::uint32_t BaseNumber);

  // Stores the bytes of SourcePath under DocNumber, replacing a stored copy.
  void StoreFile(std::uint32_t DocNumber, const std::string& SourcePath);
  // Removes the document stored under DocNumber; an empty slot is no error.
  void RemoveFile(std::uint32_t DocNumber);

  const std::string& FileName() const noexcept { return FFileName; }
  const TKarbexHeader& Header() const noexcept { return FHeader; }

private:
  // The data file opened as RemoveFile opens it: read and write, others may only read.
  platform::TFile OpenForRemoval() const;
  // RemoveFile's work on the data file opened by OpenForRemoval.
  void RemoveFrom(platform::TFile& file, std::uint32_t DocNumber);
  // Opens the data file for reading, fills FHeader and checks Magic. False when no file
  // of that name exists (a directory does not count), and nothing is read.
  bool ReadHeader();
  // Creates (replacing) the data file with the new-file bytes for FHeader.
  void CreateDataFile();
  // Grows the block area by one extent ("Cann't Get More Extent !" at 16383). The new
  // extents and the header reach the file in WriteGrowth, once per store.
  void AddExtent(platform::TFile& file);
  // Takes the extents added since the area held fromExtents to the file (zero bytes
  // appended), and the header. length: the file's length before the store; written:
  // the end of the furthest write since (0: none).
  void WriteGrowth(platform::TFile& file, std::uint64_t fromExtents, std::uint64_t length, std::uint64_t written);
  // The lowest-numbered block whose bit is clear, or 0 when none is.
  std::uint16_t FindFreeBlock(const platform::TFile& file, TBitmap& bitmap, std::uint32_t from) const;
  // The bitmap is loaded once per operation; Flush takes the changes to the file.
  void MarkBlockUsed(TBitmap& bitmap, std::uint16_t block);
  void MarkBlockFree(TBitmap& bitmap, std::uint16_t block);
  void WriteDirEntry(platform::TFile& file, std::uint32_t DocNumber, std::uint16_t block);
  void ClearDirEntry(platform::TFile& file, std::uint32_t DocNumber);

  bool SlotValid(std::uint32_t DocNumber) const { return DocNumber - FHeader.BaseNumber <= kMaxSlot; }
  std::uint64_t SlotOffset(std::uint32_t DocNumber) const {
    return kDirOffset + 2ull * (DocNumber - FHeader.BaseNumber);
  }
  // True when no other slot's chain reaches a block flagged in chain.
  bool ChainStandsAlone(const platform::TFile& file, std::uint32_t DocNumber, std::uint32_t blockLimit,
                        const std::vector<bool>& chain) const;
  // Writes the chain's blocks from the source, one write per run of consecutive blocks,
  // and zero bytes after the last block up to newLength when they lie past the old
  // length and less than an extent away. Returns the end of the furthest write.
  std::uint64_t WriteChain(platform::TFile& file, const platform::TFile& source, const std::string& SourcePath,
                           std::uint64_t size, const std::vector<std::uint16_t>& blocks, std::uint64_t length,
                           std::uint64_t newLength);

  std::string FFileName;
  TKarbexHeader FHeader{};
};

// The header from its 12 bytes as they lie in the file.
TKarbexHeader DecodeHeaderBytes(const std::uint8_t* bytes);

// Error texts for faults the file format leaves open; each names the file.
std::string CannotOpenMessage(const std::string& path);
std::string ReadFailedMessage(const std::string& path, const std::string& why);
std::string WriteFailedMessage(const std::string& path, const std::string& why);

}  // namespace container
