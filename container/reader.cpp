/*
 * Opens a container data file under a shared content lock and answers queries about it. The
 * constructor fixes the header and size. Directory, bitmap, chain scan and examination read the
 * file again on each call, while document reads share a directory and run layout loaded on first
 * use.
 */
#include "container/reader.h"

#include <algorithm>

namespace container {

using platform::TFile;

TKarbexReader::TKarbexReader(const std::string& path) : FFileName(path) {
  if (const int err = TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                                  platform::TDisposition::OpenExisting, FFile);
      err != platform::kErrNone) {
    throw CannotOpenError(path, err);
  }
  // Taken before the header and size are read, so both describe the same state of the file.
  if (const int err = FFile.LockContent(false); err != platform::kErrNone) {
    throw LockFailedError(ReadFailedMessage(path, "the content lock cannot be taken"), err);
  }
  const THeaderKind kind = ReadHeaderKind(FFile, path, FHeader);
  try {
    FFileSize = FFile.Size();
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(path, e);
  }
  // A file that reaches no document has nothing to read yet: no data file to a reader.
  if (kind != THeaderKind::Valid) throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
}

std::vector<std::uint16_t> TKarbexReader::Directory() const { return ReadDirectory(FFile, FFileName); }

TBitmap TKarbexReader::Bitmap() const {
  TBitmap bitmap;
  bitmap.Load(FFile, FFileName);
  return bitmap;
}

std::vector<TChainInfo> TKarbexReader::Chains() const { return ScanChains(FFile, Directory(), BlockCount()).Chains; }

void TKarbexReader::LoadLayout() const {
  // An empty FDirectory means not loaded yet; if Load throws, it stays empty and the next read
  // tries again.
  if (FDirectory.empty()) FDirectory = FLayout.Load(FFile, FFileName, BlockCount());
}

bool TKarbexReader::ReadDocument(std::uint32_t docNumber, bool raw, const TSink& sink) const {
  const std::uint32_t slot = SlotOf(docNumber, FHeader.BaseNumber);
  // Must precede the lookup below: slot indexes FDirectory unchecked.
  if (!SlotValid(slot)) throw EKarbexError(TErrorKind::NotFound, "File Not Found in this Karbex Data File !");
  LoadLayout();
  const std::uint16_t first = FDirectory[slot];
  if (first == 0) return false;

  // The chain is walked whole, from the blocks as read, before any byte reaches sink.
  TRunWalker walker;
  std::string data;
  const TChainEnd end = walker.Walk(FFile, FFileName, first, BlockCount(), FLayout, data);
  if (end != TChainEnd::Complete) throw DamagedReadError(FFileName, docNumber, FHeader.BaseNumber, first, end, walker);
  if (!raw) data.resize(DocumentEnd(data.data(), data.size()));
  // One piece per block, as stored.
  for (std::size_t at = 0; at < data.size(); at += kBlockDataSize) {
    sink(data.data() + at, std::min<std::size_t>(kBlockDataSize, data.size() - at));
  }
  return true;
}

TExamination TKarbexReader::Examine() const { return container::Examine(FFile, FFileName, FHeader, true); }

std::vector<std::string> TKarbexReader::Check() const { return Examine().Texts(); }

}  // namespace container
