// POSIX backend of platform/ini.h: the file is read whole and the text rules
// (platform/common/ini_text.cpp) applied to it.
#include "platform/ini.h"

#include <fstream>
#include <sstream>

namespace platform {

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  std::ifstream in(FFileName, std::ios::binary);
  if (!in) return ReadIniText({}, section, key, defaultValue);
  std::ostringstream text;
  text << in.rdbuf();
  return ReadIniText(text.str(), section, key, defaultValue);
}

}  // namespace platform
