// The .reg text of the file-backed registry store (reg_text.h).
#include "platform/common/reg_text.h"

#include "platform/registry.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace platform {
namespace reg {
namespace {

constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";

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

bool IsTextType(std::uint32_t type) { return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz; }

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

}  // namespace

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
        problem =
            "keys nested deeper than " + std::to_string(kRegMaxDepth) + " levels (line " + std::to_string(i + 1) + ")";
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

}  // namespace reg

bool NormalizeRegistryText(const std::string& text, std::string& written, std::string& problem) {
  std::string decoded = text;
  if (!reg::Decode(decoded, problem)) return false;
  reg::TKey root;
  root.AddChild(reg::kLocalMachine);
  if (!reg::Parse(decoded, root, problem)) return false;
  written = reg::Format(root);
  return true;
}

}  // namespace platform
