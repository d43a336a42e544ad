// The file-backed registry store's key tree (reg_tree.h).
#include "platform/common/reg_tree.h"

namespace platform::reg {

// Keeps subkeys and values in vectors, which hold their order, beside maps from folded name to
// vector position. A lookup folds the name, asks the map and indexes the vector, so whatever adds
// or removes an entry must change both. Path lookups descend one Child call per part.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerName(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = Lower(c);
  return out;
}

TKey::~TKey() {
  std::vector<std::unique_ptr<TKey>> pending = std::move(Subkeys);
  while (!pending.empty()) {
    std::unique_ptr<TKey> key = std::move(pending.back());
    pending.pop_back();
    // Taking the grandchildren over first leaves key childless, so its own destructor has nothing
    // to descend into.
    for (auto& sub : key->Subkeys) pending.push_back(std::move(sub));
    key->Subkeys.clear();
  }
}

TKey* TKey::Child(const std::string& name) const {
  auto it = SubkeyIndex.find(LowerName(name));
  return it == SubkeyIndex.end() ? nullptr : Subkeys[it->second].get();
}

TKey* TKey::AddChild(const std::string& name) {
  // The size before the push is the new key's position; a name already present keeps its key and
  // first spelling.
  auto [it, added] = SubkeyIndex.emplace(LowerName(name), Subkeys.size());
  if (added) Subkeys.push_back(std::make_unique<TKey>(name));
  return Subkeys[it->second].get();
}

void TKey::RemoveChild(std::size_t position) {
  SubkeyIndex.erase(LowerName(Subkeys[position]->Name));
  Subkeys.erase(Subkeys.begin() + static_cast<std::ptrdiff_t>(position));
  // Later subkeys moved down one place: removing position 1 of 4 re-indexes old 2 and 3 as 1 and
  // 2.
  for (std::size_t i = position; i < Subkeys.size(); ++i) SubkeyIndex[LowerName(Subkeys[i]->Name)] = i;
}

// The pointer leads into Values, so a SetValue that adds a value may invalidate it.
const TValue* TKey::FindValue(const std::string& name) const {
  auto it = ValueIndex.find(LowerName(name));
  return it == ValueIndex.end() ? nullptr : &Values[it->second];
}

void TKey::SetValue(const std::string& name, std::uint32_t type, std::string data) {
  auto [it, added] = ValueIndex.emplace(LowerName(name), Values.size());
  if (added) {
    Values.push_back({name, type, std::move(data)});
  } else {
    Values[it->second].Type = type;
    Values[it->second].Data = std::move(data);
  }
}

std::vector<std::string> SplitKeyPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// An empty path gives root itself.
TKey* Find(TKey& root, const std::vector<std::string>& path) {
  TKey* key = &root;
  for (const auto& part : path) {
    key = key->Child(part);
    if (!key) return nullptr;
  }
  return key;
}

bool ValidKeyName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\\r\n") == std::string::npos;
}

// Unlike a key name, a value name may be empty or hold '\'.
bool ValidValueName(const std::string& name) { return name.find_first_of("\r\n") == std::string::npos; }

}  // namespace platform::reg
