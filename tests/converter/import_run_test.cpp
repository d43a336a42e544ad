/*
 * Runs the import against throwaway site folders and compares its log lines, counters and leftover
 * files with exact expectations. A typical test writes loose documents under OTHER or ltd, starts
 * a run through RunSite or directly on a runner, then reads the NORM_ or FIRM_ data file back with
 * BaseNumberOf and Stored. The recorded events carry the order of a run: start line, steps,
 * failures, counts line, closing line, reset. Tests that need the counts line, a stop request or
 * two runs at once drive the runner themselves, because RunSite checks for the counts line and
 * then removes it.
 */
#include "converter/core/import_runner.h"

#include <gtest/gtest.h>

#include "tests/support/spawn.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "platform/display_path.h"
#include "platform/error.h"
#include "site_fixture.h"

namespace {

using converter::kRunSucceeded;
using converter::TImportRunner;
using testsite::TRecordingReporter;
using testsite::TTempDir;
using testsite::WriteFile;
using testsite::fs::path;

// Compared byte for byte with the log, so the escapes must stay as they are. This line is expected
// once for an OTHER folder with a match, the next constant likewise for ltd.
const std::string kPlainStart = "log:\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE...";
const std::string kFirmStart = "log:\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE...";
const std::string kClosing = std::string("log:") + kRunSucceeded;

// The base number in a data file's header, or 0 when there is no data file.
std::uint32_t BaseNumberOf(const path& dataFile) {
  // A file that cannot be opened gives 0, which no expected base in these tests equals, so a
  // missing data file shows up as a plain mismatch.
  std::ifstream in(dataFile, std::ios::binary);
  if (!in) return 0;
  container::TKarbexHeader header{};
  in.seekg(container::kHeaderOffset);
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  // A file too short for the whole header sets the stream's fail state, so half-read fields are
  // never returned.
  return in ? header.BaseNumber : 0;
}

// The bytes stored under number in a data file ("<none>" when the slot is empty).
std::string Stored(const path& dataFile, std::uint32_t number) {
  container::TKarbexReader reader(dataFile.string());
  std::string bytes;
  // The callback appends, so the result is right whether the document arrives in one piece or in
  // several.
  if (!reader.ReadDocument(number, false, [&](const char* d, std::size_t n) { bytes.append(d, n); })) return "<none>";
  return bytes;
}

// RunSite finds the counts line by this prefix alone, so a change to the runner's wording there
// makes its check fail.
const std::string kCountsPrefix = "log:Import run: ";

// A run's reports, without its counts line: it stands right before the closing line
// (checked here); what it says is the business of the tests that look at it.
std::vector<std::string> RunSite(const std::string& rootList, converter::TRunStats* stats = nullptr) {
  // Each call builds a new runner, so consecutive calls on one site share nothing but the files on
  // disk.
  TImportRunner runner(rootList);
  TRecordingReporter reporter;
  // Takes the counters when the caller passes no stats, since RunImport is handed a reference.
  converter::TRunStats local;
  EXPECT_EQ(runner.RunImport(reporter, stats ? *stats : local), kRunSucceeded);
  std::vector<std::string> events = reporter.Events();
  const auto counts =
      std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind(kCountsPrefix, 0) == 0; });
  // The order of the conditions matters: the first two keep counts[1] from reading past the end.
  // The check does not end the function, hence the separate guard before the erase.
  EXPECT_TRUE(counts != events.end() && counts + 1 != events.end() && counts[1] == kClosing);
  if (counts != events.end()) events.erase(counts);
  return events;
}

