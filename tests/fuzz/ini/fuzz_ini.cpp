// The initialisation-file reader over any text. The input's first line is the section
// asked for, its second the key, the rest the file.
#include "fuzz_check.h"
#include "platform/ini.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string Line(const std::string& input, std::size_t& pos) {
  std::size_t end = input.find('\n', pos);
  if (end == std::string::npos) end = input.size();
  std::string line = input.substr(pos, end - pos);
  pos = end < input.size() ? end + 1 : end;
  return line;
}

std::string OtherCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

const std::string& TempFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/karbex-fuzz-ini-" + std::to_string(::getpid());
  }();
  return path;
}

void RemoveTempFile() { ::unlink(TempFile().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  const std::string section = Line(input, pos);
  const std::string key = Line(input, pos);
  const std::string text = input.substr(pos);
  const std::string fallback = "\x01no such key";

  const std::string value = platform::ReadIniText(text, section, key, fallback);
  FUZZ_CHECK(value.size() <= platform::kIniValueMax, "a value keeps at most kIniValueMax characters");
  FUZZ_CHECK(platform::ReadIniText(text, OtherCase(section), OtherCase(key), fallback) == value,
             "section and key names compare without regard to ASCII case");

  // The file gives what its bytes give.
  static const bool cleanup = [] { return std::atexit(RemoveTempFile) == 0; }();
  (void)cleanup;
  {
    std::ofstream out(TempFile(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  FUZZ_CHECK(platform::TIniFile(TempFile()).ReadString(section, key, fallback) == value,
             "the file reads as its text does");
  return 0;
}
