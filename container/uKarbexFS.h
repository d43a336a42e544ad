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
// Thread safety: an object is used by one thread. Objects on the same file coordinate
// only through the sharing modes of their opens; one data file must not have two
// stores or removals running at once (callers keep them apart).

#include <cstdint>
#include <stdexcept>
#include <string>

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
  std::string FFileName;
  TKarbexHeader FHeader{};
};

}  // namespace container
