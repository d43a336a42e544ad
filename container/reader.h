#pragma once
// TKarbexReader: a read-only view of a container data file for the administrator's tool:
// header, directory, bitmap, the documents' chains and a consistency check. It trusts
// nothing in the file: every walk is bounded and every block is looked at at most once
// per pass, so a damaged or hostile file cannot make it loop or run long.
//
// The file is opened for reading while others may read and write (as the data file's
// header is read by TKarbexFS), and stays open for the reader's lifetime. The reader
// holds the content lock shared for its lifetime: it waits for a store under way to
// end, and stores wait until the reader is gone, so it never sees one half done.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/chain.h"
#include "container/health.h"
#include "container/uKarbexFS.h"

namespace container {

class TKarbexReader {
public:
  // Raises EKarbexError: "Cannot open file %s", "Invalid Karbex File Type !", or a read failure.
  explicit TKarbexReader(const std::string& path);

  const std::string& FileName() const noexcept { return FFileName; }
  const TKarbexHeader& Header() const noexcept { return FHeader; }
  std::uint64_t FileSize() const noexcept { return FFileSize; }
  // Blocks 0 .. BlockCount() - 1 lie in the block area as the header gives it.
  std::uint32_t BlockCount() const noexcept { return BlockLimit(FHeader.ExtentCount); }

  // All kDirEntryCount entries.
  std::vector<std::uint16_t> Directory() const;
  TBitmap Bitmap() const;

  // The chains of all stored documents (slots 0 .. kMaxSlot), in slot order. A chain
  // that runs into a block of an earlier chain stops there (JoinsSlot).
  std::vector<TChainInfo> Chains() const;

  // Hands the bytes stored under docNumber to sink, in pieces: 4094 per block; unless
  // raw, the zero bytes after the document's end in its last block are cut. False when
  // the slot is empty. Raises EKarbexError for a number outside the file's slots or a
  // damaged chain (before any byte reaches sink).
  // The blocks of each run of consecutive blocks in the chain come in one read (a
  // document stored in consecutive blocks: one read in all).
  using TSink = std::function<void(const char* data, std::size_t size)>;
  bool ReadDocument(std::uint32_t docNumber, bool raw, const TSink& sink) const;

  // Every inconsistency found, one line each; empty when the file is sound.
  std::vector<std::string> Check() const;
  // The same, each marked dangerous or benign, with what was found.
  TExamination Examine() const;

private:
  void LoadLayout() const;

  std::string FFileName;
  platform::TFile FFile;
  TKarbexHeader FHeader{};
  std::uint64_t FFileSize = 0;
  // Read once, on the first document's read: the content lock keeps them as they are.
  mutable std::vector<std::uint16_t> FDirectory;
  mutable TRunLayout FLayout;
};

}  // namespace container
