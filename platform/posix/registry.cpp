// POSIX backend of platform/registry.h. A batch holds an flock() on the lock file beside
// the store from its first read to its commit, so another process's load-modify-save
// never interleaves with ours. Keys index their subkeys and values by lower-case name;
// every walk over the tree (reading, writing, tearing down) is a loop, not a recursion,
// so nesting costs no stack.
#include "platform/posix/syscalls.h"
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <unordered_map>

namespace platform {
using posix::Sys;
namespace {

constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";
constexpr char kLocalMachine[] = "HKEY_LOCAL_MACHINE";

long SystemRead(int fd, void* buffer, std::size_t count) { return static_cast<long>(Sys.Read(fd, buffer, count)); }
TRegistryReadCall ReadCall = &SystemRead;

struct TValue {
  std::string Name;
  std::uint32_t Type;
  std::string Data;
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerName(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = Lower(c);
  return out;
}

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
  ~TKey() {
    std::vector<std::unique_ptr<TKey>> pending = std::move(Subkeys);
    while (!pending.empty()) {
      std::unique_ptr<TKey> key = std::move(pending.back());
      pending.pop_back();
      for (auto& sub : key->Subkeys) pending.push_back(std::move(sub));
      key->Subkeys.clear();
    }
  }

  TKey* Child(const std::string& name) const {
    auto it = SubkeyIndex.find(LowerName(name));
    return it == SubkeyIndex.end() ? nullptr : Subkeys[it->second].get();
  }
  TKey* AddChild(const std::string& name) {
    auto [it, added] = SubkeyIndex.emplace(LowerName(name), Subkeys.size());
    if (added) Subkeys.push_back(std::make_unique<TKey>(name));
    return Subkeys[it->second].get();
  }
  void RemoveChild(std::size_t position) {
    SubkeyIndex.erase(LowerName(Subkeys[position]->Name));
    Subkeys.erase(Subkeys.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < Subkeys.size(); ++i) SubkeyIndex[LowerName(Subkeys[i]->Name)] = i;
  }
  const TValue* FindValue(const std::string& name) const {
    auto it = ValueIndex.find(LowerName(name));
    return it == ValueIndex.end() ? nullptr : &Values[it->second];
  }
  void SetValue(const std::string& name, std::uint32_t type, std::string data) {
    auto [it, added] = ValueIndex.emplace(LowerName(name), Values.size());
    if (added) {
      Values.push_back({name, type, std::move(data)});
    } else {
      Values[it->second].Type = type;
      Values[it->second].Data = std::move(data);
    }
  }
};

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
    key = key->Child(part);
    if (!key) return nullptr;
  }
  return key;
}

bool ValidKeyName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\\r\n") == std::string::npos;
}

bool ValidValueName(const std::string& name) { return name.find_first_of("\r\n") == std::string::npos; }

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

// The part after '=' of a value line that is given as hex ("hex:" or "hex(n):").
bool IsHexValueLine(const std::string& line) {
  std::size_t pos = 0;
  std::string name;
  if (line[0] == '@') {
    pos = 1;
  } else if (line[0] != '"' || !ParseQuoted(line, pos, name)) {
    return false;
  }
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] != '=') return false;
  ++pos;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return pos + 3 <= line.size() && LowerName(line.substr(pos, 3)) == "hex";
}

// A line that goes on a hex value: hex digits, commas and blanks, maybe a final '\'.
bool IsHexContinuation(const std::string& line) {
  if (line.empty()) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 == line.size()) continue;
    if (c != ',' && c != ' ' && c != '\t' && HexDigit(c) < 0) return false;
  }
  return true;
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
    if (ParseQuoted(rest, at, text)) key.SetValue(name, kRegSz, text + '\0');
    return;
  }
  std::string lowerRest = LowerName(rest);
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
    key.SetValue(name, kRegDword, data);
    return;
  }
  std::uint32_t type = kRegBinary;
  std::size_t colon;
  if (lowerRest.rfind("hex:", 0) == 0) {
    colon = 3;
  } else if (lowerRest.rfind("hex(", 0) == 0) {
    std::size_t close = lowerRest.find("):", 4);
    if (close == std::string::npos || close == 4 || close > 12) return;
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
  key.SetValue(name, type, std::move(data));
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t first = line.find_first_not_of(" \t");
    lines.push_back(first == std::string::npos ? std::string() : line.substr(first));
    start = end + 1;
  }
  return lines;
}

