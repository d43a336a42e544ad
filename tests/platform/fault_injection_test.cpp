// The fault-injection seam under the file layer: failing chosen calls, counting them,
// and the power-cut model.
#include "platform/fault_injection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/dir_search.h"
#include "platform/durable.h"
#include "platform/file.h"
#include "platform/folder_lock.h"
#include "platform/posix/syscalls.h"

namespace fs = std::filesystem;
namespace faults = platform::faults;
using faults::TCall;
using platform::TAccess;
using platform::TDisposition;
using platform::TFile;
using platform::TShare;

namespace {

// The stream is a temporary, so the text is flushed and the file closed before the function
// returns. An existing file is truncated first.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so a comparison with "" does not show
// that the file exists.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Closes fd without letting the close touch the errno of the call before it.
int CloseKeepingErrno(int fd, int rc) {
  // The call that produced rc ran while the arguments were evaluated, so errno still holds its
  // value here and has to be saved before Close can overwrite it.
  const int err = errno;
  platform::posix::Sys.Close(fd);
  errno = err;
  return rc;
}

// Inside a child that loses power: gtest assertions would be lost with it.
void Must(bool ok, const std::string& what) {
  // RunAndCut's child catches the exception, sends its text through the pipe as a step and exits
  // with 1, so the parent's exit code check fails and prints the text.
  if (!ok) throw std::runtime_error(what);
}

// Every regular file below dir with its bytes, and every folder as "name/".
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      // The trailing slash keeps an empty folder apart from an empty file: "made/" and "made" are
      // different keys, though both map to "".
      tree[rel + "/"] = "";
    } else {
      tree[rel] = ReadText(entry.path());
    }
  }
  return tree;
}