// A comma ends an entry rather than separating two, so a trailing one adds nothing: "A,B," gives
// two roots and "," gives one empty root. Blanks are part of the name, as " B" shows.
TEST(RootList, SplitsAtEveryCommaAndKeepsBlanks) {
  using V = std::vector<std::string>;
  struct Case {
    std::string list;
    V roots;
  } cases[] = {
      {"", V{}},
      {"A,B", V{"A", "B"}},
      {"A,B,", V{"A", "B"}},
      {",A", V{"", "A"}},
      {"A,,B", V{"A", "", "B"}},
      {"A, B", V{"A", " B"}},
      {",", V{""}},
      {" ", V{" "}},
  };
  for (const auto& c : cases) EXPECT_EQ(converter::SplitRootList(c.list), c.roots) << c.list;
}

// RunSite has already checked that a counts line stands before the closing line, so even a run
// without roots reports its counts.
TEST(ImportRun, EmptyRootListSaysSoBeforeTheClosingLine) {
  EXPECT_EQ(RunSite(""),
            (std::vector<std::string>{"log:No roots configured ([VIRTUAL_PATH_1] Paths): nothing to import", kClosing,
                                      "reset"}));
}

// Before its closing line a run tells its counts, and names each root that holds neither
// folder, in list order (a root without its final '/' is told how to mend it).
TEST(ImportRun, ClosingLinesTellTheCountsAndTheRootsWithoutFolders) {
  // The counts add up as follows. Stored 3 is 10000001, one of the two files numbered 10000002,
  // and 20000001, whose read-only source is the one not deleted. Failed 1 is 1000000x. Left 3 is
  // the seven-character name, 10090000 above the range, and the other 10000002.
  TTempDir site;
  const path other = site.Path() / "OTHER";
  WriteFile(other / "10000001.htm", "stored");
  WriteFile(other / "10000002.htm", "stored, its older namesake stays");
  WriteFile(other / "10000002.old.htm", "stored");
  WriteFile(other / "1000000.htm", "bad name");
  WriteFile(other / "10090000.htm", "out of range");
  WriteFile(other / "1000000x.htm", "failed");
  WriteFile(site.Path() / "ltd" / "20000001.htm", "stored, read-only");
  testsite::fs::permissions(site.Path() / "ltd" / "20000001.htm",
                            testsite::fs::perms::owner_read | testsite::fs::perms::group_read);
  // Both roots hold neither folder, but only the second lacks its final '/'. Joined as text it
  // leads to "slipOTHER/" and not "slip/OTHER/", so its line alone carries the hint about the '/'.
  const std::string gone = site.Path().string() + "/gone/";
  const std::string slipped = site.Path().string() + "/slip";
  WriteFile(site.Path() / "slip" / "OTHER" / "10000003.htm", "never reached: the root lacks its '/'");
  TImportRunner runner(gone + "," + site.Root() + "," + slipped);
  TRecordingReporter reporter;
  converter::TRunStats stats;
  runner.RunImport(reporter, stats);
  std::vector<std::string> events = reporter.Events();
  // Must end the test on failure, because end() - 5 below would otherwise point before the start
  // of the vector.
  ASSERT_GE(events.size(), 5u);
  // Only the tail is compared. The events before it depend on the order in which the search yields
  // the entries.
  EXPECT_EQ(std::vector<std::string>(events.end() - 5, events.end()),
            (std::vector<std::string>{
                "log:root '" + gone + "' has neither " + platform::DisplayPath(gone + "OTHER/") + " nor " +
                    platform::DisplayPath(gone + "ltd/"),
                "log:root '" + slipped + "' has neither " + platform::DisplayPath(slipped + "OTHER/") + " nor " +
                    platform::DisplayPath(slipped + "ltd/") + " (roots are joined as text: end it with '/')",
                "log:Import run: stored 3, not deleted 1, failed 1, left 3 (bad name 1, out of range 1, same number as "
                "another 1)",
                kClosing, "reset"}));
}

