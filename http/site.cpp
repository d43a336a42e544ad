#include "http/site.h"

#include "container/range_table.h"
#include "converter/core/document_name.h"
#include "platform/durable.h"
#include "platform/file.h"

namespace http {
namespace {

// The most bytes a loose file may have to be served (the data file's format takes no
// larger source either).
constexpr std::uint64_t kMaxLooseSize = container::kMaxSourceSize - 1;

// Reads the loose file at path whole into body; false when there is none that can be
// opened now (gone, never there, or held by a writer that shares nothing).
bool ReadLoose(const std::string& path, std::string& body, TFoundDocument& found) {
  // Most documents are not loose: one look at the path settles that, where a failed open
  // would look at the folder too to tell its error.
  platform::TFileStamp look;
  if (!platform::GetFileStamp(path, look)) return false;
  platform::TFile file;
  if (platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                            platform::TDisposition::OpenExisting, file) != platform::kErrNone)
    return false;
  try {
    const platform::TFileStamp stamp = file.Stamp();
    if (stamp.Size > kMaxLooseSize) return false;
    const std::size_t before = body.size();
    body.resize(before + static_cast<std::size_t>(stamp.Size));
    const std::size_t got = file.ReadAt(0, body.data() + before, static_cast<std::size_t>(stamp.Size));
    body.resize(before + got);
    found.ModifiedNs = stamp.ModifiedNs;
    found.Loose = true;
    return true;
  } catch (const platform::TIoError&) {
    return false;
  }
}

}  // namespace

TSiteReader::TSiteReader(std::vector<std::string> roots) : FRoots(std::move(roots)) {}

TLooseIndex& TSiteReader::IndexFor(const std::string& folder) {
  auto& index = FIndexes[folder];
  if (!index) index = std::make_unique<TLooseIndex>(folder);
  return *index;
}

container::TDocumentReader& TSiteReader::ReaderFor(const std::string& path) {
  auto& reader = FReaders[path];
  if (!reader) reader = std::make_unique<container::TDocumentReader>(path);
  return *reader;
}

bool TSiteReader::FindIn(std::size_t root, const TTarget& target, std::string& body, TFoundDocument& found,
                         bool freshTime) {
  const std::string folder = FRoots[root] + target.Folder;
  const std::size_t before = body.size();
  if (IndexFor(folder).Lookup(target.Number) != TLooseIndex::TAnswer::Absent &&
      ReadLoose(folder + converter::DocumentNamePart(target.Number) + ".htm", body, found))
    return true;
  body.resize(before);
  const auto row = container::FindRange(target.Number);
  if (!row) return false;
  platform::TFileStamp stamp;
  auto& reader = ReaderFor(folder + row->DataFileName);
  if (reader.ReadDocument(target.Number, body, stamp, freshTime) != container::TDocumentReader::TOutcome::Read)
    return false;
  found.ModifiedNs = stamp.ModifiedNs;
  found.Loose = false;
  return true;
}

bool TSiteReader::Find(const TTarget& target, std::string& body, TFoundDocument& found, bool freshTime) {
  if (target.Kind != TTarget::TKind::Document) return false;
  if (target.Root != 0) return target.Root <= FRoots.size() && FindIn(target.Root - 1, target, body, found, freshTime);
  for (std::size_t root = 0; root < FRoots.size(); ++root) {
    if (FindIn(root, target, body, found, freshTime)) return true;
  }
  return false;
}

}  // namespace http
