#include "container/uKarbexFS.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "container/chain.h"

namespace container {

using platform::TAccess;
using platform::TDisposition;
using platform::TFile;
using platform::TShare;

namespace {

constexpr char kMagic[6] = {'K', 'A', 'R', 'B', 'E', 'X'};
// A store writes at most this many blocks in one write.
constexpr std::size_t kMaxRunBlocks = 256;

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The header's 12 bytes, little-endian whatever the host.
std::array<std::uint8_t, sizeof(TKarbexHeader)> EncodeHeader(const TKarbexHeader& header) {
  std::array<std::uint8_t, sizeof(TKarbexHeader)> bytes{};
  std::memcpy(bytes.data(), header.Magic, 6);
  for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<std::uint8_t>(header.BaseNumber >> (8 * i));
  PutU16(bytes.data() + 10, header.ExtentCount);
  return bytes;
}

TKarbexHeader DecodeHeader(const std::uint8_t* bytes) {
  TKarbexHeader header{};
  std::memcpy(header.Magic, bytes, 6);
  header.BaseNumber = 0;
  for (int i = 0; i < 4; ++i) header.BaseNumber |= std::uint32_t{bytes[6 + i]} << (8 * i);
  header.ExtentCount = GetU16(bytes + 10);
  return header;
}

void WriteHeader(TFile& file, const TKarbexHeader& header) {
  auto bytes = EncodeHeader(header);
  file.WriteAt(kHeaderOffset, bytes.data(), bytes.size());
}

std::string DamagedChainMessage(const std::string& path, std::uint32_t docNumber, const char* why) {
  return "Damaged block chain of document " + std::to_string(docNumber) + " in " + path + " (" + why +
         "): its directory entry was cleared and no block was freed";
}

}  // namespace

std::string CannotOpenMessage(const std::string& path) { return "Cannot open file " + path; }

std::string ReadFailedMessage(const std::string& path, const std::string& why) {
  return "Cannot read file " + path + ": " + why;
}

std::string WriteFailedMessage(const std::string& path, const std::string& why) {
  return "Cannot write file " + path + ": " + why;
}

TKarbexHeader DecodeHeaderBytes(const std::uint8_t* bytes) { return DecodeHeader(bytes); }

// ---- TBitmap ----

void TBitmap::Load(const TFile& file, const std::string& fileName, std::uint32_t bytes) {
  FLoaded = 0;
  FDirtyLow = kBitmapSize;
  FDirtyHigh = 0;
  bytes = std::clamp<std::uint32_t>(bytes, 1, kBitmapSize);
  std::size_t got = 0;
  try {
    got = file.ReadAt(kBitmapOffset, FBytes.data(), bytes);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(fileName, e.what()));
  }
  if (got != bytes) throw EKarbexError(ReadFailedMessage(fileName, "the allocation bitmap is cut short"));
  FLoaded = bytes;
}

void TBitmap::LoadRest(const TFile& file, const std::string& fileName) {
  if (Complete()) return;
  const std::uint32_t rest = kBitmapSize - FLoaded;
  std::size_t got = 0;
  try {
    got = file.ReadAt(kBitmapOffset + FLoaded, FBytes.data() + FLoaded, rest);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(fileName, e.what()));
  }
  if (got != rest) throw EKarbexError(ReadFailedMessage(fileName, "the allocation bitmap is cut short"));
  FLoaded = kBitmapSize;
}

void TBitmap::Flush(TFile& file) {
  if (FDirtyLow >= FDirtyHigh) return;
  file.WriteAt(kBitmapOffset + FDirtyLow, FBytes.data() + FDirtyLow, FDirtyHigh - FDirtyLow);
  FDirtyLow = kBitmapSize;
  FDirtyHigh = 0;
}

