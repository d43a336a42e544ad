/*
 * Encodes and decodes the data file's fixed parts, the header and the allocation bitmap, and
 * builds the errors that name the file. ReadHeaderKind passes the header bytes through
 * HeaderBytesValid and turns to the directory when they are zero; NewFileBytes goes the other way
 * and lays out a fresh file through EncodeHeader. TBitmap works on a copy in memory: Load fills
 * it, Set and Clear change bits and widen one dirty range through Touch, and Flush writes that
 * range back. A new Load drops changes still waiting for Flush.
 */
#include "container/format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace container {

THeaderBytes EncodeHeader(const TKarbexHeader& header) {
  THeaderBytes bytes{};
  std::memcpy(bytes.data(), header.Magic, 6);
  // Shifting puts the low byte first on any host: 10000001 (0x989681) becomes 81 96 98 00.
  for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<std::uint8_t>(header.BaseNumber >> (8 * i));
  PutU16(bytes.data() + 10, header.ExtentCount);
  return bytes;
}

TKarbexHeader DecodeHeader(const std::uint8_t* bytes) {
  TKarbexHeader header{};
  std::memcpy(header.Magic, bytes, 6);
  header.BaseNumber = 0;
  // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a top byte of 0x80
  // or more shifted by 24 would reach the sign bit.
  for (int i = 0; i < 4; ++i) header.BaseNumber |= std::uint32_t{bytes[6 + i]} << (8 * i);
  header.ExtentCount = GetU16(bytes + 10);
  return header;
}

TKarbexHeader NewHeader(std::uint32_t baseNumber) {
  TKarbexHeader header{};
  std::memcpy(header.Magic, kMagic, sizeof kMagic);
  header.BaseNumber = baseNumber;
  // One extent agrees with the size NewFileBytes gives: 0xC000 + 1 * 0x4000 = 65536 bytes.
  header.ExtentCount = 1;
  return header;
}

bool MagicValid(const TKarbexHeader& header) { return std::memcmp(header.Magic, kMagic, sizeof kMagic) == 0; }