// One entry alone in its folder: what happens to it, which data file gets it, what is logged.
TEST(ImportRun, NamesRangesAndDataFiles) {
  // Each data file spans 20000 numbers: 10020000 is the last of NORM_1.DAT and 10020001 the base
  // of NORM_2.DAT. OTHER ends at 10080000 and ltd at 20400000, the last number of FIRM_20.DAT. The
  // number is the text before the first dot. If that text is not eight characters long, or its
  // number is out of range, the entry stays without a log line; eight characters that are not all
  // digits give a failure line.
  struct Case {
    const char* folder;
    const char* name;
    const char* dataFile;  // "" when nothing is stored and the entry stays
    std::uint32_t base;
    const char* message;  // a failure's log line, or ""
  } cases[] = {
      {"OTHER", "10000001.htm", "NORM_1.DAT", 10000001, ""},
      {"OTHER", "10020000.htm", "NORM_1.DAT", 10000001, ""},
      {"OTHER", "10020001.htm", "NORM_2.DAT", 10020001, ""},
      {"OTHER", "10080000.htm", "NORM_4.DAT", 10060001, ""},
      {"OTHER", "10000001.HTM", "NORM_1.DAT", 10000001, ""},  // the search ignores case
      {"OTHER", "10000001.old.htm", "NORM_1.DAT", 10000001, ""},
      {"OTHER", "10080001.htm", "", 0, ""},
      {"OTHER", "10000000.htm", "", 0, ""},
      {"OTHER", "19999999.htm", "", 0, ""},
      {"OTHER", "1000000.htm", "", 0, ""},
      {"OTHER", "100000001.htm", "", 0, ""},
      {"OTHER", "1000000a.htm", "", 0, "'1000000a' is not a valid integer value"},
      {"OTHER", "1+000000.htm", "", 0, "'1+000000' is not a valid integer value"},
      {"OTHER", "1 000000.htm", "", 0, "'1 000000' is not a valid integer value"},
      {"OTHER", "1000000\xB0.htm", "", 0, "'1000000\xB0' is not a valid integer value"},
      {"ltd", "20000001.htm", "FIRM_1.DAT", 20000001, ""},
      {"ltd", "20380001.htm", "FIRM_20.DAT", 20380001, ""},
      {"ltd", "20400000.htm", "FIRM_20.DAT", 20380001, ""},
      {"ltd", "20400001.htm", "", 0, ""},
      {"ltd", "2000000x.html.htm", "", 0, "'2000000x' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.name);
    // A new site for every row, so that no data file or loose entry of an earlier row can affect
    // the next one.
    TTempDir site;
    const path doc = site.Path() / c.folder / c.name;
    // The body contains the file name, so the bytes read back prove that this very document was
    // stored.
    WriteFile(doc, std::string("<html>") + c.name + "</html>");
    // One start line is enough because the row creates only one of the two folders. It is expected
    // even when the entry is then left or fails, since a match alone brings it out.
    std::vector<std::string> expected{std::string(c.folder) == "OTHER" ? kPlainStart : kFirmStart};
    // The conversion's text, and the path it is about.
    if (*c.message)
      expected.push_back(std::string("log:") + c.message + " (" + platform::DisplayPath(site.Root() + c.folder + "/") +
                         c.name + ")");
    expected.insert(expected.end(), {kClosing, "reset"});
    EXPECT_EQ(RunSite(site.Root()), expected);
    if (*c.dataFile) {
      EXPECT_FALSE(testsite::fs::exists(doc));
      // The base tells which block of numbers the file serves: 10080000 must land in the file that
      // starts at 10060001.
      EXPECT_EQ(BaseNumberOf(site.Path() / c.folder / c.dataFile), c.base);
      // stoul stops at the first character that is not a digit, so "10000001.old.htm" is looked up
      // as 10000001.
      EXPECT_EQ(Stored(site.Path() / c.folder / c.dataFile, std::stoul(c.name)),
                std::string("<html>") + c.name + "</html>");
    } else {
      EXPECT_TRUE(testsite::fs::exists(doc));
    }
    // The whole folder is listed, not just the document, so that a stray working file left by the
    // run would fail the row too.
    std::set<std::string> left;
    for (const auto& e : testsite::fs::directory_iterator(site.Path() / c.folder))
      left.insert(testsupport::NativeName(e.path().filename()));
    std::set<std::string> expectedLeft;
    if (*c.dataFile)
      expectedLeft.insert(c.dataFile);
    else
      expectedLeft.insert(c.name);
    EXPECT_EQ(left, expectedLeft);
  }
}

// Both names carry the number 10000001, because only the text before the first dot counts, so the
// second store goes to the same slot.
TEST(ImportRun, ALaterRunReplacesTheStoredCopy) {
  TTempDir site;
  WriteFile(site.Path() / "OTHER" / "10000001.htm", "first");
  // This run deletes its source, so the file written next is the only one with that number and is
  // not left behind as a duplicate.
  RunSite(site.Root());
  WriteFile(site.Path() / "OTHER" / "10000001.old.htm", "second");
  EXPECT_EQ(RunSite(site.Root()), (std::vector<std::string>{kPlainStart, kClosing, "reset"}));
  EXPECT_EQ(Stored(site.Path() / "OTHER" / "NORM_1.DAT", 10000001), "second");
  EXPECT_FALSE(testsite::fs::exists(site.Path() / "OTHER" / "10000001.old.htm"));
}

TEST(ImportRun, FoldersPatternsAndRootsAreTakenAsText) {
  TTempDir site;
  const path p = site.Path();
  // Both folders of root a exist but hold no match. The expected events therefore contain neither
  // a start line nor a "has neither" line for it.
  WriteFile(p / "a" / "OTHER" / "20000001.htm", "x");  // the plain folder looks for 1*.htm only
  WriteFile(p / "a" / "ltd" / "10000001.htm", "x");    // and the company folder for 2*.htm
  // Folder names are exact where the file system tells case apart (on Windows "other" is
  // the folder OTHER itself).
  if (testsupport::kCaseSensitiveNames) WriteFile(p / "a" / "other" / "10000002.htm", "x");
  WriteFile(p / "bOTHER" / "10000003.htm", "x");  // root "…/b" without '/' is joined as text
  WriteFile(p / "c" / "ltd" / "20000004.htm", "x");
  WriteFile(p / "d" / "OTHER" / "10000005.htm", "x");  // reached through the empty root
  // Only a and c end with '/'. Root b is joined to "bOTHER/", which is why that folder was created
  // above.
  const std::string a = p.string() + "/a/", b = p.string() + "/b", c = p.string() + "/c/";
  // The current folder belongs to the whole process. It is moved to d so that the empty root finds
  // OTHER/ there, and put back before the checks so that later tests are not affected.
  const auto cwd = testsite::fs::current_path();
  testsite::fs::current_path(p / "d");
  // The list splits into a, b, " c", the empty root and c; the trailing comma adds none. The start
  // lines follow that order: plain for b, plain for the empty root, firm for c.
  auto events = RunSite(a + "," + b + ", " + c + ",," + c + ",");
  testsite::fs::current_path(cwd);
  // Roots: a, b, " c" (no such folder), "" (the current folder d), c, c.
  EXPECT_EQ(events,
            (std::vector<std::string>{kPlainStart, kPlainStart, kFirmStart,
                                      "log:root ' " + c + "' has neither " + platform::DisplayPath(" " + c + "OTHER/") +
                                          " nor " + platform::DisplayPath(" " + c + "ltd/"),
                                      kClosing, "reset"}));
  EXPECT_TRUE(testsite::fs::exists(p / "a" / "OTHER" / "20000001.htm"));
  EXPECT_TRUE(testsite::fs::exists(p / "a" / "ltd" / "10000001.htm"));
  if (testsupport::kCaseSensitiveNames) {
    EXPECT_TRUE(testsite::fs::exists(p / "a" / "other" / "10000002.htm"));
  }
  EXPECT_FALSE(testsite::fs::exists(p / "bOTHER" / "10000003.htm"));
  EXPECT_TRUE(testsite::fs::exists(p / "bOTHER" / "NORM_1.DAT"));
  EXPECT_FALSE(testsite::fs::exists(p / "c" / "ltd" / "20000004.htm"));
  EXPECT_FALSE(testsite::fs::exists(p / "d" / "OTHER" / "10000005.htm"));
  EXPECT_TRUE(testsite::fs::exists(p / "d" / "OTHER" / "NORM_1.DAT"));
}

// A folder with n matches reports n - 1 steps, and the count starts anew in each folder: five
// documents in OTHER give four steps, two in ltd give one.
TEST(ImportRun, OneStepBeforeEachFurtherMatch) {
  TTempDir site;
  for (int i = 1; i <= 5; ++i) WriteFile(site.Path() / "OTHER" / ("1000000" + std::to_string(i) + ".htm"), "x");
  WriteFile(site.Path() / "ltd" / "20000001.htm", "x");
  WriteFile(site.Path() / "ltd" / "20000002.htm", "x");
  converter::TRunStats stats;
  EXPECT_EQ(RunSite(site.Root(), &stats), (std::vector<std::string>{kPlainStart, "step", "step", "step", "step",
                                                                    kFirmStart, "step", kClosing, "reset"}));
  EXPECT_EQ(stats.Stored, 7u);
  EXPECT_EQ(stats.Failed, 0u);
}

// A failure costs its match alone, wherever the search yields it: the first match of a
// folder holds back no other document.
TEST(ImportRun, AFailureCostsItsMatchAloneWhereverTheSearchYieldsIt) {
  TTempDir site;
  const path other = site.Path() / "OTHER";
  // Several bad names, so that one of them is likely the first match.
  std::vector<std::string> bad;
  for (int i = 0; i < 6; ++i) {
    // The names run from 1100000a to 1100000f. They have the eight characters that a number needs,
    // so they fail as invalid integers instead of being left as bad names.
    bad.push_back("1100000" + std::string(1, static_cast<char>('a' + i)) + ".htm");
    WriteFile(other / bad.back(), "x");
  }
  WriteFile(other / "10000011.htm", "x");
  WriteFile(other / "10000012.htm", "x");
  WriteFile(site.Path() / "ltd" / "20000001.htm", "x");
  // Must be taken before the run, which deletes the good documents. The expected events are built
  // from this order because the file system decides it.
  const auto order = testsite::SearchOrder(other, "1*.htm");
  // Six bad names and two good ones. The loop below indexes into these names, so a wrong list ends
  // the test here.
  ASSERT_EQ(order.size(), 8u);
  std::vector<std::string> expected{kPlainStart};
  // A step comes before each match except the first, and a failure's line follows its own step. A
  // stored document adds no line.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) expected.push_back("step");
    // The eighth character tells the two kinds apart: it is a letter in the bad names and a digit,
    // which sorts below 'a', in the good ones.
    if (order[i][7] >= 'a')
      expected.push_back("log:'" + order[i].substr(0, 8) + "' is not a valid integer value (" +
                         platform::DisplayPath(site.Root() + "OTHER/" + order[i]) + ")");
  }
  expected.insert(expected.end(), {kFirmStart, kClosing, "reset"});
  converter::TRunStats stats;
  EXPECT_EQ(RunSite(site.Root(), &stats), expected);
  EXPECT_EQ(stats.Failed, 6u);
  EXPECT_EQ(stats.Stored, 3u);
  for (const auto& name : bad) EXPECT_TRUE(testsite::fs::exists(other / name));
  EXPECT_FALSE(testsite::fs::exists(other / "10000011.htm"));
  EXPECT_FALSE(testsite::fs::exists(other / "10000012.htm"));
  EXPECT_FALSE(testsite::fs::exists(site.Path() / "ltd" / "20000001.htm"));
}

