// What a run tells about the documents it could not finish: sources it stored but could
// not delete, folders it could not read, data files it could not read or open. Each is
// told in a log line with the system's reason and counted, so that a run that leaves work
// behind never passes for a clean one.
#include "converter/core/import_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "platform/display_path.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "site_fixture.h"

namespace {

namespace faults = platform::faults;
using converter::TImportRunner;
using converter::TRunStats;
using testsite::TRecordingReporter;
using testsite::TTempDir;
using testsite::WriteFile;
using testsite::fs::path;

const std::string kPlainStart = "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE...";
const std::string kFirmStart = "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE...";

// The bytes stored under number ("<none>" for an empty slot).
std::string Stored(const path& dataFile, std::uint32_t number) {
  container::TKarbexReader reader(dataFile.string());
  std::string bytes;
  if (!reader.ReadDocument(number, false, [&](const char* d, std::size_t n) { bytes.append(d, n); })) return "<none>";
  return bytes;
}

std::string Body(std::uint32_t number) { return "<html>" + std::to_string(number) + "</html>"; }

path LoosePath(const TTempDir& site, std::uint32_t number) {
  return site.Path() / (number < 20000000 ? "OTHER" : "ltd") / (std::to_string(number) + ".htm");
}

void MakeDocs(const TTempDir& site, const std::vector<std::uint32_t>& numbers) {
  for (std::uint32_t n : numbers) WriteFile(LoosePath(site, n), Body(n));
}

// The log lines of a run, without the folders' start lines and the closing lines.
std::vector<std::string> Told(const std::vector<std::string>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (e.rfind("log:", 0) != 0) continue;
    const std::string text = e.substr(4);
    if (text != kPlainStart && text != kFirmStart && text != converter::kRunSucceeded && !testsite::IsCountsLine(text))
      lines.push_back(text);
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every test starts and ends with the real calls.
class ImportStory : public ::testing::Test {
protected:
  void SetUp() override { faults::Reset(); }
  void TearDown() override { faults::Reset(); }
};

// Sources the system will not delete after their store: the run counts them apart from
// the stored ones that went, tells one line per folder with the system's reason, and
// leaves each loose with its stored copy whole. Also when the deletes of several batches,
// some on the batch's own thread, meet the refusal.
TEST_F(ImportStory, SourcesThatCannotBeDeletedAreCountedAndToldOncePerFolder) {
  const std::vector<std::uint32_t> plain = {10000001, 10000002, 10000003, 10000004, 10000005};
  const std::vector<std::uint32_t> firm = {20000001, 20000002};
  struct Case {
    const char* What;
    std::size_t SyncBatch;
    // Makes some sources undeletable; returns them.
    std::function<std::vector<std::uint32_t>(const TTempDir&)> Arrange;
  } cases[] = {
      {"read-only sources", converter::kSyncBatch,
       [](const TTempDir& site) {
         const std::vector<std::uint32_t> readOnly = {10000002, 10000004, 10000005, 20000002};
         for (std::uint32_t n : readOnly) {
           testsite::fs::permissions(LoosePath(site, n),
                                     testsite::fs::perms::owner_read | testsite::fs::perms::group_read);
         }
         return readOnly;
       }},
      {"a folder whose entries cannot be removed", converter::kSyncBatch,
       [&](const TTempDir& site) {
         faults::AddRule({.Calls = faults::TCall::Unlink,
                          .Nth = 1,
                          .FromThenOn = true,
                          .Error = EACCES,
                          .Path = site.Root() + "OTHER/"});
         return plain;
       }},
      {"the same, over batches of two", 2,
       [&](const TTempDir& site) {
         faults::AddRule({.Calls = faults::TCall::Unlink,
                          .Nth = 1,
                          .FromThenOn = true,
                          .Error = EACCES,
                          .Path = site.Root() + "OTHER/"});
         return plain;
       }},
  };
  const std::string reason = platform::SystemErrorMessage(platform::kErrAccessDenied);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir site;
    MakeDocs(site, plain);
    MakeDocs(site, firm);
    const std::vector<std::uint32_t> stuck = c.Arrange(site);
    TImportRunner runner(site.Root());
    runner.SetSyncBatch(c.SyncBatch);
    TRecordingReporter reporter;
    TRunStats stats;
    runner.RunImport(reporter, stats);
    faults::Reset();

    EXPECT_EQ(stats.Stored, plain.size() + firm.size());
    EXPECT_EQ(stats.NotDeleted, stuck.size());
    EXPECT_EQ(stats.Failed, 0u);
    // One line for each folder that holds such sources, with their count and the reason.
    const auto told = Told(reporter.Events());
    for (const char* folder : {"OTHER/", "ltd/"}) {
      const auto inFolder = std::count_if(stuck.begin(), stuck.end(), [&](std::uint32_t n) {
        return (n < 20000000) == (std::string(folder) == "OTHER/");
      });
      const std::string head =
          platform::DisplayPath(site.Root() + folder) + ": " + std::to_string(inFolder) + " stored document";
      const auto lines =
          std::count_if(told.begin(), told.end(), [&](const std::string& l) { return StartsWith(l, head); });
      EXPECT_EQ(lines, inFolder == 0 ? 0 : 1) << folder;
    }
    EXPECT_EQ(told.size(), std::size_t(std::count_if(told.begin(), told.end(),
                                                     [&](const std::string& l) {
                                                       return EndsWith(l, "the next run stores them again: " + reason);
                                                     })))
        << testing::PrintToString(told);
    for (std::uint32_t n : plain) EXPECT_EQ(Stored(site.Path() / "OTHER" / "NORM_1.DAT", n), Body(n)) << n;
    for (std::uint32_t n : firm) EXPECT_EQ(Stored(site.Path() / "ltd" / "FIRM_1.DAT", n), Body(n)) << n;
    for (std::uint32_t n : plain) {
      const bool isStuck = std::find(stuck.begin(), stuck.end(), n) != stuck.end();
      EXPECT_EQ(testsite::fs::exists(LoosePath(site, n)), isStuck) << n;
    }
  }
}

// A lone ImportDocument whose source stays says so: its caller learns that the document
// will come again.
TEST_F(ImportStory, ImportDocumentRaisesWhenItsSourceCannotBeDeleted) {
  TTempDir site;
  MakeDocs(site, {10000001});
  testsite::fs::permissions(LoosePath(site, 10000001), testsite::fs::perms::owner_read);
  TImportRunner runner(site.Root());
  try {
    runner.ImportDocument(10000001, LoosePath(site, 10000001).string());
    ADD_FAILURE() << "no failure raised";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be deleted"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Stored(site.Path() / "OTHER" / "NORM_1.DAT", 10000001), Body(10000001));
  EXPECT_TRUE(testsite::fs::exists(LoosePath(site, 10000001)));
}

// A folder that cannot be searched is no empty folder: its line names it with the
// system's reason and it counts as failed; the run goes on with the other folder. A
// folder that is not there stays unmentioned.
TEST_F(ImportStory, AFolderThatCannotBeReadIsToldAndAMissingOneIsNot) {
  struct Case {
    const char* What;
    faults::TCall Call;  // failed on OTHER/ from its first call on; Stat (no search makes it) for none
    int Error;
    int Expected;  // the reason told, kErrNone for no line
    bool MakeOther;
  } cases[] = {
      {"the folder cannot be opened", faults::TCall::Opendir, EACCES, platform::kErrAccessDenied, true},
      {"the folder cannot be read", faults::TCall::Readdir, EIO, platform::kErrGeneric, true},
      {"no OTHER/ folder", faults::TCall::Stat, 0, platform::kErrNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir site;
    if (c.MakeOther) MakeDocs(site, {10000001, 10000002});
    MakeDocs(site, {20000001});
    if (c.Error != 0) {
      faults::AddRule(
          {.Calls = c.Call, .Nth = 1, .FromThenOn = true, .Error = c.Error, .Path = site.Root() + "OTHER/"});
    }
    TImportRunner runner(site.Root());
    TRecordingReporter reporter;
    TRunStats stats;
    runner.RunImport(reporter, stats);
    faults::Reset();

    const auto told = Told(reporter.Events());
    if (c.Expected == platform::kErrNone) {
      EXPECT_TRUE(told.empty()) << testing::PrintToString(told);
      EXPECT_EQ(stats.Failed, 0u);
    } else {
      EXPECT_EQ(told, (std::vector<std::string>{platform::DisplayPath(site.Root() + "OTHER/") +
                                                ": the folder cannot be read, its documents wait: " +
                                                platform::SystemErrorMessage(c.Expected)}));
      EXPECT_EQ(stats.Failed, 1u);
      EXPECT_TRUE(testsite::fs::exists(LoosePath(site, 10000001)));
      EXPECT_TRUE(testsite::fs::exists(LoosePath(site, 10000002)));
    }
    EXPECT_EQ(stats.Stored, 1u);
    EXPECT_EQ(Stored(site.Path() / "ltd" / "FIRM_1.DAT", 20000001), Body(20000001));
  }
}

// An I/O error while the run's first touch reads a data file (its header, its directory,
// its bitmap): one line names the file and the system's reason, each of its documents
// counts as failed and stays loose, and the run goes on with the other data files. The
// next run, on a sound disk, stores them.
TEST_F(ImportStory, ADataFileThatCannotBeReadIsToldOnceAndItsDocumentsWait) {
  const std::vector<std::uint32_t> intoNorm1 = {10000001, 10000002, 10000003};
  for (std::uint64_t position = 1; position <= 3; ++position) {
    SCOPED_TRACE("read " + std::to_string(position) + " of NORM_1.DAT fails");
    TTempDir site;
    MakeDocs(site, intoNorm1);
    MakeDocs(site, {10020001});
    const std::string norm1 = site.Root() + "OTHER/NORM_1.DAT";
    { container::TKarbexFS made(norm1, 10000001); }
    const int rule =
        faults::AddRule({.Calls = faults::kAnyRead, .Nth = position, .FromThenOn = true, .Error = EIO, .Path = norm1});
    TImportRunner runner(site.Root());
    TRecordingReporter reporter;
    TRunStats stats;
    runner.RunImport(reporter, stats);
    EXPECT_GT(faults::Fired(rule), 0u);
    faults::Reset();

    const auto told = Told(reporter.Events());
    ASSERT_EQ(told.size(), 1u) << testing::PrintToString(told);
    EXPECT_TRUE(StartsWith(told[0], "Cannot read file " + platform::DisplayPath(norm1) + ": ")) << told[0];
    EXPECT_EQ(stats.Failed, intoNorm1.size());
    EXPECT_EQ(stats.Stored, 1u);
    for (std::uint32_t n : intoNorm1) EXPECT_TRUE(testsite::fs::exists(LoosePath(site, n))) << n;
    EXPECT_EQ(Stored(site.Path() / "OTHER" / "NORM_2.DAT", 10020001), Body(10020001));

    TRecordingReporter again;
    TRunStats later;
    TImportRunner(site.Root()).RunImport(again, later);
    EXPECT_EQ(later.Failed, 0u) << testing::PrintToString(Told(again.Events()));
    for (std::uint32_t n : intoNorm1) EXPECT_EQ(Stored(site.Path() / "OTHER" / "NORM_1.DAT", n), Body(n)) << n;
    EXPECT_TRUE(container::TKarbexReader(norm1).Check().empty());
  }
}

}  // namespace