void TBitmap::Touch(std::uint32_t byteIndex) {
  if (byteIndex >= FLoaded) throw std::logic_error("allocation bitmap byte changed before it was loaded");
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

std::uint32_t TBitmap::FirstClear(std::uint32_t from) const {
  if (from >= FLoaded * 8) return kBitCount;
  std::uint32_t i = from >> 3;
  // Clear bits at or after from in the first byte; 0x80 is the byte's lowest block.
  auto freeBits = static_cast<std::uint8_t>(~FBytes[i] & (0xFFu >> (from & 7)));
  while (freeBits == 0) {
    if (++i == FLoaded) return kBitCount;
    freeBits = static_cast<std::uint8_t>(~FBytes[i]);
  }
  return i * 8 + static_cast<std::uint32_t>(std::countl_zero(freeBits));
}

// ---- TKarbexFS ----

TKarbexFS::TKarbexFS(const std::string& FileName, std::uint32_t BaseNumber) : FFileName(FileName) {
  if (ReadHeader()) return;
  std::memcpy(FHeader.Magic, kMagic, sizeof kMagic);
  FHeader.BaseNumber = BaseNumber;
  FHeader.ExtentCount = 1;
  CreateDataFile();
}

bool TKarbexFS::ReadHeader() {
  // A file too short for the header leaves the missing bytes zero, and fails the magic test.
  std::uint8_t bytes[sizeof(TKarbexHeader)] = {};
  std::size_t got = 0;
  int err = platform::kErrNone;
  try {
    // Open for reading (others may read and write), read, close. The open tells whether
    // a file of that name exists, sparing a separate test on the common path; a
    // directory in its place does not count as one.
    err = TFile::ReadOnce(FFileName, TShare::ReadWrite, kHeaderOffset, bytes, sizeof bytes, got);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(FFileName, e.what()));
  }
  if (err == platform::kErrFileNotFound || err == platform::kErrPathNotFound ||
      (err == platform::kErrAccessDenied && platform::DirectoryExists(FFileName))) {
    return false;
  }
  if (err != platform::kErrNone) throw EKarbexError(CannotOpenMessage(FFileName));
  FHeader = DecodeHeader(bytes);
  if (got != sizeof bytes || std::memcmp(FHeader.Magic, kMagic, sizeof kMagic) != 0) {
    throw EKarbexError("Invalid Karbex File Type !");
  }
  return true;
}

void TKarbexFS::CreateDataFile() {
  TFile file;
  if (TFile::Open(FFileName, TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, file) !=
      platform::kErrNone) {
    throw EKarbexError("Cannot create file " + FFileName);
  }
  // Directory, bitmap with block 0 in use, first extent with the header: one write.
  std::vector<std::uint8_t> bytes(kNewFileSize, 0);
  bytes[kBitmapOffset] = 0x80;
  auto header = EncodeHeader(FHeader);
  std::memcpy(bytes.data() + kHeaderOffset, header.data(), header.size());
  try {
    file.WriteAt(0, bytes.data(), bytes.size());
  } catch (const platform::TIoError& e) {
    // A half-written file would fail every later open as an invalid type: take it away.
    file.Close();
    platform::DeleteFile(FFileName);
    throw EKarbexError(WriteFailedMessage(FFileName, e.what()));
  }
}

void TKarbexFS::AddExtent(TFile& file) {
  (void)file;  // written by WriteGrowth, once per store, however many extents were added
  if (FHeader.ExtentCount >= kMaxExtentCount) throw EKarbexError("Cann't Get More Extent !");
  ++FHeader.ExtentCount;
}

void TKarbexFS::WriteGrowth(TFile& file, std::uint64_t fromExtents, std::uint64_t length, std::uint64_t written) {
  if (FHeader.ExtentCount == fromExtents) return;
  try {
    // Each extent goes at the file's real end, as an append would put it, also when the
    // file is longer than its header says. Lengthening the file gives the new extents
    // as zero bytes without writing them, where the chain's write has not reached the
    // new end already. The length comes first, so the header never stands for more
    // file than there is.
    const std::uint64_t newLength = length + std::uint64_t{kExtentSize} * (FHeader.ExtentCount - fromExtents);
    if (std::max(length, written) < newLength) file.Truncate(newLength);
    WriteHeader(file, FHeader);
  } catch (...) {
    // The header on disk still holds the old count.
    FHeader.ExtentCount = static_cast<std::uint16_t>(fromExtents);
    throw;
  }
}