TEST(ImportRun, DirectoryNamedLikeADocumentFailsToStoreAndStays) {
  TTempDir site;
  // The search goes by name, so the directory is taken up as a match and fails only when it is
  // opened as a file.
  testsite::fs::create_directories(site.Path() / "OTHER" / "10000001.htm");
  converter::TRunStats stats;
  auto events = RunSite(site.Root(), &stats);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], kPlainStart);
  // The container's text, the path, and why: not a permission, a folder.
  EXPECT_EQ(events[1], "log:Cannot open file " + platform::DisplayPath(site.Root() + "OTHER/10000001.htm") +
                           ": it is a folder, not a file");
  EXPECT_EQ(events[2], kClosing);
  EXPECT_EQ(stats.Failed, 1u);
  EXPECT_TRUE(testsite::fs::is_directory(site.Path() / "OTHER" / "10000001.htm"));
}

// A data file the system will not let the run open or make: the container's text, then
// the system's words, once for the file; its documents wait.
TEST(ImportRun, ADataFileTheSystemRefusesIsToldWithItsReason) {
  TTempDir site;
  // A directory in the data file's place makes opening it fail without any change of permissions.
  testsite::fs::create_directories(site.Path() / "OTHER" / "NORM_1.DAT");
  WriteFile(site.Path() / "OTHER" / "10000001.htm", "x");
  WriteFile(site.Path() / "OTHER" / "10000002.htm", "x");
  converter::TRunStats stats;
  const auto events = RunSite(site.Root(), &stats);
  std::vector<std::string> told;
  // Gathers only the refusals, so the check for a single line does not depend on the steps or on
  // other reports of the run.
  for (const auto& e : events)
    if (e.rfind("log:Cannot ", 0) == 0) told.push_back(e);
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(events);
  EXPECT_NE(told[0].find(platform::DisplayPath(site.Root() + "OTHER/NORM_1.DAT") + ": " +
                         platform::SystemErrorMessage(platform::kErrAccessDenied)),
            std::string::npos)
      << told[0];
  // The reason is told once, but the counter goes by document: both files meant for NORM_1.DAT
  // count as failed.
  EXPECT_EQ(stats.Failed, 2u);
  EXPECT_TRUE(testsite::fs::exists(site.Path() / "OTHER" / "10000001.htm"));
}

