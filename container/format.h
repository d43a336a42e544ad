#pragma once
// The data file's structure in one place: the layout's constants, the header, directory
// slots, block next fields and the allocation bitmap, encoded and decoded here only. The
// store, the reader, the checker and the repair all use these.
//
// Layout: a directory of 20480 two-byte entries at 0, the allocation bitmap (65536 bits)
// at 0xA000, the block area at 0xC000 with the 12-byte header in block 0. All integers
// are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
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
// The header is the 12 bytes on disk in every build, the 32-bit Windows one included.
static_assert(sizeof(TKarbexHeader) == 12);
static_assert(offsetof(TKarbexHeader, Magic) == 0);
static_assert(offsetof(TKarbexHeader, BaseNumber) == 6);
static_assert(offsetof(TKarbexHeader, ExtentCount) == 10);

// What kind of failure an EKarbexError is: callers decide on the kind, never on the text.
enum class TErrorKind {
  Damaged,       // the file's structure cannot be trusted: header, length, bitmap, a chain
  InvalidType,   // not a data file (no magic where the header belongs)
  Full,          // no free block, or no extent left to grow by
  OutOfRange,    // the document number lies outside the file's range
  NotFound,      // the document is not stored
  TooLarge,      // a source larger than the format can hold
  CannotOpen,    // the file (data file or source) cannot be opened
  CannotCreate,  // a file or folder cannot be created
  Io,            // a read, write, sync or lock that failed
};

// A failure of the container layer. what() is the whole message as users see it; Kind()
// says what failed, and an error the operating system reported keeps its number (Code(),
// a platform kErr* number) and its own words (Reason(), e.g. "Is a directory"); both are
// empty (0) when the failure is the file's, not the system's.
class EKarbexError : public std::runtime_error {
public:
  EKarbexError(TErrorKind kind, const std::string& message, std::string reason = {}, int code = 0)
      : std::runtime_error(message), FKind(kind), FReason(std::move(reason)), FCode(code) {}
  TErrorKind Kind() const noexcept { return FKind; }
  const std::string& Reason() const noexcept { return FReason; }
  int Code() const noexcept { return FCode; }

private:
  TErrorKind FKind;
  std::string FReason;
  int FCode;
};

inline constexpr char kMagic[6] = {'K', 'A', 'R', 'B', 'E', 'X'};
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
// The regions follow each other as the layout above says.
static_assert(kDirOffset + 2 * kDirEntryCount == kBitmapOffset);
static_assert(kBitmapOffset + kBitmapSize == kBlockAreaOffset && kBitmapSize * 8 == kBitCount);
static_assert(kBlocksPerExtent * kBlockSize == kExtentSize && kBlockAreaOffset + kExtentSize == kNewFileSize);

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
// Blocks a document of size bytes takes: a whole multiple of 4094 (0 too) takes one more.
constexpr std::uint64_t BlocksFor(std::uint64_t size) { return size / kBlockDataSize + 1; }

// The slot of a document number, in unsigned 32-bit arithmetic; valid up to kMaxSlot.
constexpr std::uint32_t SlotOf(std::uint32_t docNumber, std::uint32_t baseNumber) { return docNumber - baseNumber; }
constexpr bool SlotValid(std::uint32_t slot) { return slot <= kMaxSlot; }
constexpr std::uint64_t SlotOffset(std::uint32_t slot) { return kDirOffset + 2ull * slot; }

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

using THeaderBytes = std::array<std::uint8_t, sizeof(TKarbexHeader)>;
// The header's 12 bytes, little-endian whatever the host, and back.
THeaderBytes EncodeHeader(const TKarbexHeader& header);
TKarbexHeader DecodeHeader(const std::uint8_t* bytes);
// The same as DecodeHeader (its older name).
inline TKarbexHeader DecodeHeaderBytes(const std::uint8_t* bytes) { return DecodeHeader(bytes); }
TKarbexHeader NewHeader(std::uint32_t baseNumber);
bool MagicValid(const TKarbexHeader& header);

