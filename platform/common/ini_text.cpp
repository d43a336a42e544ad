// The initialisation-file rules over text (platform/ini.h), the same for every backend.
#include "platform/common/ini_text.h"
#include "platform/ini.h"

namespace platform {
namespace {

// LF is absent because lines are split at it before trimming; CR counts as blank, so CRLF lines
// lose theirs.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s, std::size_t from, std::size_t to) {
  while (from < to && IsBlank(s[from])) ++from;
  while (to > from && IsBlank(s[to - 1])) --to;
  return s.substr(from, to - from);
}

// Folds ASCII letters only, whatever the locale; other bytes must be equal.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Quotes go before the cut, so valueMax counts only what they enclose. One matching pair is taken
// off, and blanks inside it stay; a lone quote character is kept.
std::string Finish(std::string value, std::size_t valueMax) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.size() > valueMax) value.resize(valueMax);
  return value;
}

}  // namespace

std::string ReadIniText(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& defaultValue) {
  return ReadIniTextUpTo(text, section, key, defaultValue, kIniValueMax);
}

// Scans line by line and returns at the first matching key, so a later duplicate is ignored; the
// default serves when the section or key is not found.
std::string ReadIniTextUpTo(const std::string& text, const std::string& section, const std::string& key,
                            const std::string& defaultValue, std::size_t valueMax) {
  const std::string wantSection = Trim(section, 0, section.size());
  const std::string wantKey = Trim(key, 0, key.size());
  bool seenSection = false;  // the first matching section has begun
  bool inSection = false;
  // A UTF-8 byte-order mark is no part of the first line.
  std::size_t pos = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text, pos, end);
    pos = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (inSection) break;  // only the first section of that name is looked at
      std::size_t close = line.find(']');
      // A header without ']' takes the rest of the line as its name.
      std::string name = Trim(line, 1, close == std::string::npos ? line.size() : close);
      inSection = !seenSection && SameName(name, wantSection);
      seenSection = seenSection || inSection;
      continue;
    }
    // Only a ';' that starts the line makes a comment: "a=1;2" has the value "1;2".
    if (!inSection || line.front() == ';') continue;
    std::size_t eq = line.find('=');
    std::string name = Trim(line, 0, eq == std::string::npos ? line.size() : eq);
    if (!SameName(name, wantKey)) continue;
    // A key without '=' is present but empty, so the default is not used.
    if (eq == std::string::npos) return Finish({}, valueMax);
    return Finish(Trim(line, eq + 1, line.size()), valueMax);
  }
  // The default is cut to length too but, unlike a value from the text, keeps its quotes.
  return defaultValue.size() > valueMax ? defaultValue.substr(0, valueMax) : defaultValue;
}

}  // namespace platform