// Reads the tree from text. False (with the reason) for a tree the store cannot keep.
bool Parse(const std::string& text, TKey& root, std::string& problem) {
  const std::vector<std::string> lines = SplitLines(text);
  bool wideHex = true;
  TKey* current = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (line.empty()) continue;
    if (line == kHeader4) {
      wideHex = false;
      continue;
    }
    if (line == kHeader5 || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.rfind(']');
      current = nullptr;
      // "[-...]" deletes a key and "[\...]" names no hive: neither is a key to keep.
      if (close == std::string::npos || close < 2 || line[1] == '-' || line[1] == '\\') continue;
      const auto parts = SplitKeyPath(line.substr(1, close - 1));
      if (parts.size() > kRegMaxDepth + 1) {
        problem = "keys nested deeper than " + std::to_string(kRegMaxDepth) + " levels (line " +
                  std::to_string(i + 1) + ")";
        return false;
      }
      current = &root;
      for (const auto& part : parts) current = current->AddChild(part);
      if (current == &root) current = nullptr;
      continue;
    }
    if (line[0] != '"' && line[0] != '@') continue;
    // A hex value may go on over lines that end in '\', as long as what follows is hex.
    if (IsHexValueLine(line)) {
      while (line.back() == '\\') {
        line.pop_back();
        if (i + 1 >= lines.size() || !IsHexContinuation(lines[i + 1])) break;
        line += lines[++i];
      }
      if (line.empty()) continue;
    }
    if (current) ParseValueLine(line, wideHex, *current);
  }
  return true;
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