TEST(ImportRun, ReadOnlySourceIsStoredEveryRunAndStays) {
  TTempDir site;
  const path doc = site.Path() / "OTHER" / "10000001.htm";
  WriteFile(doc, "x");
  // Without write permission the source can still be read and stored, but the run cannot delete
  // it.
  testsite::fs::permissions(doc, testsite::fs::perms::owner_read | testsite::fs::perms::group_read);
  // Every run says that the source stays.
  const std::string stays = "log:" + platform::DisplayPath(site.Root() + "OTHER/") +
                            ": 1 stored document stays loose, their sources cannot be "
                            "deleted (the first: 10000001.htm); the next run stores them again: " +
                            platform::SystemErrorMessage(platform::kErrAccessDenied);
  // The second pass finds the same source again and must report exactly what the first did: stored
  // 1, not deleted 1.
  for (int run = 0; run < 2; ++run) {
    converter::TRunStats stats;
    EXPECT_EQ(RunSite(site.Root(), &stats), (std::vector<std::string>{kPlainStart, stays, kClosing, "reset"}));
    EXPECT_EQ(stats.Stored, 1u);
    EXPECT_EQ(stats.NotDeleted, 1u);
    EXPECT_TRUE(testsite::fs::exists(doc));
    EXPECT_TRUE(testsite::fs::exists(site.Path() / "OTHER" / "NORM_1.DAT"));
  }
}

