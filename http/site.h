#pragma once
// The site as the reading face sees it: the roots of Corvix.Ini, each with its two
// folders. A document is looked for root by root (or in the one root a request names):
// its loose file first (the newer copy, waiting for the import), then the data file of
// its number's range. A loose file is opened, read and closed within the call, so an
// import's delete waits for no one; data files stay open (container::TDocumentReader).
// Whether a document is loose at all is asked of the folder's index (TLooseIndex) first:
// in a quiet folder that takes no look at the document's path.
//
// Thread safety: one TSiteReader per thread; it keeps its own handles.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/document_reader.h"
#include "http/loose_index.h"
#include "http/request_target.h"

namespace http {

struct TFoundDocument {
  // Of the loose file, or of the data file as last looked at (at most a quarter of a
  // second old; with freshTime the time of the bytes read or later).
  std::int64_t ModifiedNs = 0;
  bool Loose = false;
};

class TSiteReader {
public:
  explicit TSiteReader(std::vector<std::string> roots);
  TSiteReader(const TSiteReader&) = delete;
  TSiteReader& operator=(const TSiteReader&) = delete;

  // Appends the document target names (Kind Document) to body; false when no root
  // (or not the root named) holds it. Raises container::EKarbexError when a data file
  // that should hold it cannot be read or is damaged; body is then as it was.
  bool Find(const TTarget& target, std::string& body, TFoundDocument& found, bool freshTime = false);

private:
  bool FindIn(std::size_t root, const TTarget& target, std::string& body, TFoundDocument& found, bool freshTime);
  container::TDocumentReader& ReaderFor(const std::string& path);
  TLooseIndex& IndexFor(const std::string& folder);

  std::vector<std::string> FRoots;
  std::map<std::string, std::unique_ptr<container::TDocumentReader>> FReaders;  // by data file path
  std::map<std::string, std::unique_ptr<TLooseIndex>> FIndexes;                 // by folder
};

}  // namespace http
