// The fault-injection seam over the Windows backend's call table: each call kind fails
// once with its error and then works, rules fire at their Nth match, path rules match
// their file or folder however it is spelled, and counting finds every write and sync
// position of an operation.
#include "platform/fault_injection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/dir_search.h"
#include "platform/durable.h"
#include "platform/file.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/wide_path.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
namespace faults = platform::faults;
using faults::TCall;
using platform::TAccess;
using platform::TDisposition;
using platform::TFile;
using platform::TShare;
using platform::win32::LongPath;

// The stream is a temporary, so it is flushed and closed before the function returns. Binary mode
// keeps the byte counts that the tests check. An existing file is replaced.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own folder, holding "old" and "sub/keep". P and FDir are public because the
// lambdas in the case table reach them through a reference to this base class, where protected
// access would not compile from the derived test class.
class FaultInjectionWin32Test : public ::testing::Test {
public:
  std::string P(const std::string& name) const { return (FDir / name).string(); }
  fs::path FDir;

protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. A folder left behind under the same
    // name is cleared first.
    FDir = fs::temp_directory_path() / ("seamtest-" + std::to_string(testsupport::ProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir / "sub");
    WriteText(FDir / "old", "original");
    WriteText(FDir / "sub" / "keep", "kept");
  }
  void TearDown() override {
    // Rules live outside the fixture, so they must be dropped even when a failed ASSERT leaves the
    // test before its own Reset. The error_code overload below keeps a failed cleanup from
    // throwing.
    faults::Reset();
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }

  // Turns the exception style of TFile's I/O methods into a code that can be compared like the
  // result of Open. Only TIoError is translated; another exception type escapes and fails the
  // test.
  static int Io(const std::function<void()>& work) {
    try {
      work();
      return platform::kErrNone;
    } catch (const platform::TIoError& e) {
      return e.Code();
    }
  }
};

// Operation runs twice per case, first failing and then succeeding, so a successful run must put
// the folder back as it found it. Unchanged may be null when there is nothing to inspect.
struct TKindCase {
  TCall Call;
  int Error;
  int Expected;  // what the operation reports when the call fails
  std::function<int(FaultInjectionWin32Test&, TFile& held)> Operation;  // 0 when it worked
  std::function<void(FaultInjectionWin32Test&)> Unchanged;              // the failed call did nothing
};