std::uint16_t TKarbexFS::FindFreeBlock(const TFile& file, TBitmap& bitmap, std::uint32_t from) const {
  std::uint32_t block = bitmap.FirstClear(from);
  if (block >= kBitCount && !bitmap.Complete()) {
    bitmap.LoadRest(file, FFileName);
    block = bitmap.FirstClear(from);
  }
  return block >= kBitCount ? 0 : static_cast<std::uint16_t>(block);
}

void TKarbexFS::MarkBlockUsed(TBitmap& bitmap, std::uint16_t block) { bitmap.Set(block); }

void TKarbexFS::MarkBlockFree(TBitmap& bitmap, std::uint16_t block) { bitmap.Clear(block); }

void TKarbexFS::WriteDirEntry(TFile& file, std::uint32_t DocNumber, std::uint16_t block) {
  std::uint8_t bytes[2];
  PutU16(bytes, block);
  file.WriteAt(SlotOffset(DocNumber), bytes, 2);
}

void TKarbexFS::ClearDirEntry(TFile& file, std::uint32_t DocNumber) { WriteDirEntry(file, DocNumber, 0); }

void TKarbexFS::StoreFile(std::uint32_t DocNumber, const std::string& SourcePath) {
  if (!SlotValid(DocNumber)) throw EKarbexError("Range Overflow !");
  // The removal's open, then the store's: one handle whose sharing widens from "others
  // may read" to "others may read and write" once the old copy is gone, which is a close
  // and a reopen with no moment in between.
  TFile file = OpenForRemoval();
  RemoveFrom(file, DocNumber);
  if (file.ShareMore(TShare::ReadWrite) != platform::kErrNone) throw EKarbexError(CannotOpenMessage(FFileName));

  TFile source;
  if (TFile::Open(SourcePath, TAccess::Read, TShare::None, TDisposition::OpenExisting, source) !=
      platform::kErrNone) {
    throw EKarbexError(CannotOpenMessage(SourcePath));
  }
  // Sizes as the opens found them: no handle of ours can change either file meanwhile,
  // and a source that shrinks under an outside writer is caught as a short read.
  const std::uint64_t size = source.SizeAtOpen();
  if (size >= kMaxSourceSize) {
    throw EKarbexError("Cannot store file " + SourcePath + ": 2 GiB or more is too large for a Karbex data file");
  }
  const std::uint64_t length = file.SizeAtOpen();
  // Blocks past the real end would be written into a hole the header does not cover.
  if (length < DataFileLength(FHeader.ExtentCount)) {
    throw EKarbexError(ReadFailedMessage(FFileName, "the file is shorter than its header says"));
  }

  const std::uint64_t needed = size / kBlockDataSize + 1;
  // In a sound file no bit past the block area is set, so this store's blocks lie below
  // the area's end + needed: only those bytes of the bitmap are read unless the search
  // runs past them.
  TBitmap bitmap;
  bitmap.Load(file, FFileName,
              static_cast<std::uint32_t>(std::min<std::uint64_t>(
                  kBitmapSize, (std::uint64_t{FHeader.ExtentCount} * kBlocksPerExtent + needed) / 8 + 1)));
  std::vector<std::uint16_t> blocks;
  const std::uint16_t extentsBefore = FHeader.ExtentCount;
  bool grew = false;           // AddExtent was called
  bool growthWritten = false;  // the added extents and the header are on disk
  try {
    try {
      // Allocation, in memory. Bits only get set here, so the lowest free block never
      // lies below the one found last.
      try {
        std::uint32_t from = 0;
        for (std::uint64_t k = 0; k < needed; ++k) {
          std::uint16_t block = FindFreeBlock(file, bitmap, from);
          if (block == 0) throw EKarbexError("Karbex Data File is Full !");
          if (block >= std::uint32_t{FHeader.ExtentCount} * kBlocksPerExtent) {
            AddExtent(file);
            grew = true;
          }
          MarkBlockUsed(bitmap, block);
          blocks.push_back(block);
          from = block + 1u;
        }
      } catch (const EKarbexError&) {
        // Extents added before the failure stay part of the file.
        WriteGrowth(file, extentsBefore, length, 0);
        growthWritten = true;
        throw;
      }
      // The chain first: its write also lengthens the file when it reaches into the new
      // extents (zero bytes fill it up to the new end), so growth seldom needs a call of
      // its own. Then the header and the bitmap; the directory entry last, so the slot
      // never points to a chain still being written.
      const std::uint64_t newLength =
          length + std::uint64_t{kExtentSize} * (FHeader.ExtentCount - extentsBefore);
      const std::uint64_t written = WriteChain(file, source, SourcePath, size, blocks, length, newLength);
      WriteGrowth(file, extentsBefore, length, written);
      growthWritten = true;
      bitmap.Flush(file);
      WriteDirEntry(file, DocNumber, blocks.front());
    } catch (const platform::TIoError& e) {
      throw EKarbexError(WriteFailedMessage(FFileName, e.what()));
    }
  } catch (const EKarbexError&) {
    // Undo this call's allocation; extents added stay. The first error is the one reported.
    try {
      if (!growthWritten && FHeader.ExtentCount != extentsBefore) {
        try {
          WriteGrowth(file, extentsBefore, length, 0);
          growthWritten = true;
        } catch (const platform::TIoError&) {
        }
      }
      // No room for the new extents (a failed growth keeps the old count): the file goes
      // back to its old end, dropping what this store's writes put past it, so no part
      // of an extent remains.
      if (!growthWritten && grew) file.Truncate(length);
      for (std::uint16_t block : blocks) MarkBlockFree(bitmap, block);
      bitmap.Flush(file);
      ClearDirEntry(file, DocNumber);
    } catch (const platform::TIoError&) {
    }
    throw;
  }
}

