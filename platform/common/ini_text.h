#pragma once
// The initialisation-file rules over text (platform/ini.h's ReadIniText) with the value's
// greatest length given: a backend that reads a file in another form (the Windows
// backend's UTF-16 files) cuts the value at kIniValueMax characters of that form itself.

#include <cstddef>
#include <string>

namespace platform {

std::string ReadIniTextUpTo(const std::string& text, const std::string& section, const std::string& key,
                            const std::string& defaultValue, std::size_t valueMax);

}  // namespace platform
