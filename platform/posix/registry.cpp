// POSIX backend of platform/registry.h: the whole tree is read from the file for every
// operation and written back whole after every change, so that several programs sharing
// the store always see each other's last change.
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";
constexpr char kLocalMachine[] = "HKEY_LOCAL_MACHINE";

struct TValue {
  std::string Name;
  std::uint32_t Type;
  std::string Data;
};

struct TKey {
  std::string Name;
  std::vector<TValue> Values;
  std::vector<std::unique_ptr<TKey>> Subkeys;
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

TKey* FindChild(TKey& key, const std::string& name) {
  for (auto& sub : key.Subkeys) {
    if (SameName(sub->Name, name)) return sub.get();
  }
  return nullptr;
}

TKey* AddChild(TKey& key, const std::string& name) {
  if (TKey* found = FindChild(key, name)) return found;
  key.Subkeys.push_back(std::make_unique<TKey>());
  key.Subkeys.back()->Name = name;
  return key.Subkeys.back().get();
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

TKey* Find(TKey& root, const std::vector<std::string>& path) {
  TKey* key = &root;
  for (const auto& part : path) {
    key = FindChild(*key, part);
    if (!key) return nullptr;
  }
  return key;
}

void SetValueIn(TKey& key, const std::string& name, std::uint32_t type, std::string data) {
  for (auto& value : key.Values) {
    if (SameName(value.Name, name)) {
      value.Type = type;
      value.Data = std::move(data);
      return;
    }
  }
  key.Values.push_back({name, type, std::move(data)});
}

// ---- reading ----

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses a quoted text at s[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(const std::string& s, std::size_t& pos, std::string& out) {
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < s.size()) c = s[++pos];
    out += c;
  }
  return false;
}

bool ParseHexBytes(const std::string& s, std::string& out) {
  out.clear();
  int high = -1;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t') {
      high = -1;
      continue;
    }
    int d = HexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      out += static_cast<char>(high * 16 + d);
      high = -1;
    }
  }
  return true;
}

// Text values written as hex are UTF-16LE in version 5 files; ours hold 8-bit text only.
std::string NarrowIfWide(const std::string& data) {
  if (data.size() % 2 != 0) return data;
  std::string narrow;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    if (data[i + 1] != 0) return data;
    narrow += data[i];
  }
  return narrow;
}

bool IsTextType(std::uint32_t type) {
  return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

void ParseValueLine(const std::string& line, bool wideHex, TKey& key) {
  std::size_t pos = 0;
  std::string name;
  if (line[0] == '@') {
    pos = 1;
  } else if (!ParseQuoted(line, pos, name)) {
    return;
  }
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] != '=') return;
  ++pos;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  std::string rest = line.substr(pos);
  if (!rest.empty() && rest[0] == '"') {
    std::size_t at = 0;
    std::string text;
    if (ParseQuoted(rest, at, text)) SetValueIn(key, name, kRegSz, text + '\0');
    return;
  }
  std::string lowerRest;
  for (char c : rest) lowerRest += Lower(c);
  if (lowerRest.rfind("dword:", 0) == 0) {
    std::string digits = rest.substr(6);
    if (digits.empty() || digits.size() > 8) return;
    std::uint32_t v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    std::string data(4, '\0');
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    SetValueIn(key, name, kRegDword, data);
    return;
  }
  std::uint32_t type = kRegBinary;
  std::size_t colon;
  if (lowerRest.rfind("hex:", 0) == 0) {
    colon = 3;
  } else if (lowerRest.rfind("hex(", 0) == 0) {
    std::size_t close = lowerRest.find("):", 4);
    if (close == std::string::npos || close == 4) return;
    type = 0;
    for (std::size_t i = 4; i < close; ++i) {
      int d = HexDigit(lowerRest[i]);
      if (d < 0) return;
      type = type * 16 + static_cast<std::uint32_t>(d);
    }
    colon = close + 1;
  } else {
    return;  // "-" (a deletion) or something unknown: nothing to keep
  }
  std::string data;
  if (!ParseHexBytes(rest.substr(colon + 1), data)) return;
  if (wideHex && IsTextType(type)) data = NarrowIfWide(data);
  SetValueIn(key, name, type, data);
}

