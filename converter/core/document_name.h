#pragma once
// How a document is known by its file name: the two folders of a root with the names
// they hold, and the number a name gives. The import files documents by these rules, and
// everyone who names a document by its number (the reading face) uses the same ones.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace converter {

struct TDocumentFolder {
  const char* Folder;   // joined to a root as text: "OTHER/"
  const char* Pattern;  // the folder's search pattern: "1*.htm"
};

// OTHER/ holds the plain texts (1*.htm), ltd/ the company texts (2*.htm).
std::span<const TDocumentFolder> DocumentFolders();

// The name part of a file name: its text before the first "." (empty without one).
std::string NamePart(const std::string& name);

// Decimal digits only (at most 9); anything else raises std::runtime_error
// "'text' is not a valid integer value".
std::uint32_t ToDocNumber(const std::string& text);

// The eight-digit name part of a document's loose file, as a folder holds it: "10000001".
std::string DocumentNamePart(std::uint32_t docNumber);

// The folder whose pattern a document's loose file "NNNNNNNN.htm" matches (by its first
// digit); none for a number of another width or first digit.
std::optional<TDocumentFolder> FolderOfNumber(std::uint32_t docNumber);

}  // namespace converter
