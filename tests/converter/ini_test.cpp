#include "platform/ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

TEST(IniReader, FollowsTheProfileReaderRules) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[VIRTUAL_PATH_1]\nPaths=/a/,/b/\n", "/a/,/b/"},
      {"[virtual_path_1]\r\npaths = /a/ \r\n", "/a/"},           // names in any case, blanks dropped
      {"  [ VIRTUAL_PATH_1 ]  \n\t Paths\t=\t x y \n", "x y"},   // inner blanks stay
      {"[VIRTUAL_PATH_1]\nPaths=\"/a/, /b/ \"\n", "/a/, /b/ "},  // quotes go, what they hold stays
      {"[VIRTUAL_PATH_1]\nPaths='/a/'\n", "/a/"},
      {"[VIRTUAL_PATH_1]\nPaths=\"/a/'\n", "\"/a/'"},  // unmatched quotes stay
      {"[VIRTUAL_PATH_1]\nPaths=\"\n", "\""},
      {"[VIRTUAL_PATH_1]\nPaths=first\nPaths=second\n", "first"},  // first key wins
      {"[VIRTUAL_PATH_1]\nPaths=one\n[VIRTUAL_PATH_1]\nPaths=two\n", "one"},
      {"[VIRTUAL_PATH_1]\nOther=1\n[VIRTUAL_PATH_1]\nPaths=two\n", "dflt"},  // only the first section
      {"[Paths]\nVIRTUAL_PATH_1=/a/\n", "dflt"},                             // section and key the wrong way round
      {"Paths=/a/\n[VIRTUAL_PATH_1]\n", "dflt"},                             // a key before any section
      {"[OTHER]\nPaths=/x/\n[VIRTUAL_PATH_1]\nPaths=/a/", "/a/"},            // no line end at the end
      {"[VIRTUAL_PATH_1]\nPaths=\n", ""},
      {"[VIRTUAL_PATH_1]\nPaths = a=b\n", "a=b"},
      {"[VIRTUAL_PATH_1]\n;Paths=/c/\nPaths=/a/\n", "/a/"},
      {"[VIRTUAL_PATH_1]\nPaths=/a/ ; the roots\n", "/a/ ; the roots"},  // no comments after a value
      {"[VIRTUAL_PATH_1]\nPaths=\"/a/\" ; x\n", "\"/a/\" ; x"},
      {"", "dflt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ReadIniText(c.text, "VIRTUAL_PATH_1", "Paths", "dflt"), c.expected) << c.text;
  }
}

TEST(IniReader, KeepsAtMost2047CharactersAndReadsFiles) {
  const std::string longValue(3000, 'x');
  EXPECT_EQ(platform::ReadIniText("[S]\nK=" + longValue + "\n", "S", "K", ""), std::string(2047, 'x'));
  EXPECT_EQ(platform::ReadIniText("[S]\nK=\"" + longValue + "\"\n", "S", "K", ""), std::string(2047, 'x'));

  auto path = std::filesystem::temp_directory_path() / "karbex-ini-test.ini";
  std::ofstream(path) << "[S]\nK = v\n";
  EXPECT_EQ(platform::TIniFile(path.string()).ReadString("s", "k", "d"), "v");
  std::filesystem::remove(path);
  EXPECT_EQ(platform::TIniFile(path.string()).ReadString("s", "k", "d"), "d");
}
