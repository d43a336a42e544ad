/*
 * Turns file names into document numbers, and numbers back into names and folders, with one small
 * table of folders and patterns behind the lookup.
 */
#include "converter/core/document_name.h"

#include <array>
#include <stdexcept>

namespace converter {
namespace {

constexpr std::array<TDocumentFolder, 2> kFolders{{{"OTHER/", "1*.htm"}, {"ltd/", "2*.htm"}}};

}  // namespace

std::span<const TDocumentFolder> DocumentFolders() { return kFolders; }

std::string NamePart(const std::string& name) {
  auto dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

std::uint32_t ToDocNumber(const std::string& text) {
  std::uint64_t value = 0;
  // Nine digits at most, so the largest result, 999999999, fits 32 bits; longer text is refused
  // below whatever value the loop has added up.
  bool ok = !text.empty() && text.size() <= 9;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok) throw std::runtime_error("'" + text + "' is not a valid integer value");
  return static_cast<std::uint32_t>(value);
}

std::string DocumentNamePart(std::uint32_t docNumber) { return std::to_string(docNumber); }

std::optional<TDocumentFolder> FolderOfNumber(std::uint32_t docNumber) {
  // A loose file's name part has 8 characters, or the import leaves it alone.
  if (docNumber < 10000000 || docNumber > 99999999) return std::nullopt;
  const char first = DocumentNamePart(docNumber)[0];
  // The digit is compared with each pattern's first character: 20000001 gives '2' and so ltd/,
  // while 30000000 matches neither and gives none.
  for (const auto& folder : kFolders) {
    if (folder.Pattern[0] == first) return folder;
  }
  return std::nullopt;
}

}  // namespace converter
