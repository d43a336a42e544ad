#include "http/site_status.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "container/range_table.h"
#include "container/reader.h"
#include "platform/dir_search.h"
#include "platform/durable.h"
#include "platform/error.h"
#include "platform/file.h"

namespace http {
namespace {

using container::TBlockState;

struct TFolderKind {
  const char* Folder;
  const char* Pattern;
  const char* FilePrefix;  // its data files' names in the range table
};

// The folders an import run reads, with the data files of their ranges.
constexpr TFolderKind kFolders[] = {
    {"OTHER/", "1*.htm", "NORM_"},
    {"ltd/", "2*.htm", "FIRM_"},
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name part before the first '.', as an import run reads a loose file's number from it.
std::string NamePart(const std::string& name) {
  const auto dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// An import run stores a match whose name part is eight digits of a number in a range.
bool ImportStores(const std::string& part) {
  if (part.size() != 8) return false;
  std::uint32_t number = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return container::FindRange(number).has_value();
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void ListLoose(TFolderStatus& folder, const TStatusOptions& options) {
  platform::TDirSearch search;
  std::string name;
  std::vector<std::string> names;
  std::set<std::string> waiting;  // of two files of one number, an import stores one
  bool more = search.First(folder.Path + folder.Pattern, name);
  int err = search.LastError();
  if (!more && err != platform::kErrNone && err != platform::kErrFileNotFound && err != platform::kErrPathNotFound) {
    folder.State = TFolderState::Unreadable;
    folder.Reason = platform::ErrorText("the folder cannot be read", err);
    return;
  }
  if (!more && !platform::DirectoryExists(folder.Path)) {
    folder.State = TFolderState::Missing;
    return;
  }
  folder.State = TFolderState::Listed;
  while (more) {
    names.push_back(name);
    const std::string part = NamePart(name);
    if (ImportStores(part)) waiting.insert(part);
    more = search.Next(name);
  }
  err = search.LastError();
  if (err != platform::kErrNone) {
    folder.State = TFolderState::Unreadable;
    folder.Reason =
        platform::ErrorText("the folder's listing broke off after " + std::to_string(names.size()) + " matches", err);
  }
  folder.Loose = names.size();
  folder.LooseWaiting = waiting.size();
  // The folder's order is the file system's: the sample is the first names by byte order.
  const std::size_t keep = std::min(options.SampleNames, names.size());
  std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(keep), names.end());
  folder.LooseSample.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(keep));
}

TFolderStatus ReadFolder(const std::string& root, const TFolderKind& kind, const TStatusOptions& options) {
  TFolderStatus folder;
  folder.Folder = kind.Folder;
  folder.Path = root + kind.Folder;
  folder.Pattern = kind.Pattern;
  ListLoose(folder, options);
  platform::TFileStamp stamp;
  if (folder.State != TFolderState::Missing && platform::GetFileStamp(WithoutTrailingSlash(folder.Path), stamp)) {
    folder.ModifiedNs = stamp.ModifiedNs;
  }
  const std::string prefix = kind.FilePrefix;
  for (const auto& row : container::RangeTable()) {
    const std::string name = row.DataFileName;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    TDataFileStatus file;
    if (folder.State == TFolderState::Missing) {
      // Nothing to open in a folder that is not there.
      file.Name = name;
      file.Path = folder.Path + name;
    } else {
      file = ReadDataFileStatus(folder.Path + name, options);
    }
    if (file.Examined()) folder.Stored += file.Documents;
    if (file.Present() && file.ModifiedNs > folder.LastWriteNs) {
      folder.LastWriteNs = file.ModifiedNs;
      folder.LastWritten = file.Name;
    }
    folder.DataFiles.push_back(std::move(file));
  }
  return folder;
}

}  // namespace

TDataFileStatus ReadDataFileStatus(const std::string& path, const TStatusOptions& options) {
  TDataFileStatus file;
  file.Path = path;
  const auto slash = path.find_last_of('/');
  file.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  container::TExamination examination;
  // A data file being created is held without sharing for the moment its header and
  // directory take: look again for a while before calling it unreadable.
  constexpr int kBusyTries = 40;
  constexpr int kRaceTries = 4;
  constexpr auto kBusyPause = std::chrono::milliseconds(25);
  for (int tries = 1;; ++tries) try {
      // The reader holds the content lock shared: a writer waits for this one examination.
      container::TKarbexReader reader(path);
      examination = reader.Examine();
      break;
    } catch (const container::EKarbexError& e) {
      // The reader says "Cannot open file PATH" without the system's reason: ask for it.
      platform::TFile probe;
      const int err = platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                                            platform::TDisposition::OpenExisting, probe);
      if (err == platform::kErrSharingViolation && tries < kBusyTries) {
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      // It opens now: the reader met the moment of its creation. A few more looks tell that
      // from a file that is no data file.
      bool reachesNone = false;
      try {
        container::TKarbexHeader header;
        reachesNone = err == platform::kErrNone &&
                      container::ReadHeaderKind(probe, path, header) == container::THeaderKind::ReachesNoDocument;
      } catch (const container::EKarbexError&) {
        // Cannot be read now: the reader's own error is what the status reports.
      }
      if (err == platform::kErrNone && tries < kRaceTries && !reachesNone) {
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      if (err == platform::kErrFileNotFound || err == platform::kErrPathNotFound) {
        file.State = TDataFileState::Missing;
        return file;
      }
      // A file that reaches no document (an import creating it right now, or a creation
      // that never finished) is a data file without documents, not damage: the next store
      // makes it new.
      if (reachesNone) {
        file.State = TDataFileState::Sound;
        file.Reason = "holds no document yet";
        platform::TFileStamp stamp;
        if (platform::GetFileStamp(path, stamp)) {
          file.ModifiedNs = stamp.ModifiedNs;
          file.Bytes = stamp.Size;
        }
        return file;
      }
      file.State = TDataFileState::Unreadable;
      file.Reason = err != platform::kErrNone ? platform::ErrorText(e.what(), err) : e.what();
      break;
    } catch (const std::exception& e) {
      file.State = TDataFileState::Unreadable;
      file.Reason = e.what();
      break;
    }
  platform::TFileStamp stamp;
  if (platform::GetFileStamp(path, stamp)) {
    file.ModifiedNs = stamp.ModifiedNs;
    file.Bytes = stamp.Size;
  }
  if (file.State == TDataFileState::Unreadable) return file;

  file.Bytes = examination.FileSize;
  file.BaseNumber = examination.Header.BaseNumber;
  file.Blocks = examination.BlockCount();
  file.Documents = examination.Scan.Chains.size();
  file.Findings = examination.Findings;
  file.State = examination.Dangerous() ? TDataFileState::Damaged
               : file.Findings.empty() ? TDataFileState::Sound
                                       : TDataFileState::Worn;
  const auto states = container::ClassifyBlocks(examination);
  file.BlockCounts = container::CountBlocks(states);
  if (options.BlockMaps) {
    file.Group = container::CellGroup(states.size(), options.MapWidth, options.MapRows);
    file.Cells = container::GroupCells(states, file.Group);
  }
  return file;
}

TSiteStatus ReadSiteStatus(const std::vector<std::string>& roots, const TStatusOptions& options) {
  TSiteStatus site;
  site.ReadAtNs = NowNs();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& root : roots) {
    TRootStatus status;
    status.Root = root;
    for (const auto& kind : kFolders) {
      status.Folders.push_back(ReadFolder(root, kind, options));
      if (status.Folders.back().State != TFolderState::Missing) status.Found = true;
    }
    site.Roots.push_back(std::move(status));
  }
  site.ReadTime = std::chrono::steady_clock::now() - start;
  return site;
}

std::string Utf8Shown(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, min = 0x10000;
    bool valid = len > 0 && i + len <= n;
    std::uint32_t code = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and numbers past U+10FFFF are no UTF-8.
    if (valid && len > 1 && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    }
  }
  return out;
}

}  // namespace http