void AppendHexList(const std::string& data, std::string& out) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    auto b = static_cast<unsigned char>(data[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

void AppendValue(const TValue& value, std::string& out) {
  out += value.Name.empty() ? "@" : Quote(value.Name);
  out += '=';
  const std::string& d = value.Data;
  if (value.Type == kRegSz && !d.empty() && d.back() == '\0' &&
      d.find_first_of(std::string("\0\r\n", 3)) == d.size() - 1) {
    out += Quote(d.substr(0, d.size() - 1));
  } else if (value.Type == kRegDword && d.size() == 4) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(d[i]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    out += buf;
  } else if (value.Type == kRegBinary) {
    out += "hex:";
    AppendHexList(d, out);
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", value.Type);
    out += buf;
    if (IsTextType(value.Type)) {
      std::string wide;
      wide.reserve(d.size() * 2);
      for (char c : d) {
        wide += c;
        wide += '\0';
      }
      AppendHexList(wide, out);
    } else {
      AppendHexList(d, out);
    }
  }
  out += '\n';
}

// A key gets a section when it has values, or when nothing below it would bring it back:
// a key with subkeys and no values is implied by its subkeys' sections, and the local
// machine's hive is always there. Keys come in depth-first order, each before its subkeys.
std::string Format(const TKey& root) {
  std::string out = std::string(kHeader5) + "\n\n";
  struct TItem {
    const TKey* Key;
    std::string Path;
  };
  std::vector<TItem> pending;
  for (auto it = root.Subkeys.rbegin(); it != root.Subkeys.rend(); ++it) pending.push_back({it->get(), (*it)->Name});
  while (!pending.empty()) {
    TItem item = std::move(pending.back());
    pending.pop_back();
    const TKey& key = *item.Key;
    const bool isHive = item.Path.find('\\') == std::string::npos;
    const bool localMachine = isHive && LowerName(item.Path) == LowerName(kLocalMachine);
    if (!key.Values.empty() || (key.Subkeys.empty() && !localMachine)) {
      out += "[" + item.Path + "]\n";
      for (const auto& value : key.Values) AppendValue(value, out);
      out += "\n";
    }
    for (auto it = key.Subkeys.rbegin(); it != key.Subkeys.rend(); ++it) {
      pending.push_back({it->get(), item.Path + "\\" + (*it)->Name});
    }
  }
  return out;
}

// ---- the file ----

std::string Folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string SystemText(int err) { return std::strerror(err); }

bool CanWriteEntry(const std::string& path) {
  struct stat st{};
  if (Sys.Stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return Sys.Access(path.c_str(), S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK) == 0;
}

// Opens a file that must be a regular one without waiting on it (a FIFO would block an
// ordinary open for ever). -1 with errno set; EINVAL for anything but a regular file.
int OpenRegular(const std::string& path, int flags, mode_t mode = 0) {
  int fd = Sys.Open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st{};
  if (Sys.Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Sys.Close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool OwnedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::string OwnedByAnother(const std::string& path, const struct stat& st) {
  return path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
}

// The folder that will hold a file, and every folder above it, can be changed by nobody
// but us and root: a folder another user may write could have the file swapped under
// us. A sticky folder (/tmp) lets others add files but not replace ours. Folders still
// to be made will be ours; the nearest one that exists is judged, and those above it.
bool TrustedFolders(std::string folder, std::string& problem) {
  struct stat st{};
  while (Sys.Stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || folder == Folder(folder)) {
      problem = folder + ": " + SystemText(errno);
      return false;
    }
    folder = Folder(folder);
  }
  for (;;) {
    if (Sys.Stat(folder.c_str(), &st) != 0) {
      problem = folder + ": " + SystemText(errno);
      return false;
    }
    if (!OwnedByUsOrRoot(st)) {
      problem = "folder " + OwnedByAnother(folder, st);
      return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      problem = "folder " + folder + " is writable by group or others without the sticky bit";
      return false;
    }
    const std::string up = Folder(folder);
    if (up == folder) return true;
    folder = up;
  }
}

// A file that another user owns (or, through a link, leads to one that another user
// owns) is theirs to change. A missing file is trusted: we make it.
bool TrustedFile(const std::string& path, bool linkAllowed, std::string& problem) {
  struct stat st{};
  if (Sys.Lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + SystemText(errno);
    return false;
  }
  if (!OwnedByUsOrRoot(st)) {
    problem = OwnedByAnother(path, st);
    return false;
  }
  if (!S_ISLNK(st.st_mode)) return true;
  if (!linkAllowed) {
    problem = path + " is a symbolic link";
    return false;
  }
  if (Sys.Stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + SystemText(errno);
    return false;
  }
  if (!OwnedByUsOrRoot(st)) {
    problem = OwnedByAnother(path, st) + " (through a symbolic link)";
    return false;
  }
  return true;
}

// The file's bytes; a missing file is an empty store. False, with the reason, otherwise.
bool ReadStoreFile(const std::string& path, std::string& text, std::string& problem) {
  text.clear();
  struct stat st{};
  if (Sys.Stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + SystemText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    problem = path + ": not a regular file";
    return false;
  }
  int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + (errno == EINVAL ? std::string("not a regular file") : SystemText(errno));
    return false;
  }
  char buf[65536];
  for (;;) {
    long n = ReadCall(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read that fails part-way is no end of file: what came before is not the store.
      problem = path + ": read error: " + SystemText(errno);
      Sys.Close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  Sys.Close(fd);
  return true;
}

// Text as the store reads it: the registry editor saves version 5 files as UTF-16LE
// after a byte-order mark. Such a file is read as 8-bit text; one that holds other
// characters is refused rather than rewritten without them.
bool Decode(std::string& text, std::string& problem) {
  if (text.compare(0, 2, "\xFF\xFE") != 0) return true;
  if (text.size() % 2 != 0) {
    problem = "UTF-16 text of odd length";
    return false;
  }
  std::string narrow;
  narrow.reserve(text.size() / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    if (text[i + 1] != 0) {
      problem = "characters beyond 8 bits";
      return false;
    }
    narrow += text[i];
  }
  text = std::move(narrow);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = Sys.Write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the folder and any missing parents.
bool MakeFolders(const std::string& folder) {
  std::vector<std::string> missing;
  std::string at = folder;
  struct stat st{};
  while (Sys.Stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || at == Folder(at)) return false;
    missing.push_back(at);
    at = Folder(at);
  }
  if (!S_ISDIR(st.st_mode)) return false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Sys.Mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes text as the store's new content: temporary file, sync, rename, folder sync.
bool Save(const std::string& path, const std::string& text, std::string& problem) {
  const std::string folder = Folder(path);
  // The new file keeps the old one's permissions.
  struct stat st{};
  const mode_t mode = Sys.Stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  std::string temp = path + ".XXXXXX";
  int fd = Sys.Mkstemp(temp.data());
  if (fd < 0) {
    problem = path + ": cannot make a temporary file: " + SystemText(errno);
    return false;
  }
  bool ok = Sys.Fchmod(fd, mode) == 0 && WriteAll(fd, text) && Sys.Fsync(fd) == 0;
  int err = errno;
  if (Sys.Close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && Sys.Rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    Sys.Unlink(temp.c_str());
    problem = path + ": cannot write: " + SystemText(err);
    return false;
  }
  int dirFd = Sys.Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd >= 0) {
    Sys.Fsync(dirFd);
    Sys.Close(dirFd);
  }
  return true;
}

}  // namespace

// ---- the batch ----

struct TRegistryStore::TBatch {
  TKey Root;
  int Error = kRegSuccess;  // the store could not be read: every operation gives this
  bool Writable = false;
  bool Changed = false;
  int LockFd = -1;

  ~TBatch() {
    if (LockFd >= 0) Sys.Close(LockFd);  // closing lets the lock go
  }
};

bool NormalizeRegistryText(const std::string& text, std::string& written, std::string& problem) {
  std::string decoded = text;
  if (!Decode(decoded, problem)) return false;
  TKey root;
  root.AddChild(kLocalMachine);
  if (!Parse(decoded, root, problem)) return false;
  written = Format(root);
  return true;
}

void SetRegistryReadCall(TRegistryReadCall call) { ReadCall = call ? call : &SystemRead; }

std::string DefaultRegistryPath() {
  const char* env = std::getenv("KARBEX_REGISTRY");
  return env && *env ? env : "/var/lib/karbex/registry.reg";
}

TRegistryStore::TRegistryStore(std::string path) : FPath(std::move(path)) {}

// A batch that was never committed changes nothing.
TRegistryStore::~TRegistryStore() = default;

bool TRegistryStore::Writable() const {
  struct stat st{};
  if (Sys.Stat(FPath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !CanWriteEntry(FPath)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // A missing folder is made when a batch begins, below the nearest one that exists.
  std::string folder = Folder(FPath);
  while (Sys.Stat(folder.c_str(), &st) != 0 && errno == ENOENT && folder != Folder(folder)) folder = Folder(folder);
  return CanWriteEntry(folder);
}

bool TRegistryStore::Trusted(std::string& problem) const {
  problem.clear();
  std::string reason;
  if (TrustedFolders(Folder(FPath), reason) && TrustedFile(FPath, true, reason) &&
      TrustedFile(FPath + ".lock", false, reason)) {
    return true;
  }
  problem = FPath + " cannot be trusted: " + reason;
  return false;
}

int TRegistryStore::Begin() {
  if (FBatch) return FBatch->Error;
  FBatch = std::make_unique<TBatch>();
  FProblem.clear();
  TBatch& batch = *FBatch;
  if (!Trusted(FProblem)) {
    batch.Error = kRegAccessDenied;
    return batch.Error;
  }
  batch.Writable = Writable() && MakeFolders(Folder(FPath));
  // Without the right to write the store nobody can be changing it under us through
  // this lock either; a reader then goes without it (the store is only ever renamed
  // into place, so a read sees one whole version).
  const std::string lockPath = FPath + ".lock";
  // O_NOFOLLOW: a link put in the lock's place must not make us create or lock a file
  // elsewhere.
  batch.LockFd = batch.Writable ? OpenRegular(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0644) : -1;
  // A lock file of someone else's that we may only read locks as well.
  if (batch.LockFd < 0 && (!batch.Writable || errno == EACCES))
    batch.LockFd = OpenRegular(lockPath, O_RDONLY | O_NOFOLLOW);
  if (batch.LockFd < 0 && errno == ELOOP) {
    FProblem = lockPath + " is a symbolic link";
    batch.Error = kRegAccessDenied;
    return batch.Error;
  }
  if (batch.LockFd < 0 && batch.Writable) {
    FProblem = lockPath + ": " + (errno == EINVAL ? std::string("not a regular file") : SystemText(errno));
    batch.Error = kRegIoFailed;
    return batch.Error;
  }
  // The lock we hold is the one judged, not whatever lay at its path a moment earlier.
  struct stat lockStat{};
  if (batch.LockFd >= 0 && (Sys.Fstat(batch.LockFd, &lockStat) != 0 || !OwnedByUsOrRoot(lockStat))) {
    FProblem = FPath + " cannot be trusted: " + OwnedByAnother(lockPath, lockStat);
    batch.Error = kRegAccessDenied;
    return batch.Error;
  }
  if (batch.LockFd >= 0) {
    while (Sys.Flock(batch.LockFd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        FProblem = lockPath + ": cannot lock: " + SystemText(errno);
        batch.Error = kRegIoFailed;
        return batch.Error;
      }
    }
  }
  std::string text;
  if (!ReadStoreFile(FPath, text, FProblem)) {
    batch.Error = kRegIoFailed;
    return batch.Error;
  }
  batch.Root.AddChild(kLocalMachine);
  std::string problem;
  if (!Decode(text, problem) || !Parse(text, batch.Root, problem)) {
    FProblem = FPath + ": " + problem;
    batch.Error = kRegCorrupt;
  }
  return batch.Error;
}

int TRegistryStore::Commit() {
  if (!FBatch) return kRegSuccess;
  int result = kRegSuccess;
  if (FBatch->Error == kRegSuccess && FBatch->Changed && !Save(FPath, Format(FBatch->Root), FProblem)) {
    result = kRegIoFailed;
  }
  FBatch.reset();
  return result;
}

int TRegistryStore::Flush() {
  if (!FBatch || FBatch->Error != kRegSuccess || !FBatch->Changed) return kRegSuccess;
  if (!Save(FPath, Format(FBatch->Root), FProblem)) {
    FBatch.reset();
    return kRegIoFailed;
  }
  FBatch->Changed = false;
  return kRegSuccess;
}

bool TRegistryStore::HasChanges() const noexcept { return FBatch && FBatch->Changed; }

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
  if (int err = Begin(); err != kRegSuccess) return err;
  TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  for (const auto& part : SplitKeyPath(subKey)) {
    node = node->Child(part);
    if (!node) return kRegFileNotFound;
    path.push_back(part);
  }
  const bool canWrite = access == TRegAccess::AllAccess;
  if (canWrite && !FBatch->Writable) return kRegAccessDenied;
  out = FNextHandle++;
  FHandles[out] = {path, canWrite};
  return kRegSuccess;
}

int TRegistryStore::CreateKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  const auto parts = SplitKeyPath(subKey);
  if (path.size() + parts.size() > kRegMaxDepth + 1) return kRegInvalidParameter;
  // Everything is checked before the first key is added: a refused create adds none.
  std::size_t existing = 0;
  for (TKey* at = node; existing < parts.size(); ++existing) {
    at = at->Child(parts[existing]);
    if (!at) break;
  }
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (!ValidKeyName(parts[i])) return kRegInvalidParameter;
  }
  const bool canWrite = access == TRegAccess::AllAccess;
  if ((existing < parts.size() || canWrite) && !FBatch->Writable) return kRegAccessDenied;
  for (const auto& part : parts) {
    node = node->AddChild(part);
    path.push_back(part);
  }
  if (existing < parts.size()) FBatch->Changed = true;
  out = FNextHandle++;
  FHandles[out] = {path, canWrite};
  return kRegSuccess;
}

int TRegistryStore::QueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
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
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  if (index >= node->Subkeys.size()) return kRegNoMoreItems;
  name = node->Subkeys[index]->Name;
  return kRegSuccess;
}

int TRegistryStore::DeleteKey(THKey parent, const std::string& subKey) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  TKey* owner = Find(FBatch->Root, path);
  if (!owner) return kRegKeyDeleted;
  auto parts = SplitKeyPath(subKey);
  if (parts.empty()) return kRegAccessDenied;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    owner = owner->Child(parts[i]);
    if (!owner) return kRegFileNotFound;
  }
  auto it = owner->SubkeyIndex.find(LowerName(parts.back()));
  if (it == owner->SubkeyIndex.end()) return kRegFileNotFound;
  if (!owner->Subkeys[it->second]->Subkeys.empty() || !FBatch->Writable) return kRegAccessDenied;
  owner->RemoveChild(it->second);
  FBatch->Changed = true;
  return kRegSuccess;
}