TEST(ImportRun, StopEndsARunAfterItsCurrentDocument) {
  TTempDir site;
  for (int i = 1; i <= 4; ++i) WriteFile(site.Path() / "OTHER" / ("1000000" + std::to_string(i) + ".htm"), "x");
  WriteFile(site.Path() / "ltd" / "20000001.htm", "x");
  TImportRunner runner(site.Root());
  // The request comes from inside the run, at the moment the first document is stored, which makes
  // the stopping point the same every time.
  runner.SetTraceHook([&](converter::TTraceEvent e, const std::string&, const std::string&) {
    if (e == converter::TTraceEvent::Stored) runner.RequestStop();
  });
  TRecordingReporter reporter;
  converter::TRunStats stats;
  EXPECT_EQ(runner.RunImport(reporter, stats), kRunSucceeded);
  EXPECT_EQ(stats.Stored, 1u);
  // A stopped run still returns kRunSucceeded and sends its reset, but neither the counts line nor
  // the closing line. RunSite would reject such a run, so the runner is used directly here.
  EXPECT_EQ(reporter.Events(), (std::vector<std::string>{kPlainStart, "reset"}));
  // The stored document was published, synced and deleted; the rest wait.
  EXPECT_EQ(testsite::SearchOrder(site.Path() / "OTHER", "1*.htm").size(), 3u);
  EXPECT_EQ(container::TKarbexReader((site.Path() / "OTHER" / "NORM_1.DAT").string()).Check(),
            std::vector<std::string>{});
  EXPECT_TRUE(testsite::fs::exists(site.Path() / "ltd" / "20000001.htm"));
  // The stop request stays in force on this runner: a later run returns the same result but
  // reports nothing, not even a reset.
  TRecordingReporter later;
  EXPECT_EQ(runner.RunImport(later), kRunSucceeded);
  EXPECT_TRUE(later.Events().empty());
}

