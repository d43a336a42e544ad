#pragma once
// The key tree of the file-backed registry store (platform/registry.h's POSIX store):
// keys with their values in memory, as the store's .reg text (reg_text.h) is read into and
// written from. Names of keys and values compare without regard to ASCII case; keys keep
// the order in which they were added, values the order in which they were first set.
// Every walk over a tree is a loop, not a recursion, so nesting costs no stack.
//
// Thread safety: none of its own; a tree belongs to one store's batch.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::reg {

// The hive the store keeps: its root's one child.
inline constexpr char kLocalMachine[] = "HKEY_LOCAL_MACHINE";

struct TValue {
  std::string Name;
  std::uint32_t Type;
  std::string Data;
};

char Lower(char c);
std::string LowerName(const std::string& name);

// A key: its name, its values and its subkeys, each indexed by lower-case name.
struct TKey {
  std::string Name;
  std::vector<TValue> Values;
  std::unordered_map<std::string, std::size_t> ValueIndex;  // lower-case name -> position
  std::vector<std::unique_ptr<TKey>> Subkeys;
  std::unordered_map<std::string, std::size_t> SubkeyIndex;

  TKey() = default;
  explicit TKey(std::string name) : Name(std::move(name)) {}
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  // Tears the subtree down level by level: a deep chain of keys must not recurse.
  ~TKey();

  TKey* Child(const std::string& name) const;
  // The subkey of that name, added when there is none.
  TKey* AddChild(const std::string& name);
  void RemoveChild(std::size_t position);
  const TValue* FindValue(const std::string& name) const;
  // Sets the value, added after the others when there is none of that name.
  void SetValue(const std::string& name, std::uint32_t type, std::string data);
};

// A key path's parts, split at '\' (empty parts dropped).
std::vector<std::string> SplitKeyPath(const std::string& path);
// The key at path below root, or nullptr.
TKey* Find(TKey& root, const std::vector<std::string>& path);

// Names that the .reg text can hold and give back: a key name is not empty and holds no
// '\', CR or LF; a value name holds no CR or LF.
bool ValidKeyName(const std::string& name);
bool ValidValueName(const std::string& name);

}  // namespace platform::reg
