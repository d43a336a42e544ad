#include "container/uKarbexFS.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/durable.h"
#include "platform/error.h"

namespace container {

using platform::TAccess;
using platform::TDisposition;
using platform::TFile;
using platform::TShare;

TKarbexFS::TKarbexFS(const std::string& FileName, std::uint32_t BaseNumber)
    : TKarbexFS(FileName, BaseNumber, TSessionOptions{}) {}

TKarbexFS::TKarbexFS(const std::string& FileName, std::uint32_t BaseNumber, const TSessionOptions& options)
    : FFileName(FileName), FOptions(options) {
  FHeader = NewHeader(BaseNumber);
  if (ReadHeader()) return;
  FHeader = NewHeader(BaseNumber);
  CreateDataFile();
}

bool TKarbexFS::ReadHeader() {
  std::uint8_t bytes[sizeof(TKarbexHeader)] = {};
  std::size_t got = 0;
  int err = platform::kErrNone;
  const auto deadline = std::chrono::steady_clock::now() + FOptions.Wait;
  auto pause = std::chrono::microseconds(200);
  try {
    // Open for reading (others may read and write), read, close; wait while a creation
    // (which shares nothing) is under way.
    while (true) {
      err = TFile::ReadOnce(FFileName, TShare::ReadWrite, kHeaderOffset, bytes, sizeof bytes, got);
      if (err != platform::kErrSharingViolation || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
  } catch (const platform::TIoError& e) {
    throw ReadFailedError(FFileName, e);
  }
  if (err == platform::kErrFileNotFound || err == platform::kErrPathNotFound ||
      (err == platform::kErrAccessDenied && platform::DirectoryExists(FFileName))) {
    return false;
  }
  if (err != platform::kErrNone) throw CannotOpenError(FFileName, err);
  TKarbexHeader found{};
  if (HeaderBytesValid(bytes, got, found)) {
    FHeader = found;
    return true;
  }
  // A file that reaches no document is a new one: the next store makes it (under the
  // writers' exclusion). The header stays the new one.
  TFile file;
  if (TFile::Open(FFileName, TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, file) ==
          platform::kErrNone &&
      ReadHeaderKind(file, FFileName, found) == THeaderKind::ReachesNoDocument) {
    return true;
  }
  throw EKarbexError(TErrorKind::InvalidType, "Invalid Karbex File Type !");
}

void TKarbexFS::CreateDataFile() {
  // The session makes the file new (never emptying one another process made meanwhile)
  // and writes the new-file bytes in one write.
  TSessionOptions options = FOptions;
  options.FullCheck = false;
  options.Create = true;
  TWriteSession session(FFileName, FHeader.BaseNumber, options);
  FHeader = session.Header();
  // The new file and its entry in the folder are on disk before anything is stored in it.
  session.Sync();
  if (session.Created()) {
    const auto slash = FFileName.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : FFileName.substr(0, slash + 1);
    if (const int err = platform::SyncDirectory(dir); err != platform::kErrNone) {
      throw EKarbexError(TErrorKind::Io,
                         platform::ErrorText("Cannot sync folder " + (dir.empty() ? std::string(".") : dir), err),
                         platform::SystemErrorMessage(err), err);
    }
  }
}

void TKarbexFS::StoreFile(std::uint32_t DocNumber, const std::string& SourcePath) {
  if (!SlotValid(SlotOf(DocNumber, FHeader.BaseNumber))) throw EKarbexError(TErrorKind::OutOfRange, "Range Overflow !");
  FHealed.clear();
  // The source first: when it cannot be opened, the stored copy stays as it was.
  TFile source;
  if (const int err = TFile::Open(SourcePath, TAccess::Read, TShare::None, TDisposition::OpenExisting, source);
      err != platform::kErrNone) {
    throw CannotOpenError(SourcePath, err);
  }
  TSessionOptions options = FOptions;
  options.Create = false;
  TWriteSession session(FFileName, FHeader.BaseNumber, options);
  FHealed = session.Healed();
  FHeader = session.Header();
  session.Store(DocNumber, source, SourcePath);
  FHeader = session.Header();
  // Durable before the caller deletes the source, and the replaced copy's blocks freed.
  session.Checkpoint();
}

void TKarbexFS::RemoveFile(std::uint32_t DocNumber) {
  FHealed.clear();
  TSessionOptions options = FOptions;
  options.Create = false;
  TWriteSession session(FFileName, FHeader.BaseNumber, options);
  FHealed = session.Healed();
  FHeader = session.Header();
  session.Remove(DocNumber);
  session.Checkpoint();
}

}  // namespace container