// Each case injects one error and runs the same operation twice: the first run must report the
// mapped code, the second must return 0. A new kind needs a row whose operation makes the target
// call first among its kind, since the rule takes the first match.
TEST_F(FaultInjectionWin32Test, EachCallKindFailsOnceWithItsErrorAndTheNextCallWorks) {
  using namespace platform;
  using platform::win32::Sys;
  // Calls that return a bool carry no error code, so their rows expect a plain 1 whatever error
  // was injected.
  auto flag = [](bool ok) { return ok ? kErrNone : 1; };
  const std::vector<TKindCase> cases = {
      {TCall::Open, EIO, kErrGeneric,
       [](FaultInjectionWin32Test& t, TFile&) {
         TFile f;
         return TFile::Open(t.P("old"), TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, f);
       },
       nullptr},
      {TCall::Create, ENOSPC, kErrDiskFull,
       [](FaultInjectionWin32Test& t, TFile&) {
         TFile f;
         int rc = TFile::Open(t.P("fresh"), TAccess::ReadWrite, TShare::None, TDisposition::CreateNew, f);
         // The handle shares nothing, so it has to be closed before the file can be removed. The
         // removal matters because CreateNew refuses a name that already exists.
         f.Close();
         if (rc == kErrNone) fs::remove(t.P("fresh"));
         return rc;
       },
       [](FaultInjectionWin32Test& t) { EXPECT_FALSE(fs::exists(t.P("fresh"))); }},
      {TCall::Fstat, EIO, kErrGeneric, [](FaultInjectionWin32Test&, TFile& held) { return Io([&] { held.Size(); }); },
       nullptr},
      {TCall::Pread, EIO, kErrGeneric,
       [](FaultInjectionWin32Test&, TFile& held) {
         char buf[8];
         return Io([&] { held.ReadAt(0, buf, sizeof buf); });
       },
       nullptr},
      {TCall::Pwrite, ENOSPC, kErrDiskFull,
       [](FaultInjectionWin32Test&, TFile& held) { return Io([&] { held.WriteAt(0, "ORIGINAL", 8); }); },
       [](FaultInjectionWin32Test& t) { EXPECT_EQ(ReadText(t.P("old")), "original"); }},
      {TCall::Ftruncate, EIO, kErrGeneric,
       [](FaultInjectionWin32Test&, TFile& held) { return Io([&] { held.Truncate(8); }); },
       [](FaultInjectionWin32Test& t) { EXPECT_EQ(fs::file_size(t.P("old")), 8u); }},
      {TCall::Fdatasync, EIO, kErrGeneric,
       [](FaultInjectionWin32Test&, TFile& held) { return Io([&] { held.Sync(); }); }, nullptr},
      {TCall::Unlink, EACCES, kErrAccessDenied,
       [](FaultInjectionWin32Test& t, TFile&) {
         int rc = platform::DeleteFile(t.P("victim"));
         // Puts the deleted file back, so that the operation can be repeated.
         if (rc == kErrNone) WriteText(t.P("victim"), "v");
         return rc;
       },
       [](FaultInjectionWin32Test& t) { EXPECT_TRUE(fs::exists(t.P("victim"))); }},
      {TCall::Stat, EIO, 1, [&](FaultInjectionWin32Test& t, TFile&) { return flag(platform::FileExists(t.P("old"))); },
       nullptr},
      {TCall::FcntlLock, EIO, kErrGeneric,
       [](FaultInjectionWin32Test&, TFile& held) {
         int rc = held.LockContent(true);
         // Releases the lock again, leaving the held handle as the operation found it.
         if (rc == kErrNone) held.UnlockContent();
         return rc;
       },
       nullptr},
      {TCall::Opendir, EIO, 1,
       [&](FaultInjectionWin32Test& t, TFile&) {
         platform::TDirSearch search;
         std::string name;
         // The pattern matches "old", the one name starting with "o" in this test's folder, so a
         // working search has something to find.
         return flag(search.First(t.P("o*"), name));
       },
       nullptr},
      {TCall::Rename, EACCES, 1,
       [&](FaultInjectionWin32Test& t, TFile&) {
         // Calls the table entry directly. Flags of 0 mean an existing target is not replaced, so
         // the file is moved back after a success; std::filesystem does that without passing
         // through Sys.
         const bool ok = Sys.MoveFileExW(LongPath(t.P("victim")).c_str(), LongPath(t.P("moved")).c_str(), 0) != FALSE;
         if (ok) fs::rename(t.P("moved"), t.P("victim"));
         return flag(ok);
       },
       [](FaultInjectionWin32Test& t) { EXPECT_FALSE(fs::exists(t.P("moved"))); }},
      {TCall::Mkdir, EACCES, 1,
       [&](FaultInjectionWin32Test& t, TFile&) {
         const bool ok = Sys.CreateDirectoryW(LongPath(t.P("made")).c_str(), nullptr) != FALSE;
         if (ok) fs::remove(t.P("made"));
         return flag(ok);
       },
       [](FaultInjectionWin32Test& t) { EXPECT_FALSE(fs::exists(t.P("made"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(faults::CallName(c.Call)) + " (kind " + std::to_string(static_cast<int>(c.Call)) + ")");
    // The file and the held handle are prepared before the rule is added. With an empty path the
    // rule matches everywhere, so opening the handle afterwards would use up the single failure in
    // the Open case.
    WriteText(P("victim"), "v");
    TFile held;
    ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, held),
              platform::kErrNone);
    const int rule = faults::AddRule({.Calls = c.Call, .Nth = 1, .Error = c.Error, .Path = ""});
    EXPECT_EQ(c.Operation(*this, held), c.Expected);
    EXPECT_EQ(faults::Fired(rule), 1u);
    // Has to run between the two operations: the second one succeeds and really changes things,
    // for example "original" becomes "ORIGINAL" in the Pwrite case.
    if (c.Unchanged) c.Unchanged(*this);
    EXPECT_EQ(c.Operation(*this, held), 0) << "the rule fires once only";
    held.Close();
    faults::Reset();
  }
}

// The file is held with TShare::None, so the second exclusive open can succeed only if the first
// handle is really gone.
TEST_F(FaultInjectionWin32Test, AFailedCloseStillReleasesTheHandle) {
  TFile held;
  ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::None, TDisposition::OpenExisting, held),
            platform::kErrNone);
  const int rule = faults::AddRule({.Calls = TCall::Close, .Error = EIO, .Path = P("old")});
  // Not wrapped in Io: Close must swallow the injected error, as an exception here would fail the
  // test.
  held.Close();
  EXPECT_EQ(faults::Fired(rule), 1u);
  // A handle still open would keep sharing nothing.
  TFile again;
  EXPECT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::None, TDisposition::OpenExisting, again),
            platform::kErrNone);
}

