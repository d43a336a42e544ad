#pragma once
// Initialisation files read with the rules of the Windows profile reader: section and
// key names compare case-insensitively (ASCII), blanks around names and values are
// dropped, a value in matching quotes ('...' or "...") loses them, the first matching
// section and, within it, the first matching key win, and a value keeps at most
// kIniValueMax characters. A missing or unreadable file gives the default.
//
// The file is read at each ReadString call; nothing is ever written.
// Thread safety: a TIniFile is immutable and may be shared.

#include <cstddef>
#include <string>

namespace platform {

inline constexpr std::size_t kIniValueMax = 2047;

class TIniFile {
public:
  explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}
  const std::string& FileName() const noexcept { return FFileName; }
  std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const;

private:
  std::string FFileName;
};

// The same rules over text already in memory (the file's bytes).
std::string ReadIniText(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& defaultValue);

}  // namespace platform