std::uint64_t TKarbexFS::WriteChain(TFile& file, const TFile& source, const std::string& SourcePath,
                                    std::uint64_t size, const std::vector<std::uint16_t>& blocks, std::uint64_t length,
                                    std::uint64_t newLength) {
  const std::size_t bufferBlocks = std::min(blocks.size(), kMaxRunBlocks);
  // Every byte of out is read into or set below: no need to clear it first. Room for
  // the zero bytes that may follow the last block up to the grown file's end.
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(bufferBlocks * kBlockSize + kExtentSize);
  std::uint64_t furthest = 0;
  std::uint64_t position = 0;
  std::size_t k = 0;
  while (k < blocks.size()) {
    std::size_t run = 1;
    while (k + run < blocks.size() && run < kMaxRunBlocks && blocks[k + run] == blocks[k + run - 1] + 1) ++run;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(run * kBlockDataSize, size - position));
    std::size_t got = 0;
    try {
      // Straight into the blocks' data bytes.
      got = want == 0 ? 0 : source.ReadAtSpread(position, out.get(), want, kBlockDataSize, kBlockSize);
    } catch (const platform::TIoError& e) {
      throw EKarbexError(ReadFailedMessage(SourcePath, e.what()));
    }
    if (got != want) throw EKarbexError(ReadFailedMessage(SourcePath, "the file ended before its size"));
    for (std::size_t j = 0; j < run; ++j) {
      std::uint8_t* block = out.get() + j * kBlockSize;
      const std::size_t start = j * kBlockDataSize;
      const std::size_t n = start < want ? std::min<std::size_t>(kBlockDataSize, want - start) : 0;
      std::memset(block + n, 0, kBlockDataSize - n);
      PutU16(block + kBlockDataSize, k + j + 1 < blocks.size() ? blocks[k + j + 1] : 0);
    }
    std::size_t bytes = run * kBlockSize;
    const std::uint64_t runEnd = BlockOffset(blocks[k]) + bytes;
    // The last run also carries the new extents' zero bytes after it, when it lies past
    // the file's old end and the new end is less than an extent away.
    if (k + run == blocks.size() && runEnd >= length && runEnd < newLength && newLength - runEnd < kExtentSize) {
      const auto fill = static_cast<std::size_t>(newLength - runEnd);
      std::memset(out.get() + bytes, 0, fill);
      bytes += fill;
    }
    file.WriteAt(BlockOffset(blocks[k]), out.get(), bytes);
    furthest = std::max(furthest, BlockOffset(blocks[k]) + bytes);
    position += want;
    k += run;
  }
  return furthest;
}