TEST_F(FaultInjectionWin32Test, RulesFireAtTheNthMatchOnceOrFromThenOn) {
  struct TCase {
    // Counted from 1. With 0 the rule counts matches but does not fire, even when FromThenOn is
    // set.
    std::uint64_t Nth;
    bool FromThenOn;
    std::string Outcomes;  // one letter per write: o ok, F failed
  };
  // For example, {2, true} lets the first write through and fails writes 2, 3 and 4, giving
  // "oFFF", while {5, false} waits for a fifth write that does not come.
  const TCase cases[] = {
      {1, false, "Fooo"}, {2, false, "oFoo"}, {2, true, "oFFF"},
      {4, true, "oooF"},  {5, false, "oooo"}, {0, true, "oooo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("nth " + std::to_string(c.Nth) + (c.FromThenOn ? " from then on" : " once"));
    TFile file;
    ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, file),
              platform::kErrNone);
    const int rule =
        faults::AddRule({.Calls = faults::kAnyWrite, .Nth = c.Nth, .FromThenOn = c.FromThenOn, .Path = ""});
    std::string outcomes;
    for (int i = 0; i < 4; ++i)
      outcomes += Io([&] { file.WriteAt(static_cast<std::uint64_t>(i), "x", 1); }) ? 'F' : 'o';
    EXPECT_EQ(outcomes, c.Outcomes);
    // Matches counts all four writes, including those before the Nth and those after a one-time
    // rule has fired; Fired counts just the failures.
    EXPECT_EQ(faults::Matches(rule), 4u);
    EXPECT_EQ(faults::Fired(rule), static_cast<std::uint64_t>(std::count(outcomes.begin(), outcomes.end(), 'F')));
    file.Close();
    faults::Reset();
  }
}