namespace {

bool AllZero(const std::uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Decodes before it looks at got, so bytes must point to 12 readable bytes even after a short
// read, and header is overwritten even when the answer is false.
bool HeaderBytesValid(const std::uint8_t* bytes, std::size_t got, TKarbexHeader& header) {
  header = DecodeHeader(bytes);
  return got == sizeof(TKarbexHeader) && MagicValid(header);
}

THeaderKind ReadHeaderKind(const platform::TFile& file, const std::string& path, TKarbexHeader& header) {
  std::uint8_t bytes[sizeof(TKarbexHeader)] = {};
  try {
    const std::size_t got = file.ReadAt(kHeaderOffset, bytes, sizeof bytes);
    if (HeaderBytesValid(bytes, got, header)) return THeaderKind::Valid;
    // A short read is judged on the bytes it returned. With got 0 the range is empty and counts as
    // all zero, so an empty file goes on to the directory check.
    if (!AllZero(bytes, got)) return THeaderKind::NotADataFile;
    std::vector<std::uint8_t> dir(kDirEntryCount * 2);
    const std::size_t dirGot = file.ReadAt(kDirOffset, dir.data(), dir.size());
    // One nonzero directory byte is enough for NotADataFile: a zero header over a directory that
    // still points at blocks must not pass for an unfinished creation.
    return AllZero(dir.data(), dirGot) ? THeaderKind::ReachesNoDocument : THeaderKind::NotADataFile;
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(path, e);
  }
}

// Fills the caller's buffer and returns a reference to it, so the result lives no longer than out.
std::array<std::uint8_t, kNewFileSize>& NewFileBytes(const TKarbexHeader& header,
                                                     std::array<std::uint8_t, kNewFileSize>& out) {
  out.fill(0);
  out[kBitmapOffset] = 0x80;  // block 0, the header's, is in use
  const auto bytes = EncodeHeader(header);
  std::memcpy(out.data() + kHeaderOffset, bytes.data(), bytes.size());
  return out;
}

std::string CannotOpenMessage(const std::string& path) { return "Cannot open file " + path; }

std::string ReadFailedMessage(const std::string& path, const std::string& why) {
  return "Cannot read file " + path + ": " + why;
}

std::string WriteFailedMessage(const std::string& path, const std::string& why) {
  return "Cannot write file " + path + ": " + why;
}

// The system's words go to Reason() and stay out of what(); ReadFailedError and WriteFailedError
// put the platform error's text into what() as well.
EKarbexError CannotOpenError(const std::string& path, int code) {
  return EKarbexError(TErrorKind::CannotOpen, CannotOpenMessage(path), platform::SystemErrorMessage(code), code);
}

EKarbexError CannotCreateError(const std::string& message, int code) {
  return EKarbexError(TErrorKind::CannotCreate, message, platform::SystemErrorMessage(code), code);
}

EKarbexError ReadFailedError(const std::string& path, const platform::TIoError& error) {
  return EKarbexError(TErrorKind::Io, ReadFailedMessage(path, error.what()), error.Reason(), error.Code());
}

EKarbexError WriteFailedError(const std::string& path, const platform::TIoError& error) {
  return EKarbexError(TErrorKind::Io, WriteFailedMessage(path, error.what()), error.Reason(), error.Code());
}

EKarbexError LockFailedError(const std::string& message, int code) {
  return EKarbexError(TErrorKind::Io, message, platform::SystemErrorMessage(code), code);
}

// The read itself succeeded, so the kind is Damaged instead of Io, with an empty Reason() and
// Code() 0.
EKarbexError CutShortError(const std::string& path, const std::string& what) {
  return EKarbexError(TErrorKind::Damaged, ReadFailedMessage(path, what));
}

void TBitmap::Load(const platform::TFile& file, const std::string& fileName) {
  // Low above high is the clean state that Dirty() tests for, and the start from which Touch's min
  // and max work.
  FDirtyLow = kBitmapSize;
  FDirtyHigh = 0;
  std::size_t got = 0;
  try {
    got = file.ReadAt(kBitmapOffset, FBytes.data(), kBitmapSize);
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(fileName, e);
  }
  if (got != kBitmapSize) throw CutShortError(fileName, "the allocation bitmap is cut short");
}

void TBitmap::Flush(platform::TFile& file) {
  if (!Dirty()) return;
  file.WriteAt(kBitmapOffset + FDirtyLow, FBytes.data() + FDirtyLow, FDirtyHigh - FDirtyLow);
  // Reset after the write: if WriteAt throws, the range stays dirty and a later Flush writes it
  // again.
  FDirtyLow = kBitmapSize;
  FDirtyHigh = 0;
}

// Keeps one half-open range of bytes. Touching bytes 5 and 900 gives [5, 901), so Flush also
// rewrites the unchanged bytes between them with the values held in memory.
void TBitmap::Touch(std::uint32_t byteIndex) {
  FDirtyLow = std::min(FDirtyLow, byteIndex);
  FDirtyHigh = std::max(FDirtyHigh, byteIndex + 1);
}

void TBitmap::Set(std::uint32_t block) {
  Touch(block >> 3);
  FBytes[block >> 3] |= Mask(block);
}

void TBitmap::Clear(std::uint32_t block) {
  Touch(block >> 3);
  FBytes[block >> 3] &= static_cast<std::uint8_t>(~Mask(block));
}

// Sets the bits without Touch, which is why the result is not dirty. Duplicates do no harm; each
// block must be below kBitCount, since it indexes FBytes directly.
TBitmap TBitmap::Of(const std::vector<std::uint32_t>& blocks) {
  TBitmap bitmap;
  for (std::uint32_t block : blocks) bitmap.FBytes[block >> 3] |= Mask(block);
  return bitmap;
}

std::vector<std::uint32_t> TBitmap::SetWhereClearIn(const TBitmap& other) const {
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t i = 0; i < kBitmapSize; ++i) {
    // Bits set here and clear in other: 0xC1 against 0x80 leaves 0x41, which yields blocks i * 8 +
    // 1 and i * 8 + 7.
    auto bits = static_cast<std::uint8_t>(FBytes[i] & ~other.FBytes[i]);
    while (bits != 0) {
      const auto bit = static_cast<std::uint32_t>(std::countl_zero(bits));  // 0x80 is the byte's lowest block
      blocks.push_back(i * 8 + bit);
      bits = static_cast<std::uint8_t>(bits & ~(0x80u >> bit));
    }
  }
  return blocks;
}

namespace {

// The index of the first byte at or after i (i < end) for which want(byte) holds, eight
// bytes at a time where it can; end when none does.
template <typename Want>
std::uint32_t FindByte(const std::uint8_t* bytes, std::uint32_t i, std::uint32_t end, std::uint64_t skipWord,
                       Want want) {
  while (i < end && (i & 7) != 0) {
    if (want(bytes[i])) return i;
    ++i;
  }
  // skipWord must be eight bytes that want refuses. A word that differs from it ends this loop,
  // and the byte loop below finds the match inside it or checks a tail shorter than eight bytes.
  while (i + 8 <= end) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (word != skipWord) break;
    i += 8;
  }
  while (i < end) {
    if (want(bytes[i])) return i;
    ++i;
  }
  return end;
}

}  // namespace

std::uint32_t TBitmap::FirstClear(std::uint32_t from) const {
  if (from >= kBitCount) return kBitCount;
  // For from = 10, i is 1 and the mask 0x3F drops blocks 8 and 9. If that byte is 0xE0, the free
  // bits are 0x1F, three leading zeros, so the answer is 1 * 8 + 3 = 11.
  std::uint32_t i = from >> 3;
  // Clear bits at or after from in the first byte; 0x80 is the byte's lowest block.
  auto freeBits = static_cast<std::uint8_t>(~FBytes[i] & (0xFFu >> (from & 7)));
  if (freeBits == 0) {
    // From the last byte, i + 1 equals kBitmapSize; FindByte then reads nothing and returns the
    // end.
    i = FindByte(FBytes.data(), i + 1, kBitmapSize, ~std::uint64_t{0}, [](std::uint8_t b) { return b != 0xFF; });
    if (i == kBitmapSize) return kBitCount;
    freeBits = static_cast<std::uint8_t>(~FBytes[i]);
  }
  return i * 8 + static_cast<std::uint32_t>(std::countl_zero(freeBits));
}

std::uint32_t TBitmap::FirstSet(std::uint32_t from) const {
  if (from >= kBitCount) return kBitCount;
  std::uint32_t i = from >> 3;
  // The same masking as in FirstClear, on the bits as stored: blocks of this byte below from must
  // not be found.
  auto bits = static_cast<std::uint8_t>(FBytes[i] & (0xFFu >> (from & 7)));
  if (bits == 0) {
    i = FindByte(FBytes.data(), i + 1, kBitmapSize, 0, [](std::uint8_t b) { return b != 0; });
    if (i == kBitmapSize) return kBitCount;
    bits = FBytes[i];
  }
  return i * 8 + static_cast<std::uint32_t>(std::countl_zero(bits));
}

}  // namespace container