// P and FDir are public because the case tables hold functions that reach the fixture through a
// reference passed to them, from outside its own members.
class FaultInjectionTest : public ::testing::Test {
public:
  std::string P(const std::string& name) const { return (FDir / name).string(); }
  fs::path FDir;

protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("seamtest-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    // The folder has to exist before canonical is called below, which fails on a path that is not
    // there.
    fs::create_directories(FDir / "sub");
    // Paths are compared as the kernel reports them for descriptors.
    FDir = fs::canonical(FDir);
    WriteText(FDir / "old", "original");
    WriteText(FDir / "sub" / "keep", "kept");
  }
  void TearDown() override {
    // An ASSERT that fails leaves its test before the Reset at the end of the loop, so rules are
    // dropped here too and cannot reach the next test.
    faults::Reset();
    std::error_code ec;
    // Gives the owner full rights again so the folder can be emptied. The error code overload
    // keeps a failed cleanup from throwing.
    fs::permissions(FDir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(FDir, ec);
  }

  // Runs the work with an open ReadWrite handle on "old" and returns 0 or the kErr* code.
  static int Io(const std::function<void()>& work) {
    // Only TIoError becomes a number; another exception passes through and fails the test.
    try {
      work();
      return platform::kErrNone;
    } catch (const platform::TIoError& e) {
      return e.Code();
    }
  }
};

// ---- failing one call of each kind ----

struct TKindCase {
  // One row of the table: which call to fail, with which errno, and what the operation built on it
  // must then report.
  TCall Call;
  int Error;
  // Takes three forms: a kErr* code from the file layer, 1 from an operation that only says true
  // or false, and -1 from a system call made directly through Sys.
  int Expected;  // what the operation reports when the call fails
  // Runs the operation once; 0 when it succeeded.
  std::function<int(FaultInjectionTest&, TFile& held)> Operation;
  // What must still hold after the failed call (the call did nothing).
  std::function<void(FaultInjectionTest&)> Unchanged;
};

// Each operation runs twice under one rule. The first run meets the failure and must report it;
// the second must succeed, which shows that the rule is spent and that the failure left nothing
// behind that blocks a repeat.
TEST_F(FaultInjectionTest, EachCallKindFailsOnceWithItsErrorAndTheNextCallWorks) {
  using namespace platform;
  using platform::posix::Sys;
  // Turns a yes or no answer into the table's convention, so false counts as failure 1 and true as
  // 0.
  auto flag = [](bool ok) { return ok ? kErrNone : 1; };
  const std::vector<TKindCase> cases = {
      {TCall::Open, EIO, kErrGeneric,
       [](FaultInjectionTest& t, TFile&) {
         TFile f;
         return TFile::Open(t.P("old"), TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, f);
       },
       nullptr},
      {TCall::Create, ENOSPC, kErrDiskFull,
       [](FaultInjectionTest& t, TFile&) {
         // CreateNew needs the name to be free, so a successful run removes the file again after
         // closing it.
         TFile f;
         int rc = TFile::Open(t.P("fresh"), TAccess::ReadWrite, TShare::None, TDisposition::CreateNew, f);
         f.Close();
         if (rc == kErrNone) fs::remove(t.P("fresh"));
         return rc;
       },
       [](FaultInjectionTest& t) { EXPECT_FALSE(fs::exists(t.P("fresh"))); }},
      {TCall::Fstat, EIO, kErrGeneric,
       [](FaultInjectionTest& t, TFile&) {
         // Open makes an fstat of its own, so a failure there has to fail the whole open; the next
         // case fails the one made by Size.
         TFile f;
         return TFile::Open(t.P("old"), TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, f);
       },
       nullptr},
      {TCall::Fstat, EIO, kErrGeneric, [](FaultInjectionTest&, TFile& held) { return Io([&] { held.Size(); }); },
       nullptr},
      {TCall::Pread, EIO, kErrGeneric,
       [](FaultInjectionTest&, TFile& held) {
         char buf[8];
         return Io([&] { held.ReadAt(0, buf, sizeof buf); });
       },
       nullptr},
      {TCall::Preadv, EIO, kErrGeneric,
       [](FaultInjectionTest&, TFile& held) {
         char buf[16];
         // Reads 8 bytes in pieces of 4 placed 8 apart: file bytes 0 to 3 land at buf[0] and bytes
         // 4 to 7 at buf[8], which fits the 16 byte buffer.
         return Io([&] { held.ReadAtSpread(0, buf, 8, 4, 8); });
       },
       nullptr},
      {TCall::Pwrite, ENOSPC, kErrDiskFull,
       [](FaultInjectionTest&, TFile& held) { return Io([&] { held.WriteAt(0, "original", 8); }); },
       [](FaultInjectionTest& t) { EXPECT_EQ(ReadText(t.P("old")), "original"); }},
      {TCall::Ftruncate, EIO, kErrGeneric,
       [](FaultInjectionTest&, TFile& held) { return Io([&] { held.Truncate(8); }); },
       [](FaultInjectionTest& t) { EXPECT_EQ(ReadText(t.P("old")), "original"); }},
      {TCall::Fdatasync, EIO, kErrGeneric, [](FaultInjectionTest&, TFile& held) { return Io([&] { held.Sync(); }); },
       nullptr},
      {TCall::Fsync, EIO, kErrGeneric, [](FaultInjectionTest& t, TFile&) { return SyncDirectory(t.FDir.string()); },
       nullptr},
      {TCall::Unlink, EIO, kErrGeneric,
       [](FaultInjectionTest& t, TFile&) {
         // On success the file is written again, so the operation can be repeated.
         int rc = DeleteFile(t.P("victim"));
         if (rc == kErrNone) WriteText(t.P("victim"), "v");
         return rc;
       },
       [](FaultInjectionTest& t) { EXPECT_TRUE(fs::exists(t.P("victim"))); }},
      {TCall::Stat, EIO, 1, [=](FaultInjectionTest& t, TFile&) { return flag(FileExists(t.P("old"))); }, nullptr},
      {TCall::Stat, EIO, 1, [=](FaultInjectionTest& t, TFile&) { return flag(DirectoryExists(t.P("sub"))); }, nullptr},
      {TCall::Lstat, EIO, 1,
       [=](FaultInjectionTest& t, TFile&) {
         TFileStamp stamp;
         return flag(GetFileStamp(t.P("old"), stamp));
       },
       nullptr},
      {TCall::Opendir, EIO, 1,
       [=](FaultInjectionTest& t, TFile&) {
         TDirSearch search;
         std::string name;
         // "old" is the one name in the folder that starts with "o", so the first match must be
         // it.
         return flag(search.First(t.P("o*"), name) && name == "old");
       },
       nullptr},
      {TCall::Readdir, EIO, 1,
       [=](FaultInjectionTest& t, TFile&) {
         TDirSearch search;
         std::string name;
         return flag(search.First(t.P("o*"), name) && name == "old");
       },
       nullptr},
      {TCall::Flock, EIO, kErrGeneric,
       [](FaultInjectionTest& t, TFile&) {
         TFolderLock lock;
         return lock.TryLock(t.FDir.string());
       },
       nullptr},
      {TCall::Flock, EIO, kErrGeneric,
       [](FaultInjectionTest& t, TFile&) {
         TFile f;
         // Opening takes a flock even when sharing everything, so a failed flock fails the open.
         return TFile::Open(t.P("old"), TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, f);
       },
       nullptr},
      {TCall::FcntlLock, EIO, kErrGeneric,
       [](FaultInjectionTest&, TFile& held) {
         int rc = held.LockContent(true);
         // Releases the lock taken by the successful run, so the handle ends as it began.
         if (rc == kErrNone) held.UnlockContent();
         return rc;
       },
       nullptr},
      // Calls the file layer does not make yet, through the table itself.
      {TCall::Rename, EIO, -1,
       [](FaultInjectionTest& t, TFile&) {
         int rc = Sys.Rename(t.P("victim").c_str(), t.P("moved").c_str());
         // Moves the file back by way of std::filesystem, so a successful run leaves the folder as
         // it was and adds no call through Sys.
         if (rc == 0) fs::rename(t.P("moved"), t.P("victim"));
         return rc;
       },
       [](FaultInjectionTest& t) { EXPECT_TRUE(fs::exists(t.P("victim"))); }},
      {TCall::Mkdir, EIO, -1,
       [](FaultInjectionTest& t, TFile&) {
         int rc = Sys.Mkdir(t.P("made").c_str(), 0755);
         if (rc == 0) fs::remove(t.P("made"));
         return rc;
       },
       [](FaultInjectionTest& t) { EXPECT_FALSE(fs::exists(t.P("made"))); }},
      {TCall::Mkstemp, ENOSPC, -1,
       [](FaultInjectionTest& t, TFile&) {
         // Mkstemp writes the chosen name over the X characters in place, so it needs a string it
         // may change; afterwards the string names the file to remove.
         std::string name = t.P("tmp.XXXXXX");
         int fd = Sys.Mkstemp(name.data());
         if (fd < 0) return -1;
         Sys.Close(fd);
         fs::remove(name);
         return 0;
       },
       nullptr},
      {TCall::Fchmod, EIO, -1,
       [](FaultInjectionTest& t, TFile&) {
         // This Open goes through the same table, but the rule names Fchmod alone, so it neither
         // fails nor counts as a match.
         int fd = Sys.Open(t.P("victim").c_str(), O_RDONLY, 0);
         int rc = Sys.Fchmod(fd, 0600);
         return CloseKeepingErrno(fd, rc);
       },
       nullptr},
      {TCall::Access, EIO, -1, [](FaultInjectionTest& t, TFile&) { return Sys.Access(t.P("old").c_str(), R_OK); },
       nullptr},
      {TCall::Read, EIO, -1,
       [](FaultInjectionTest& t, TFile&) {
         int fd = Sys.Open(t.P("old").c_str(), O_RDONLY, 0);
         char buf[8];
         // A full read of "original" returns 8, which becomes 0. A short read counts as a failure,
         // just like -1.
         return CloseKeepingErrno(fd, Sys.Read(fd, buf, sizeof buf) == 8 ? 0 : -1);
       },
       nullptr},
      {TCall::Write, ENOSPC, -1,
       [](FaultInjectionTest& t, TFile&) {
         int fd = Sys.Open(t.P("victim").c_str(), O_WRONLY, 0);
         return CloseKeepingErrno(fd, Sys.Write(fd, "v", 1) == 1 ? 0 : -1);
       },
       nullptr},
      {TCall::Closedir, EIO, -1,
       [](FaultInjectionTest& t, TFile&) {
         DIR* dir = Sys.Opendir(t.FDir.c_str());
         return Sys.Closedir(dir);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(faults::CallName(c.Call));
    // Written anew for each case, since several operations delete, move or open this file.
    WriteText(P("victim"), "v");
    TFile held;
    ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, held),
              platform::kErrNone);
    // Added after "held" is open. Opening makes open, fstat and flock calls itself, and a rule set
    // earlier would spend its one firing there instead of in the operation.
    const int rule = faults::AddRule({.Calls = c.Call, .Nth = 1, .Error = c.Error, .Path = ""});
    // Cleared so that a value left by an earlier call cannot satisfy the errno check below.
    errno = 0;
    EXPECT_EQ(c.Operation(*this, held), c.Expected);
    // The cases that expect -1 call the table directly, so the injected errno must still be
    // visible; the others have already turned it into a result of their own.
    if (c.Expected == -1) {
      EXPECT_EQ(errno, c.Error);
    }
    EXPECT_EQ(faults::Fired(rule), 1u);
    if (c.Unchanged) c.Unchanged(*this);
    EXPECT_EQ(c.Operation(*this, held), 0) << "the rule fires once only";
    held.Close();
    faults::Reset();
  }
}

TEST_F(FaultInjectionTest, AFailedCloseStillReleasesTheHandle) {
  TFile held;
  ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::None, TDisposition::OpenExisting, held),
            platform::kErrNone);
  const int rule = faults::AddRule({.Calls = TCall::Close, .Error = EIO, .Path = ""});
  // Close returns normally although the call under it fails, so the rule's count is what shows
  // that the failure took place.
  held.Close();
  EXPECT_EQ(faults::Fired(rule), 1u);
  // A handle still open would keep its "shares nothing" lock.
  TFile again;
  EXPECT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::None, TDisposition::OpenExisting, again),
            platform::kErrNone);
}