int TRegistryStore::SetValue(THKey key, const std::string& name, std::uint32_t type, const std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  auto handle = FHandles.find(key);
  if (handle != FHandles.end() && !handle->second.CanWrite) return kRegAccessDenied;
  if (int err = Begin(); err != kRegSuccess) return err;
  if (!FBatch->Writable) return kRegAccessDenied;
  if (!ValidValueName(name)) return kRegInvalidParameter;
  TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  node->SetValue(name, type, data);
  FBatch->Changed = true;
  return kRegSuccess;
}

int TRegistryStore::QueryValue(THKey key, const std::string& name, std::uint32_t& type, std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  const TValue* value = node->FindValue(name);
  if (!value) return kRegFileNotFound;
  type = value->Type;
  data = value->Data;
  return kRegSuccess;
}

int TRegistryStore::EnumValue(THKey key, std::uint32_t index, std::string& name, std::uint32_t& type,
                              std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  if (index >= node->Values.size()) return kRegNoMoreItems;
  const TValue& value = node->Values[index];
  name = value.Name;
  type = value.Type;
  data = value.Data;
  return kRegSuccess;
}

int TRegistryStore::CloseKey(THKey key) {
  if (key == kHKeyLocalMachine) return kRegSuccess;
  return FHandles.erase(key) ? kRegSuccess : kRegInvalidHandle;
}

}  // namespace platform