// What a file's header makes of it.
enum class THeaderKind {
  Valid,              // the whole header is there, with the magic: a data file
  ReachesNoDocument,  // a creation that never finished (see ReadHeaderKind)
  NotADataFile,       // anything else
};
// Reads the header of the file open in file into header and says what the file is. The
// one rule for a file that holds no document: its header's 12 bytes and its whole
// directory are zero, as far as the file holds them (an empty file, a creation that never
// finished, or one whose first 64 KiB were lost while later blocks survived). No entry
// reaches a block, so the next store and a repair make it new. The directory is read only
// for a header that is zero. Raises EKarbexError naming path when the file cannot be read.
THeaderKind ReadHeaderKind(const platform::TFile& file, const std::string& path, TKarbexHeader& header);
// Whether the got bytes read where the header lies make a valid one (ReadHeaderKind's
// Valid); header takes them. For a caller that has read them by other means.
bool HeaderBytesValid(const std::uint8_t* bytes, std::size_t got, TKarbexHeader& header);
// A new data file's 65536 bytes for header.
std::array<std::uint8_t, kNewFileSize>& NewFileBytes(const TKarbexHeader& header,
                                                     std::array<std::uint8_t, kNewFileSize>& out);

// The allocation bitmap as it lies in the file: bit of block n under mask 0x80 >> (n % 8)
// of byte n / 8. Remembers the range of bytes changed since it was loaded, so that the
// changes reach the file in one write.
class TBitmap {
public:
  // Loads the whole bitmap; EKarbexError naming fileName when it cannot be read whole.
  void Load(const platform::TFile& file, const std::string& fileName);
  // Writes the bytes changed since Load or the last Flush, in one write.
  void Flush(platform::TFile& file);
  // True when changes wait for Flush.
  bool Dirty() const noexcept { return FDirtyLow < FDirtyHigh; }
  bool Test(std::uint32_t block) const { return (FBytes[block >> 3] & Mask(block)) != 0; }
  void Set(std::uint32_t block);
  void Clear(std::uint32_t block);
  // The lowest block at or after from whose bit is clear; kBitCount when none.
  std::uint32_t FirstClear(std::uint32_t from = 0) const;
  // The lowest set bit at or after from; kBitCount when none.
  std::uint32_t FirstSet(std::uint32_t from) const;
  const std::array<std::uint8_t, kBitmapSize>& Bytes() const noexcept { return FBytes; }
  // A bitmap with the bits of blocks set and every other bit clear (none waits for Flush).
  static TBitmap Of(const std::vector<std::uint32_t>& blocks);
  // The blocks whose bit is set here and clear in other, lowest first.
  std::vector<std::uint32_t> SetWhereClearIn(const TBitmap& other) const;

private:
  static std::uint8_t Mask(std::uint32_t block) { return static_cast<std::uint8_t>(0x80u >> (block & 7)); }
  void Touch(std::uint32_t byteIndex);
  std::array<std::uint8_t, kBitmapSize> FBytes{};
  std::uint32_t FDirtyLow = kBitmapSize;
  std::uint32_t FDirtyHigh = 0;
};

// Error texts for faults the file format leaves open; each names the file.
std::string CannotOpenMessage(const std::string& path);
std::string ReadFailedMessage(const std::string& path, const std::string& why);
std::string WriteFailedMessage(const std::string& path, const std::string& why);

// The errors of those texts. A failed read or write of the system keeps its reason; a
// failed open or create keeps the number the open returned and the system's words for it.
EKarbexError CannotOpenError(const std::string& path, int code);
EKarbexError CannotCreateError(const std::string& message, int code);
EKarbexError ReadFailedError(const std::string& path, const platform::TIoError& error);
EKarbexError WriteFailedError(const std::string& path, const platform::TIoError& error);
// The content lock refused (code: what LockContent returned).
EKarbexError LockFailedError(const std::string& message, int code);
// A file shorter than its structure says ("the directory is cut short").
EKarbexError CutShortError(const std::string& path, const std::string& what);

}  // namespace container
