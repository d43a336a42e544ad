// Temporary stand-in for the container store: appends (number, size, bytes) records.
#include "container/uKarbexFS.h"

#include <cstring>
#include <vector>

#include "platform/file.h"

namespace container {

// An existing container keeps the header it was created with, so BaseNumber then goes unused; it
// is only written into the header of a newly created file.
TKarbexFS::TKarbexFS(const std::string& FileName, std::uint32_t BaseNumber) : FFileName(FileName) {
  platform::TFile f;
  if (platform::TFile::Open(FileName, platform::TAccess::ReadWrite, platform::TShare::None,
                            platform::TDisposition::OpenExisting, f) == platform::kErrNone) {
    f.ReadAt(kHeaderOffset, &FHeader, sizeof FHeader);
    return;
  }
  if (platform::TFile::Open(FileName, platform::TAccess::ReadWrite, platform::TShare::None,
                            platform::TDisposition::CreateAlways, f) != platform::kErrNone)
    throw EKarbexError("Can not create file !");
  std::memcpy(FHeader.Magic, "KARBEX", 6);
  FHeader.BaseNumber = BaseNumber;
  f.WriteAt(kHeaderOffset, &FHeader, sizeof FHeader);
}

// Appends one record: the 4-byte number, the 4-byte size, then the contents, so a 3-byte source
// adds 11 bytes. The source is opened and read in full before the container is opened, so a source
// that cannot be opened leaves the container untouched.
void TKarbexFS::StoreFile(std::uint32_t DocNumber, const std::string& SourcePath) {
  platform::TFile src;
  if (platform::TFile::Open(SourcePath, platform::TAccess::Read, platform::TShare::Read,
                            platform::TDisposition::OpenExisting, src) != platform::kErrNone)
    throw EKarbexError("Can not open source file !");
  std::vector<char> bytes(src.Size());
  src.ReadAt(0, bytes.data(), bytes.size());
  platform::TFile f;
  if (platform::TFile::Open(FFileName, platform::TAccess::ReadWrite, platform::TShare::None,
                            platform::TDisposition::OpenExisting, f) != platform::kErrNone)
    throw EKarbexError("Can not open file !");
  // The size goes ahead of the bytes because nothing else marks where a record ends.
  std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
  f.Append(&DocNumber, 4);
  f.Append(&size, 4);
  f.Append(bytes.data(), bytes.size());
}

void TKarbexFS::RemoveFile(std::uint32_t) {}

}  // namespace container