bool TKarbexFS::ChainStandsAlone(const TFile& file, std::uint32_t DocNumber, std::uint32_t blockLimit,
                                 const std::vector<bool>& chain) const {
  std::vector<std::uint8_t> dir(kDirEntryCount * 2);
  std::size_t got = 0;
  try {
    got = file.ReadAt(kDirOffset, dir.data(), dir.size());
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(FFileName, e.what()));
  }
  if (got != dir.size()) throw EKarbexError(ReadFailedMessage(FFileName, "the directory is cut short"));
  const std::uint32_t ownSlot = DocNumber - FHeader.BaseNumber;
  // Each block is looked at once over all other chains: a chain that runs into blocks
  // already seen stops there.
  std::vector<bool> seen(kBitCount);
  for (std::uint32_t slot = 0; slot <= kMaxSlot; ++slot) {
    if (slot == ownSlot) continue;
    std::uint32_t block = GetU16(dir.data() + 2 * slot);
    while (block != 0 && block < blockLimit && !seen[block]) {
      if (chain[block]) return false;
      seen[block] = true;
      std::uint16_t next = 0;
      if (!ReadNextField(file, block, next)) break;
      block = next;
    }
  }
  return true;
}

TFile TKarbexFS::OpenForRemoval() const {
  TFile file;
  if (TFile::Open(FFileName, TAccess::ReadWrite, TShare::Read, TDisposition::OpenExisting, file) !=
      platform::kErrNone) {
    throw EKarbexError(CannotOpenMessage(FFileName));
  }
  return file;
}

void TKarbexFS::RemoveFile(std::uint32_t DocNumber) {
  TFile file = OpenForRemoval();
  RemoveFrom(file, DocNumber);
}

void TKarbexFS::RemoveFrom(TFile& file, std::uint32_t DocNumber) {
  if (!SlotValid(DocNumber)) throw EKarbexError("File Not Found in this Karbex Data File !");
  std::uint8_t entry[2] = {};
  std::uint8_t header[sizeof(TKarbexHeader)] = {};
  try {
    if (file.ReadAt(SlotOffset(DocNumber), entry, 2) != 2) {
      throw EKarbexError(ReadFailedMessage(FFileName, "the directory is cut short"));
    }
    if (GetU16(entry) == 0) return;
    // The area as the file has it now, in case another object has grown it since.
    file.ReadAt(kHeaderOffset, header, sizeof header);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(ReadFailedMessage(FFileName, e.what()));
  }
  const std::uint32_t blockLimit =
      BlockLimit(std::max<std::uint32_t>(FHeader.ExtentCount, DecodeHeader(header).ExtentCount));

  std::vector<bool> chain(kBitCount);
  TChainWalk walk = WalkChain(file, GetU16(entry), blockLimit, chain);
  const char* damage = nullptr;
  switch (walk.End) {
    case TChainEnd::Complete:
      if (!ChainStandsAlone(file, DocNumber, blockLimit, chain)) damage = "it shares blocks with another document";
      break;
    case TChainEnd::Repeated: damage = "it runs into a block twice"; break;
    case TChainEnd::PastArea: damage = "it leads past the block area"; break;
    case TChainEnd::Unreadable: damage = "a block cannot be read"; break;
  }
  try {
    if (damage) {
      // Freeing blocks of a chain that cannot be trusted could hand another document's
      // blocks to the next store. They stay in use (karbex check lists them).
      ClearDirEntry(file, DocNumber);
      throw EKarbexError(DamagedChainMessage(FFileName, DocNumber, damage));
    }
    TBitmap bitmap;
    bitmap.Load(file, FFileName, *std::max_element(walk.Blocks.begin(), walk.Blocks.end()) / 8u + 1);
    for (std::uint16_t block : walk.Blocks) MarkBlockFree(bitmap, block);
    bitmap.Flush(file);
    ClearDirEntry(file, DocNumber);
  } catch (const platform::TIoError& e) {
    throw EKarbexError(WriteFailedMessage(FFileName, e.what()));
  }
}

}  // namespace container
