#include "platform/dir_search.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "tests/support/spawn.h"
#include <filesystem>
#include <fstream>
#include <set>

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

// A search that ends false says why: a folder read to its end (nothing, or nothing more,
// matched), a folder that is not there, or the system's error for a folder that could not
// be opened or read, which a caller must not take for an empty folder.
TEST(DirSearch, LastErrorTellsNoMatchFromAFolderThatCannotBeRead) {
  namespace faults = platform::faults;
  fs::path dir = fs::temp_directory_path() / ("dirsearch-err-" + std::to_string(testsupport::ProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "10000001.htm") << "a";
  std::ofstream(dir / "plain.txt") << "b";
  const std::string folder = dir.string() + "/";

  struct Case {
    const char* what;
    std::string pattern;
    faults::TCall call;  // the call a rule fails; Stat (never made by a search) for none
    int error;           // errno of the failed call
    int expected;        // LastError after First returned false
    platform::TSearchStart::TOutcome outcome;
  } cases[] = {
      {"no match", folder + "3*.htm", faults::TCall::Stat, 0, platform::kErrNone, platform::TSearchStart::NoMatch},
      {"missing folder", folder + "missing/1*.htm", faults::TCall::Stat, 0, platform::kErrPathNotFound,
       platform::TSearchStart::NoFolder},
      {"a file for a folder", folder + "plain.txt/1*.htm", faults::TCall::Stat, 0, platform::kErrPathNotFound,
       platform::TSearchStart::NoFolder},
      {"folder cannot be opened", folder + "1*.htm", faults::TCall::Opendir, EACCES, platform::kErrAccessDenied,
       platform::TSearchStart::Unreadable},
      {"folder cannot be read", folder + "1*.htm", faults::TCall::Readdir, EIO, platform::kErrGeneric,
       platform::TSearchStart::Unreadable},
  };
  for (const auto& c : cases) {
    if (c.error != 0)
      faults::AddRule({.Calls = c.call, .Nth = 1, .FromThenOn = true, .Error = c.error, .Path = folder});
    platform::TDirSearch search;
    std::string name;
    const platform::TSearchStart start = search.First(c.pattern, name);
    EXPECT_FALSE(start) << c.what;
    EXPECT_EQ(start.Outcome, c.outcome) << c.what;
    EXPECT_EQ(start.Error, c.outcome == platform::TSearchStart::NoMatch ? platform::kErrNone : c.expected) << c.what;
    EXPECT_EQ(search.LastError(), c.expected) << c.what;
    faults::Reset();
  }

  // A listing that breaks off after a match: Next says so; one read to its end says nothing.
  platform::TDirSearch search;
  std::string name;
  ASSERT_TRUE(search.First(folder + "1*.htm", name));
  EXPECT_EQ(search.LastError(), platform::kErrNone);
  faults::AddRule({.Calls = faults::TCall::Readdir, .Nth = 1, .FromThenOn = true, .Error = EIO, .Path = ""});
  EXPECT_FALSE(search.Next(name));
  EXPECT_EQ(search.LastError(), platform::kErrGeneric);
  faults::Reset();
  ASSERT_TRUE(search.First(folder + "1*.htm", name));
  EXPECT_FALSE(search.Next(name));
  EXPECT_EQ(search.LastError(), platform::kErrNone);
  fs::remove_all(dir);
}