TEST_F(FaultInjectionWin32Test, APathRuleMatchesOnlyItsFileOrFolderHoweverSpelled) {
  WriteText(P("other"), "other");
  struct TCase {
    std::string RulePath;  // relative to the test folder; "" any
    // Maps each file to whether a write to it must fail under this rule.
    std::map<std::string, bool> Fails;
  };
  // A trailing slash makes the rule cover a folder's contents. "ol/" shows that this is no plain
  // text prefix, as it must not catch "old".
  const TCase cases[] = {
      {"", {{"old", true}, {"other", true}, {"sub/keep", true}}},
      {"old", {{"old", true}, {"other", false}, {"sub/keep", false}}},
      {"sub/../old", {{"old", true}, {"other", false}, {"sub/keep", false}}},
      // Either separator, any case: the same file on Windows.
      {"SUB\\Keep", {{"old", false}, {"other", false}, {"sub/keep", true}}},
      {"sub/", {{"old", false}, {"other", false}, {"sub/keep", true}}},
      {"ol/", {{"old", false}, {"other", false}, {"sub/keep", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rule path '" + c.RulePath + "'");
    // An empty rule path has to stay empty to match everywhere; joined to the folder it would
    // become a folder rule.
    const std::string rulePath = c.RulePath.empty() ? "" : FDir.string() + "/" + c.RulePath;
    // FromThenOn lets one rule fail several files in turn, as the empty path does with all three.
    faults::AddRule({.Calls = TCall::Pwrite, .FromThenOn = true, .Path = rulePath});
    for (const auto& [name, fails] : c.Fails) {
      TFile file;
      // The doubled backslash makes the opened spelling differ from the rule's, so both sides must
      // be normalised to match.
      ASSERT_EQ(TFile::Open(FDir.string() + "\\\\" + name, TAccess::ReadWrite, TShare::ReadWrite,
                            TDisposition::OpenExisting, file),
                platform::kErrNone);
      EXPECT_EQ(Io([&] { file.WriteAt(0, "z", 1); }) != 0, fails) << name;
    }
    faults::Reset();
  }
}

// The handle exists before the rule does, so its path must be known without the rule having seen
// the open.
TEST_F(FaultInjectionWin32Test, HandlesOpenedBeforeTheRuleAreMatchedByTheirPath) {
  TFile early;
  ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, early),
            platform::kErrNone);
  const int rule = faults::AddRule({.Calls = faults::kAnySync, .Path = P("old")});
  EXPECT_THROW(early.Sync(), platform::TIoError);
  EXPECT_EQ(faults::Fired(rule), 1u);
  // The report of the first failure names the Windows function that was hit.
  EXPECT_NE(faults::FirstFired(rule).find("FlushFileBuffers"), std::string::npos) << faults::FirstFired(rule);
}

// A dry run counts the positions, then the scenario is repeated once per position with that one
// failing.
TEST_F(FaultInjectionWin32Test, CountingFindsEveryWriteAndSyncPositionAndEachCanBeFailed) {
  // Returns an empty string on success. CreateAlways empties the file each time, so all runs begin
  // alike and position k means the same call.
  auto scenario = [&] {
    TFile file;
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
    return std::string();
  };
  const faults::TCallSet positions = faults::kAnyWrite | faults::kAnySync;
  // Nth 0 makes this a pure counter. The folder rule covers "doc" although it does not exist yet.
  const int counter = faults::AddRule({.Calls = positions, .Nth = 0, .Path = FDir.string() + "/"});
  ASSERT_EQ(scenario(), "");
  // The counts are read before Reset drops the rule.
  const std::uint64_t count = faults::Matches(counter);
  EXPECT_EQ(faults::Fired(counter), 0u);
  faults::Reset();
  ASSERT_EQ(count, 4u);  // three writes, one flush
  for (std::uint64_t k = 1; k <= count; ++k) {
    SCOPED_TRACE("position " + std::to_string(k));
    const int rule = faults::AddRule({.Calls = positions, .Nth = k, .Error = ENOSPC, .Path = FDir.string() + "/"});
    EXPECT_NE(scenario(), "");
    // An error ends the scenario at once: with k = 2 the first write succeeds, the second throws,
    // and Append and Sync are not reached.
    EXPECT_EQ(faults::Fired(rule), 1u);
    // Positions 1 to 3 are the two WriteAt calls and the Append, position 4 is the Sync.
    EXPECT_NE(faults::FirstFired(rule).find(k < 4 ? "WriteFile" : "FlushFileBuffers"), std::string::npos);
    faults::Reset();
  }
}

TEST_F(FaultInjectionWin32Test, ResetRestoresTheRealCalls) {
  faults::AddRule({.Calls = faults::kAnyWrite, .FromThenOn = true, .Path = ""});
  TFile file;
  ASSERT_EQ(TFile::Open(P("old"), TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, file),
            platform::kErrNone);
  EXPECT_NE(Io([&] { file.WriteAt(0, "X", 1); }), 0);
  faults::Reset();
  // The same write on the same open handle now works, so Reset also takes effect for handles
  // opened while a rule was active.
  EXPECT_EQ(Io([&] { file.WriteAt(0, "X", 1); }), 0);
  file.Close();
  EXPECT_EQ(ReadText(P("old")), "Xriginal");
  // Starting the power-cut model must throw on this platform.
  EXPECT_THROW(faults::StartPowerCutModel(FDir.string()), std::runtime_error);
}

}  // namespace