// Two runs at once, also of two runners: each returns the result, and their reports
// never interleave.
TEST(ImportRun, ConcurrentRunsTakeTurns) {
  TTempDir site;
  // Gives the numbers 10000110 to 10000149. Adding 10 keeps the last part at two digits, so every
  // name has its eight.
  for (int i = 0; i < 40; ++i) WriteFile(site.Path() / "OTHER" / ("100001" + std::to_string(10 + i) + ".htm"), "x");
  // Two runners on the same site, so the turns cannot come from state that a single runner keeps
  // for itself.
  TImportRunner runner(site.Root()), secondRunner(site.Root());
  // Sends the events of both runs into one shared list, under one shared mutex, with a tag in
  // front. The list then shows the true order across the threads, which two separate recordings
  // could not.
  struct TTagged : TRecordingReporter {
    TTagged(std::vector<std::string>& all, std::mutex& m, std::string tag) : All(all), M(m), Tag(std::move(tag)) {}
    void Add(std::string event) override {
      std::lock_guard lock(M);
      All.push_back(Tag + event);
    }
    std::vector<std::string>& All;
    std::mutex& M;
    std::string Tag;
  };
  std::vector<std::string> all;
  std::mutex m;
  TTagged a(all, m, "A:"), b(all, m, "B:");
  // Each thread writes its own string, and both are read only after the joins, so they need no
  // lock.
  std::string ra, rb;
  std::thread ta([&] { ra = runner.RunImport(a); });
  std::thread tb([&] { rb = secondRunner.RunImport(b); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, kRunSucceeded);
  EXPECT_EQ(rb, kRunSucceeded);
  // Each run's reports form one block that ends with its reset.
  ASSERT_GE(all.size(), 4u);
  std::size_t switches = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    // The first two characters are the tag. Where it changes, one run has given way to the other,
    // and the event just before must be the reset of the run that ended.
    if (all[i].substr(0, 2) != all[i - 1].substr(0, 2)) {
      ++switches;
      EXPECT_EQ(all[i - 1].substr(2), "reset");
    }
  }
  // Exactly one change means two unbroken blocks. Which run goes first is left open.
  EXPECT_EQ(switches, 1u);
  EXPECT_EQ(all.back().substr(2), "reset");
  EXPECT_TRUE(testsite::SearchOrder(site.Path() / "OTHER", "1*.htm").empty());
}

}  // namespace
