#pragma once
// The registry editor's .reg text, as the file-backed registry store (platform/registry.h's
// POSIX store) keeps its key tree (reg_tree.h) in it: the format that header describes,
// read and written here without a file. Parse and Format are loops, never recursions, so
// a deep file costs no stack.

#include <string>

#include "platform/common/reg_tree.h"

namespace platform::reg {

// Text as the store reads it: a file the registry editor saved in UTF-16LE after a
// byte-order mark becomes 8-bit text; other text stays as it is. False, with the
// reason, for UTF-16 text of odd length or with characters beyond 8 bits.
bool Decode(std::string& text, std::string& problem);

// Reads the keys and values of text (decoded) into root, which holds the
// HKEY_LOCAL_MACHINE key already. Lines the store keeps nothing of (comments,
// deletions, malformed values) are passed over. False, with the reason and the line,
// for keys nested deeper than kRegMaxDepth.
bool Parse(const std::string& text, TKey& root, std::string& problem);

// The text of the tree below root, as the store writes its file.
std::string Format(const TKey& root);

}  // namespace platform::reg