// ---- once, from then on, counting only ----

TEST_F(FaultInjectionTest, RulesFireAtTheNthMatchOnceOrFromThenOn) {
  // Nth counts matching calls from 1, and 0 makes a rule that counts without ever firing.
  // FromThenOn extends the firing to every later match.
  struct TCase {
    std::uint64_t Nth;
    bool FromThenOn;
    std::string Outcomes;  // one letter per write: o ok, F failed
  };
  // For example {2, true} lets write 1 through and fails writes 2, 3 and 4, giving "oFFF", while
  // {5, false} waits for a fifth write that the loop of four does not make.
  const TCase cases[] = {
      {1, false, "Fooo"}, {2, false, "oFoo"}, {2, true, "oFFF"},
      {4, true, "oooF"},  {5, false, "oooo"}, {0, true, "oooo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("nth " + std::to_string(c.Nth) + (c.FromThenOn ? " from then on" : " once"));
    TFile file;
    ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, file),
              platform::kErrNone);
    // Each WriteAt of one byte is one matching call, so the four letters collected below
    // correspond to matches 1 to 4.
    const int rule =
        faults::AddRule({.Calls = faults::kAnyWrite, .Nth = c.Nth, .FromThenOn = c.FromThenOn, .Path = ""});
    std::string outcomes;
    for (int i = 0; i < 4; ++i)
      outcomes += Io([&] { file.WriteAt(static_cast<std::uint64_t>(i), "x", 1); }) ? 'F' : 'o';
    EXPECT_EQ(outcomes, c.Outcomes);
    // Matches counts the calls that got through as well as those that failed, so it is 4 in every
    // case, even when Fired is 0.
    EXPECT_EQ(faults::Matches(rule), 4u);
    EXPECT_EQ(faults::Fired(rule), static_cast<std::uint64_t>(std::count(outcomes.begin(), outcomes.end(), 'F')));
    file.Close();
    faults::Reset();
  }
}