void Parse(const std::string& text, TKey& root) {
  std::vector<std::string> lines;
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  bool wideHex = true;
  TKey* current = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line == kHeader4) {
      wideHex = false;
      continue;
    }
    if (line == kHeader5 || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.rfind(']');
      current = nullptr;
      if (close == std::string::npos || close < 2 || line[1] == '-') continue;
      current = &root;
      for (const auto& part : SplitKeyPath(line.substr(1, close - 1))) current = AddChild(*current, part);
      if (current == &root) current = nullptr;
      continue;
    }
    // A hex value may go on over lines that end in '\'.
    while (line.back() == '\\' && i + 1 < lines.size()) {
      line.pop_back();
      std::string next = lines[++i];
      std::size_t nf = next.find_first_not_of(" \t");
      line += nf == std::string::npos ? std::string() : next.substr(nf);
      if (line.empty()) break;
    }
    if (current && !line.empty() && (line[0] == '"' || line[0] == '@')) ParseValueLine(line, wideHex, *current);
  }
}

// ---- writing ----

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string HexList(const std::string& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    auto b = static_cast<unsigned char>(data[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string FormatValue(const TValue& value) {
  std::string line = value.Name.empty() ? "@" : Quote(value.Name);
  line += '=';
  const std::string& d = value.Data;
  if (value.Type == kRegSz && !d.empty() && d.back() == '\0' &&
      d.find_first_of(std::string("\0\r\n", 3)) == d.size() - 1) {
    return line + Quote(d.substr(0, d.size() - 1));
  }
  if (value.Type == kRegDword && d.size() == 4) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(d[i]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    return line + buf;
  }
  if (value.Type == kRegBinary) return line + "hex:" + HexList(d);
  std::string bytes = d;
  if (IsTextType(value.Type)) {
    bytes.clear();
    for (char c : d) {
      bytes += c;
      bytes += '\0';
    }
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "hex(%x):", value.Type);
  return line + buf + HexList(bytes);
}

// A key gets a section when it has values, or when nothing below it would bring it back:
// a key with subkeys and no values is implied by its subkeys' sections.
void Format(const TKey& key, const std::string& path, std::string& out) {
  if (!path.empty() && (!key.Values.empty() || (key.Subkeys.empty() && path.find('\\') != std::string::npos))) {
    out += "[" + path + "]\n";
    for (const auto& value : key.Values) out += FormatValue(value) + "\n";
    out += "\n";
  }
  for (const auto& sub : key.Subkeys) Format(*sub, path.empty() ? sub->Name : path + "\\" + sub->Name, out);
}

std::string Folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool CanWriteEntry(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return ::access(path.c_str(), S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK) == 0;
}

bool Load(const std::string& path, TKey& root) {
  root = TKey{};
  AddChild(root, kLocalMachine);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // no store yet: an empty tree
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The registry editor saves version 5 files as UTF-16LE after a byte-order mark. Such a
  // store is read as 8-bit text; one that holds other characters is left alone, as if it
  // could not be read, rather than rewritten without them.
  if (text.compare(0, 2, "\xFF\xFE") == 0) {
    if (text.size() % 2 != 0) return false;
    std::string narrow;
    for (std::size_t i = 2; i < text.size(); i += 2) {
      if (text[i + 1] != 0) return false;
      narrow += text[i];
    }
    text = std::move(narrow);
  }
  Parse(text, root);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the folder and any missing parents.
bool MakeFolders(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (folder != Folder(folder) && !MakeFolders(Folder(folder))) return false;
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

bool Save(const std::string& path, const TKey& root) {
  std::string text = std::string(kHeader5) + "\n\n";
  Format(root, "", text);
  std::string folder = Folder(path);
  if (!MakeFolders(folder)) return false;
  // The new file keeps the old one's permissions.
  struct stat st{};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace

std::string DefaultRegistryPath() {
  const char* env = std::getenv("KARBEX_REGISTRY");
  return env && *env ? env : "/var/lib/karbex/registry.reg";
}

TRegistryStore::TRegistryStore(std::string path) : FPath(std::move(path)) {}

bool TRegistryStore::Writable() const {
  struct stat st{};
  if (::stat(FPath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !CanWriteEntry(FPath)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // A missing folder is made on the first write, below the nearest one that exists.
  std::string folder = Folder(FPath);
  while (::stat(folder.c_str(), &st) != 0 && errno == ENOENT && folder != Folder(folder)) folder = Folder(folder);
  return CanWriteEntry(folder);
}

namespace {
// Loads the store into root and finds the key at path in it.
int LoadAt(const std::string& file, const std::vector<std::string>& path, TKey& root, TKey*& node) {
  if (!Load(file, root)) return kRegAccessDenied;
  node = Find(root, path);
  return node ? kRegSuccess : kRegKeyDeleted;
}
}  // namespace

int TRegistryStore::Resolve(THKey key, std::vector<std::string>& path) const {
  if (key == kHKeyLocalMachine) {
    path = {kLocalMachine};
    return kRegSuccess;
  }
  auto it = FHandles.find(key);
  if (it == FHandles.end()) return kRegInvalidHandle;
  path = it->second.Path;
  return kRegSuccess;
}

int TRegistryStore::OpenKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  TKey root;
  TKey* node = nullptr;
  if (int err = LoadAt(FPath, path, root, node); err != kRegSuccess) return err;
  for (const auto& part : SplitKeyPath(subKey)) path.push_back(part);
  if (!Find(root, path)) return kRegFileNotFound;
  const bool canWrite = access == TRegAccess::AllAccess;
  if (canWrite && !Writable()) return kRegAccessDenied;
  out = FNextHandle++;
  FHandles[out] = {path, canWrite};
  return kRegSuccess;
}

int TRegistryStore::CreateKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  TKey root;
  TKey* key = nullptr;
  if (int err = LoadAt(FPath, path, root, key); err != kRegSuccess) return err;
  bool created = false;
  for (const auto& part : SplitKeyPath(subKey)) {
    path.push_back(part);
    TKey* next = FindChild(*key, part);
    if (!next) {
      next = AddChild(*key, part);
      created = true;
    }
    key = next;
  }
  const bool canWrite = access == TRegAccess::AllAccess;
  if ((created || canWrite) && !Writable()) return kRegAccessDenied;
  if (created && !Save(FPath, root)) return kRegAccessDenied;
  out = FNextHandle++;
  FHandles[out] = {path, canWrite};
  return kRegSuccess;
}

int TRegistryStore::QueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  TKey root;
  TKey* node = nullptr;
  if (int err = LoadAt(FPath, path, root, node); err != kRegSuccess) return err;
  subKeys = static_cast<std::uint32_t>(node->Subkeys.size());
  maxSubKeyLen = 0;
  for (const auto& sub : node->Subkeys) {
    maxSubKeyLen = std::max(maxSubKeyLen, static_cast<std::uint32_t>(sub->Name.size()));
  }
  return kRegSuccess;
}

int TRegistryStore::EnumKey(THKey key, std::uint32_t index, std::string& name) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  TKey root;
  TKey* node = nullptr;
  if (int err = LoadAt(FPath, path, root, node); err != kRegSuccess) return err;
  if (index >= node->Subkeys.size()) return kRegNoMoreItems;
  name = node->Subkeys[index]->Name;
  return kRegSuccess;
}

int TRegistryStore::DeleteKey(THKey parent, const std::string& subKey) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  TKey root;
  TKey* owner = nullptr;
  if (int err = LoadAt(FPath, path, root, owner); err != kRegSuccess) return err;
  auto parts = SplitKeyPath(subKey);
  if (parts.empty()) return kRegAccessDenied;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    owner = FindChild(*owner, parts[i]);
    if (!owner) return kRegFileNotFound;
  }
  for (auto it = owner->Subkeys.begin(); it != owner->Subkeys.end(); ++it) {
    if (!SameName((*it)->Name, parts.back())) continue;
    if (!(*it)->Subkeys.empty() || !Writable()) return kRegAccessDenied;
    owner->Subkeys.erase(it);
    return Save(FPath, root) ? kRegSuccess : kRegAccessDenied;
  }
  return kRegFileNotFound;
}

int TRegistryStore::SetValue(THKey key, const std::string& name, std::uint32_t type, const std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  auto it = FHandles.find(key);
  if ((it != FHandles.end() && !it->second.CanWrite) || !Writable()) return kRegAccessDenied;
  TKey root;
  TKey* node = nullptr;
  if (int err = LoadAt(FPath, path, root, node); err != kRegSuccess) return err;
  SetValueIn(*node, name, type, data);
  return Save(FPath, root) ? kRegSuccess : kRegAccessDenied;
}

int TRegistryStore::QueryValue(THKey key, const std::string& name, std::uint32_t& type, std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  TKey root;
  TKey* node = nullptr;
  if (int err = LoadAt(FPath, path, root, node); err != kRegSuccess) return err;
  for (const auto& value : node->Values) {
    if (SameName(value.Name, name)) {
      type = value.Type;
      data = value.Data;
      return kRegSuccess;
    }
  }
  return kRegFileNotFound;
}

int TRegistryStore::CloseKey(THKey key) {
  if (key == kHKeyLocalMachine) return kRegSuccess;
  return FHandles.erase(key) ? kRegSuccess : kRegInvalidHandle;
}

}  // namespace platform
