#include "platform/dir_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include "tests/support/spawn.h"

namespace fs = std::filesystem;

TEST(WildcardMatch, FollowsTheOriginalSearchRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"1*.htm", "10000001.htm", true},
      {"1*.htm", "10000001.HTM", true},  // case-insensitive, as the original search
      {"1*.htm", "20000001.htm", false},
      {"1*.htm", "1.htm", true},
      {"1*.htm", "10000001.htm.bak", false},
      {"1*.htm", "10000001.old.htm", true},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(DirSearch, YieldsEveryKindOfMatchingEntry) {
  fs::path dir = fs::temp_directory_path() / ("dirsearch-" + std::to_string(testsupport::ProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir / "10000003.htm");  // a directory named like a document
  std::ofstream(dir / "10000001.htm") << "a";
  std::ofstream(dir / "10000002.HTM") << "b";
  std::ofstream(dir / "20000001.htm") << "c";

  platform::TDirSearch search;
  std::set<std::string> found;
  std::string name;
  for (bool ok = search.First(dir.string() + "/1*.htm", name); ok; ok = search.Next(name)) found.insert(name);
  EXPECT_EQ(found, (std::set<std::string>{"10000001.htm", "10000002.HTM", "10000003.htm"}));

  EXPECT_FALSE(search.First((dir / "missing" / "1*.htm").string(), name));
  EXPECT_FALSE(search.First(dir.string() + "/3*.htm", name));
  fs::remove_all(dir);
}