// ---- path filters ----

TEST_F(FaultInjectionTest, APathRuleMatchesOnlyItsFileOrFolder) {
  WriteText(P("other"), "other");
  struct TCase {
    std::string RulePath;  // relative to the test folder; "" any
    // Maps each file, relative to the test folder, to whether a write to it must fail under the
    // rule.
    std::map<std::string, bool> Fails;
  };
  const TCase cases[] = {
      {"", {{"old", true}, {"other", true}, {"sub/keep", true}}},
      {"old", {{"old", true}, {"other", false}, {"sub/keep", false}}},
      // Spelled differently, the same file.
      {"sub/../old", {{"old", true}, {"other", false}, {"sub/keep", false}}},
      {".//old", {{"old", true}, {"other", false}, {"sub/keep", false}}},
      {"sub/", {{"old", false}, {"other", false}, {"sub/keep", true}}},
      // A file's name is no folder of others that start with it.
      {"ol/", {{"old", false}, {"other", false}, {"sub/keep", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rule path '" + c.RulePath + "'");
    // Plain concatenation hands "..", "." and a trailing slash to the rule as written. The empty
    // path stays empty, because with the folder in front it would no longer mean any path.
    const std::string rulePath = c.RulePath.empty() ? "" : FDir.string() + "/" + c.RulePath;
    // Without FromThenOn the first matching file would use the rule up, and the files after it
    // would wrongly appear unmatched.
    faults::AddRule({.Calls = TCall::Pwrite, .FromThenOn = true, .Path = rulePath});
    for (const auto& [name, fails] : c.Fails) {
      TFile file;
      // Opened through a doubled separator: the descriptor's path is compared normalised.
      ASSERT_EQ(TFile::Open(FDir.string() + "//" + name, TAccess::ReadWrite, TShare::ReadWrite,
                            TDisposition::OpenExisting, file),
                platform::kErrNone);
      EXPECT_EQ(Io([&] { file.WriteAt(0, "z", 1); }) != 0, fails) << name;
    }
    faults::Reset();
  }
}

TEST_F(FaultInjectionTest, DescriptorsOpenedBeforeTheRuleAreMatchedByTheirPath) {
  TFile early;
  ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, early),
            platform::kErrNone);
  // The handle was opened before any rule existed, so its path has to be found from the descriptor
  // when the sync is made.
  const int rule = faults::AddRule({.Calls = faults::kAnySync, .Path = P("old")});
  EXPECT_THROW(early.Sync(), platform::TIoError);
  // FirstFired gives the call's name, a space and the normalised path. It says fdatasync, which
  // shows which of the sync calls TFile::Sync makes.
  EXPECT_EQ(faults::FirstFired(rule), "fdatasync " + fs::canonical(P("old")).string());
}

TEST_F(FaultInjectionTest, ARenameMatchesByEitherName) {
  using platform::posix::Sys;
  WriteText(P("a"), "a");
  // The trailing slash makes the rule cover what lies below "sub". The three renames go into the
  // folder, out of it and past it, so exactly the first two fail.
  const int into = faults::AddRule({.Calls = TCall::Rename, .FromThenOn = true, .Path = P("sub/")});
  EXPECT_EQ(Sys.Rename(P("a").c_str(), P("sub/a").c_str()), -1);
  EXPECT_EQ(Sys.Rename(P("sub/keep").c_str(), P("keep").c_str()), -1);
  // "a" is still in place, because the rename into "sub" was refused before it did anything.
  EXPECT_EQ(Sys.Rename(P("a").c_str(), P("b").c_str()), 0);
  EXPECT_EQ(faults::Fired(into), 2u);
  EXPECT_TRUE(fs::exists(P("b")));
  EXPECT_TRUE(fs::exists(P("sub/keep")));
}

// ---- counting, then failing every position ----

TEST_F(FaultInjectionTest, CountingFindsEveryWriteAndSyncPositionAndEachCanBeFailed) {
  // A small durable write: three writes and a sync of the file, then of its folder.
  auto scenario = [&] {
    TFile file;
    // CreateAlways lets the scenario run again over the "doc" of an earlier pass. An empty result
    // means success; otherwise the text tells how the run failed.
    int rc = TFile::Open(P("doc"), TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, file);
    if (rc != platform::kErrNone) return std::string("open failed");
    try {
      file.WriteAt(0, "aaaa", 4);
      file.WriteAt(4, "bbbb", 4);
      file.Append("cccc", 4);
      file.Sync();
    } catch (const platform::TIoError& e) {
      return std::string(e.what());
    }
    file.Close();
    return platform::SyncDirectory(FDir.string()) == platform::kErrNone ? std::string() : "folder sync failed";
  };
  const faults::TCallSet positions = faults::kAnyWrite | faults::kAnySync;
  // With Nth 0 the rule only counts. The path ends in a slash but also matches the folder itself,
  // as the folder's own fsync is among the expected positions.
  const int counter = faults::AddRule({.Calls = positions, .Nth = 0, .Path = FDir.string() + "/"});
  ASSERT_EQ(scenario(), "");
  const std::uint64_t count = faults::Matches(counter);
  EXPECT_EQ(faults::Fired(counter), 0u);
  faults::Reset();

  // Taken after the counting run, since canonical needs "doc" to exist.
  const std::string doc = fs::canonical(P("doc")).string();
  const std::vector<std::string> expected = {"pwrite " + doc, "pwrite " + doc, "pwrite " + doc, "fdatasync " + doc,
                                             "fsync " + fs::canonical(FDir).string()};
  // An ASSERT, because the loop below uses the count to index the expected names.
  ASSERT_EQ(count, expected.size());
  // The first pass found 5 positions, so k runs from 1 to 5. With k = 4 the three writes succeed
  // and the fdatasync fails; with k = 5 the file is complete and the folder's fsync fails. Either
  // way the scenario must report it.
  for (std::uint64_t k = 1; k <= count; ++k) {
    SCOPED_TRACE("position " + std::to_string(k));
    const int rule = faults::AddRule({.Calls = positions, .Nth = k, .Error = ENOSPC, .Path = FDir.string() + "/"});
    EXPECT_NE(scenario(), "");
    EXPECT_EQ(faults::Fired(rule), 1u);
    EXPECT_EQ(faults::FirstFired(rule), expected[k - 1]);
    faults::Reset();
  }
}

// ---- interrupted calls are retried ----

TEST_F(FaultInjectionTest, AnInterruptedCallIsRetriedAndTheOperationSucceeds) {
  struct TCase {
    TCall Call;
    // Returns void because the ASSERT macros inside need that. A failed ASSERT leaves only the
    // operation, and the loop goes on to the next case.
    std::function<void(FaultInjectionTest&, TFile& held)> Operation;
  };
  const TCase cases[] = {
      {TCall::Open,
       [](FaultInjectionTest& t, TFile&) {
         TFile f;
         ASSERT_EQ(TFile::Open(t.P("old"), TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, f),
                   platform::kErrNone);
       }},
      {TCall::Pread,
       [](FaultInjectionTest& t, TFile&) {
         char buf[9] = {};
         std::size_t got = 0;
         ASSERT_EQ(TFile::ReadOnce(t.P("old"), TShare::ReadWrite, 0, buf, 8, got), platform::kErrNone);
         EXPECT_EQ(std::string(buf, got), "original");
       }},
      {TCall::Preadv,
       [](FaultInjectionTest& t, TFile&) {
         TFile f;
         ASSERT_EQ(TFile::Open(t.P("old"), TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, f),
                   platform::kErrNone);
         char buf[12] = {};
         // Pieces of 4 placed 6 apart put "orig" at buf[0] and "inal" at buf[6], with bytes 4 and
         // 5 left as a gap. The return value counts the 8 bytes read, not the 10 they span.
         EXPECT_EQ(f.ReadAtSpread(0, buf, 8, 4, 6), 8u);
         EXPECT_EQ(std::string(buf, 4) + std::string(buf + 6, 4), "original");
       }},
      {TCall::Pwrite,
       [](FaultInjectionTest& t, TFile&) {
         TFile f;
         ASSERT_EQ(TFile::Open(t.P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, f),
                   platform::kErrNone);
         f.WriteAt(0, "ORIG", 4);
         f.Close();
         EXPECT_EQ(ReadText(t.P("old")), "ORIGinal");
       }},
      {TCall::Ftruncate,
       [](FaultInjectionTest& t, TFile&) {
         TFile f;
         ASSERT_EQ(TFile::Open(t.P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, f),
                   platform::kErrNone);
         f.Truncate(4);
         f.Close();
         EXPECT_EQ(ReadText(t.P("old")), "orig");
       }},
      {TCall::Fdatasync,
       [](FaultInjectionTest& t, TFile&) {
         TFile f;
         ASSERT_EQ(TFile::Open(t.P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, f),
                   platform::kErrNone);
         f.Sync();
       }},
      {TCall::Fsync, [](FaultInjectionTest& t, TFile&) { EXPECT_EQ(platform::SyncDirectory(t.FDir.string()), 0); }},
      {TCall::Flock,
       [](FaultInjectionTest& t, TFile&) {
         platform::TFolderLock lock;
         EXPECT_EQ(lock.TryLock(t.FDir.string()), platform::kErrNone);
       }},
      {TCall::Flock,
       [](FaultInjectionTest& t, TFile&) { EXPECT_EQ(platform::DeleteFile(t.P("old")), platform::kErrNone); }},
      {TCall::FcntlLock,
       [](FaultInjectionTest&, TFile& held) { EXPECT_EQ(held.LockContent(true), platform::kErrNone); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(faults::CallName(c.Call));
    // Earlier cases overwrite, shorten or delete "old", so each one starts from a new copy.
    WriteText(P("old"), "original");
    TFile held;
    // The held handle is on another file, so it does not interfere with the operations that
    // truncate or delete "old".
    ASSERT_EQ(TFile::Open(P("sub/keep"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, held),
              platform::kErrNone);
    // The rule fires once, so the first attempt gets EINTR and the retry reaches the real call.
    const int rule = faults::AddRule({.Calls = c.Call, .Error = EINTR, .Path = ""});
    c.Operation(*this, held);
    // Success alone would also be seen if the operation never made this call; the count shows that
    // it was interrupted.
    EXPECT_EQ(faults::Fired(rule), 1u);
    faults::Reset();
  }
}

TEST_F(FaultInjectionTest, ResetRestoresTheRealCallsAndDropsTheRules) {
  const int rule = faults::AddRule({.Calls = faults::kMutating, .FromThenOn = true, .Path = ""});
  TFile file;
  EXPECT_NE(TFile::Open(P("new"), TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, file),
            platform::kErrNone);
  // Although the rule fails each mutating call from the first on, it fired once: after the refused
  // create, Open tries nothing further.
  EXPECT_EQ(faults::Fired(rule), 1u);
  faults::Reset();
  ASSERT_EQ(TFile::Open(P("new"), TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, file),
            platform::kErrNone);
  file.WriteAt(0, "fine", 4);
  file.Sync();
  // A rule's number is valid until Reset, so counts have to be read before it; afterwards the
  // lookup throws.
  EXPECT_THROW(faults::Matches(rule), std::out_of_range);
}

// ---- the power-cut model ----

// Runs scenario in a child that records below dir and then loses power (at a rule's cut,
// or at the scenario's end). Returns the steps the scenario reported before the cut.
std::vector<std::string> RunAndCut(const fs::path& dir,
                                   const std::function<void(std::function<void(std::string)>)>& scenario,
                                   faults::TNames names = faults::TNames::Lose) {
  // The pipe carries the child's steps to the parent, since the child's memory is lost when it
  // exits.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // The cut ends the process that suffers it, so the scenario runs in a forked child while the
  // test process goes on to look at the files left on disk.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Writes straight to the pipe without a buffer, so that a step is already on its way when the
    // next call cuts the power.
    auto mark = [&](const std::string& step) { (void)!::write(fds[1], (step + "\n").data(), step.size() + 1); };
    try {
      // Recording starts before the scenario's first call, so the files found at this moment are
      // the state to which unsynced changes fall back.
      faults::StartPowerCutModel(dir.string(), names);
      scenario(mark);
    } catch (const std::exception& e) {
      mark(std::string("exception: ") + e.what());
      ::_exit(1);
    }
    // Reached when no rule cut the power earlier. It has to end the child, which would otherwise
    // run on into the parent's half of the function.
    faults::PowerCut();
  }
  ::close(fds[1]);
  // Reads until the child's end of the pipe closes at its exit. Waiting for the child first could
  // hang if it had more to say than the pipe holds.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A cut by a rule and the cut at the scenario's end give the same exit code, so another code
  // means that the scenario threw or the child died in some other way.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == faults::kPowerCutExitCode) << text;
  std::vector<std::string> steps;
  // Each step ends in a newline, so "write 1\nsync 1\n" gives two steps; a tail without a newline
  // is dropped.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    steps.push_back(text.substr(at, end - at));
  }
  return steps;
}

// Throws instead of using ASSERT, as it runs in the child, where an exception still reaches the
// parent as a step.
TFile OpenRw(const std::string& path) {
  TFile file;
  if (TFile::Open(path, TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, file) !=
      platform::kErrNone) {
    throw std::runtime_error("cannot open " + path);
  }
  return file;
}

TFile CreateNew(const std::string& path) {
  TFile file;
  if (TFile::Open(path, TAccess::ReadWrite, TShare::ReadWrite, TDisposition::CreateNew, file) != platform::kErrNone) {
    throw std::runtime_error("cannot create " + path);
  }
  return file;
}

TEST_F(FaultInjectionTest, APowerCutKeepsWhatWasSyncedAndLosesTheRest) {
  using platform::posix::Sys;
  const std::string dir = FDir.string();
  auto p = [&](const std::string& name) { return dir + "/" + name; };
  // One scenario and the folder it must leave behind. Expected lists only the differences from the
  // starting files, and the content "<gone>" removes a name.
  struct TCase {
    std::string Name;
    std::function<void()> Scenario;
    std::map<std::string, std::string> Expected;  // "old" and "sub/keep" as at the start unless named
    faults::TNames Names = faults::TNames::Lose;
  };
  constexpr auto kKeep = faults::TNames::Keep;
  // With Lose, a name made, removed or renamed lasts only once its own folder is synced. With Keep
  // the name change stands without that. Contents follow the file's own sync in both modes.
  const std::vector<TCase> cases = {
      {"nothing changed", [] {}, {}},
      {"write and sync survives",
       [&] {
         TFile f = OpenRw(p("old"));
         f.WriteAt(0, "CHANGED!", 8);
         f.Sync();
       },
       {{"old", "CHANGED!"}}},
      {"write without sync rolls back",
       [&] {
         TFile f = OpenRw(p("old"));
         f.WriteAt(0, "CHANGED!", 8);
       },
       {}},
      {"a write after the sync is lost, the synced one kept",
       [&] {
         // The first four bytes of "original" are replaced and synced, giving "AAAAinal". The
         // later BBBB and the appended CC come after the sync, so both the bytes and the extra
         // length are lost.
         TFile f = OpenRw(p("old"));
         f.WriteAt(0, "AAAA", 4);
         f.Sync();
         f.WriteAt(4, "BBBB", 4);
         f.Append("CC", 2);
       },
       {{"old", "AAAAinal"}}},
      {"truncate without sync keeps the length",
       [&] {
         TFile f = OpenRw(p("old"));
         f.Truncate(2);
       },
       {}},
      {"truncate with sync",
       [&] {
         TFile f = OpenRw(p("old"));
         f.Truncate(2);
         f.Sync();
       },
       {{"old", "or"}}},
      {"create without folder sync vanishes",
       [&] {
         TFile f = CreateNew(p("new"));
         f.WriteAt(0, "fresh", 5);
         // Syncing the file keeps its content but not its name, which belongs to the folder.
         f.Sync();
       },
       {}},
      {"create with folder sync but unsynced content comes back empty",
       [&] {
         TFile f = CreateNew(p("new"));
         f.WriteAt(0, "fresh", 5);
         // Now the name is kept but the content is not, so the file returns with length 0.
         platform::SyncDirectory(dir);
       },
       {{"new", ""}}},
      {"create, sync, folder sync survives whole",
       [&] {
         TFile f = CreateNew(p("new"));
         f.WriteAt(0, "fresh", 5);
         f.Sync();
         platform::SyncDirectory(dir);
       },
       {{"new", "fresh"}}},
      {"syncing the parent does not keep a file made in a subfolder",
       [&] {
         TFile f = CreateNew(p("sub/new"));
         f.WriteAt(0, "fresh", 5);
         f.Sync();
         // Only the entries directly in the synced folder are kept; "new" is an entry of "sub".
         platform::SyncDirectory(dir);
       },
       {}},
      {"syncing the subfolder keeps it",
       [&] {
         TFile f = CreateNew(p("sub/new"));
         f.WriteAt(0, "fresh", 5);
         f.Sync();
         platform::SyncDirectory(p("sub"));
       },
       {{"sub/new", "fresh"}}},
      {"unlink without folder sync comes back",
       [&] { Must(platform::DeleteFile(p("old")) == platform::kErrNone, "delete"); },
       {}},
      {"unlink comes back with its last synced content",
       [&] {
         // The file comes back as of its last sync, not as of the start: "SYNCED" over the first 6
         // of 8 bytes leaves "SYNCEDal", and "LOST.." disappears.
         TFile f = OpenRw(p("old"));
         f.WriteAt(0, "SYNCED", 6);
         f.Sync();
         f.WriteAt(0, "LOST..", 6);
         f.Close();
         Must(platform::DeleteFile(p("old")) == platform::kErrNone, "delete");
       },
       {{"old", "SYNCEDal"}}},
      {"unlink with folder sync stays gone",
       [&] {
         Must(platform::DeleteFile(p("old")) == platform::kErrNone, "delete");
         platform::SyncDirectory(dir);
       },
       {{"old", "<gone>"}}},
      {"rename without folder sync is undone",
       [&] { Must(Sys.Rename(p("old").c_str(), p("renamed").c_str()) == 0, "call"); },
       {}},
      {"rename with folder sync",
       [&] {
         Must(Sys.Rename(p("old").c_str(), p("renamed").c_str()) == 0, "call");
         platform::SyncDirectory(dir);
       },
       {{"old", "<gone>"}, {"renamed", "original"}}},
      {"replacing by rename without folder sync keeps the old file",
       [&] {
         // Without a folder sync both name changes are undone, so "old" has its first content and
         // "old.tmp" is absent as well, because its creation was not kept either.
         TFile f = CreateNew(p("old.tmp"));
         f.WriteAt(0, "replaced", 8);
         f.Sync();
         f.Close();
         Must(Sys.Rename(p("old.tmp").c_str(), p("old").c_str()) == 0, "call");
       },
       {}},
      {"replacing by rename with folder sync",
       [&] {
         TFile f = CreateNew(p("old.tmp"));
         f.WriteAt(0, "replaced", 8);
         f.Sync();
         f.Close();
         Must(Sys.Rename(p("old.tmp").c_str(), p("old").c_str()) == 0, "call");
         platform::SyncDirectory(dir);
       },
       {{"old", "replaced"}}},
      {"a new folder kept by its parent's sync comes back empty",
       [&] {
         Must(Sys.Mkdir(p("made").c_str(), 0755) == 0, "call");
         TFile f = CreateNew(p("made/inner"));
         // The inner file's bytes are synced, but its name is an entry of "made", which is not
         // synced itself, so the folder comes back without it.
         f.Sync();
         platform::SyncDirectory(dir);
       },
       {{"made/", ""}}},
      // Names written ahead of the data.
      {"names kept: a create without folder sync stays, with its synced content",
       [&] {
         TFile f = CreateNew(p("new"));
         f.WriteAt(0, "fresh", 5);
         f.Sync();
       },
       {{"new", "fresh"}},
       kKeep},
      {"names kept: a create never synced stays empty",
       [&] {
         TFile f = CreateNew(p("sub/new"));
         f.WriteAt(0, "fresh", 5);
       },
       {{"sub/new", ""}},
       kKeep},
      {"names kept: an unlink stays done",
       [&] { Must(platform::DeleteFile(p("old")) == platform::kErrNone, "delete"); },
       {{"old", "<gone>"}},
       kKeep},
      {"names kept: a rename holds",
       [&] { Must(Sys.Rename(p("old").c_str(), p("renamed").c_str()) == 0, "call"); },
       {{"old", "<gone>"}, {"renamed", "original"}},
       kKeep},
      {"names kept: contents still roll back",
       [&] {
         TFile f = OpenRw(p("old"));
         f.WriteAt(0, "CHANGED!", 8);
       },
       {},
       kKeep},
      {"names kept: replacing by rename before the new file's sync leaves it empty",
       [&] {
         // The rename holds while the data was never synced, so the old content is replaced by an
         // empty file. This is why the new file has to be synced before the rename.
         TFile f = CreateNew(p("old.tmp"));
         f.WriteAt(0, "replaced", 8);
         f.Close();
         Must(Sys.Rename(p("old.tmp").c_str(), p("old").c_str()) == 0, "call");
       },
       {{"old", ""}},
       kKeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cut before this one changed the real folder, so the starting files are rebuilt for each
    // case.
    fs::remove_all(FDir);
    fs::create_directories(FDir / "sub");
    WriteText(FDir / "old", "original");
    WriteText(FDir / "sub" / "keep", "kept");
    std::map<std::string, std::string> expected = {{"old", "original"}, {"sub/", ""}, {"sub/keep", "kept"}};
    for (const auto& [name, content] : c.Expected) {
      if (content == "<gone>") {
        expected.erase(name);
      } else {
        expected[name] = content;
      }
    }
    // The scenarios report no steps themselves, so a step that arrives here is the text of an
    // exception.
    const auto steps = RunAndCut(
        FDir, [&](auto) { c.Scenario(); }, c.Names);
    // The message is built only if the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(steps.empty()) << steps.front();
    // Compares the whole tree, so a leftover such as "old.tmp" fails the case just as a wrong
    // content does.
    EXPECT_EQ(Tree(FDir), expected);
  }
}

TEST_F(FaultInjectionTest, APowerCutRestoresPermissionBitsAndLinks) {
  WriteText(P("readonly"), "ro");
  fs::permissions(P("readonly"), fs::perms::owner_read | fs::perms::group_read);
  // A hard link: both names share one inode, so the write through "old" in the child also changes
  // what "second" held.
  ASSERT_EQ(::link(P("old").c_str(), P("second").c_str()), 0);
  RunAndCut(FDir, [&](auto) {
    platform::DeleteFile(P("second"));
    TFile f = OpenRw(P("old"));
    f.WriteAt(0, "lost", 4);
  });
  // The file itself is not touched by the scenario; its bits must survive the restoring of the
  // folder around it.
  EXPECT_EQ(fs::status(P("readonly")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(P("old").c_str(), &a), 0);
  ASSERT_EQ(::stat(P("second").c_str(), &b), 0);
  // Equal contents would also be found in two separate copies. The same inode number shows that
  // the names are linked again.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(ReadText(P("second")), "original");
}

// Moves the cut through the scenario one call at a time and checks both how far the child got and
// what was left on disk.
TEST_F(FaultInjectionTest, ACutRuleStopsTheScenarioAtTheNthMutatingCall) {
  // Mutating calls: 1 pwrite, 2 fdatasync, 3 pwrite, 4 fdatasync.
  struct TCase {
    std::uint64_t CutAt;  // 0: cut at the end
    std::size_t StepsDone;
    std::string Content;
  };
  // The call at which the cut comes has no effect. With CutAt 2 the first write is reported, but
  // its sync is cut, so the file is "original" again. With CutAt 3 the sync is done and "AAAAinal"
  // stays.
  const TCase cases[] = {
      {1, 0, "original"}, {2, 1, "original"}, {3, 2, "AAAAinal"}, {4, 3, "AAAAinal"}, {0, 4, "AAAABBBB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cut at " + std::to_string(c.CutAt));
    // Written by the parent before the fork, so it is part of the state the child's model starts
    // from.
    WriteText(P("old"), "original");
    const auto steps = RunAndCut(FDir, [&](const std::function<void(std::string)>& mark) {
      if (c.CutAt != 0) {
        // Added inside the child, so the rule ends with it and the parent has nothing to reset.
        faults::AddRule({.Calls = faults::kMutating,
                         .Nth = c.CutAt,
                         .Path = FDir.string() + "/",
                         .Action = faults::TAction::PowerCut});
      }
      // Opening an existing file is not among the mutating calls, so the first write is number 1.
      TFile f = OpenRw(P("old"));
      f.WriteAt(0, "AAAA", 4);
      mark("write 1");
      f.Sync();
      mark("sync 1");
      f.WriteAt(4, "BBBB", 4);
      mark("write 2");
      f.Sync();
      mark("sync 2");
    });
    // A step is marked after its call returns, so a cut at call n leaves n - 1 steps, and an uncut
    // run leaves all 4.
    EXPECT_EQ(steps.size(), c.StepsDone);
    EXPECT_EQ(ReadText(P("old")), c.Content);
  }
}

}  // namespace
