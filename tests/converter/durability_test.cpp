// A source may go only once its stored copy is on disk: every delete must follow a sync
// of the data file that holds it (and of the folder, when that data file is new).
#include "converter/core/import_runner.h"

#include <gtest/gtest.h>

#include "tests/support/portable.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "container/reader.h"
#include "platform/display_path.h"
#include "platform/file.h"
#include "site_fixture.h"

namespace {

using converter::TImportRunner;
using converter::TTraceEvent;
using testsite::TTempDir;
using testsite::fs::path;

struct TTraceEntry {
  TTraceEvent Event;
  std::string Path;
  std::string Other;
};

// Checks that each Deleted source was Stored earlier into a data file that was synced
// after that store and before the delete; a data file created by the run also needs a
// sync of its folder in between. Returns the number of deletes seen.
std::size_t ExpectSyncedBeforeDeleted(const std::vector<TTraceEntry>& trace,
                                      const std::set<std::string>& dataFilesBefore) {
  std::map<std::string, std::size_t> storedAt;   // source -> index of its store
  std::map<std::string, std::string> storedIn;   // source -> data file
  std::map<std::string, std::size_t> createdAt;  // data file -> index of its first store
  std::size_t deletes = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const auto& e = trace[i];
    if (e.Event == TTraceEvent::Stored) {
      storedAt[e.Path] = i;
      storedIn[e.Path] = e.Other;
      if (!dataFilesBefore.count(e.Other)) createdAt.emplace(e.Other, i);
    } else if (e.Event == TTraceEvent::Deleted) {
      ++deletes;
      EXPECT_TRUE(storedAt.count(e.Path)) << e.Path;
      if (!storedAt.count(e.Path)) continue;
      const std::string dataFile = storedIn[e.Path];
      // A data file named from a caller's Windows path has Windows' separator.
      const std::string dir = dataFile.substr(0, dataFile.find_last_of("/\\") + 1);
      bool fileSynced = false, dirSynced = !createdAt.count(dataFile);
      for (std::size_t j = storedAt[e.Path] + 1; j < i; ++j)
        if (trace[j].Event == TTraceEvent::SyncedFile && trace[j].Path == dataFile) fileSynced = true;
      if (!dirSynced) {
        for (std::size_t j = createdAt[dataFile] + 1; j < i; ++j)
          if (trace[j].Event == TTraceEvent::SyncedDir && trace[j].Path == dir) dirSynced = true;
      }
      EXPECT_TRUE(fileSynced) << e.Path << " deleted before " << dataFile << " was synced";
      EXPECT_TRUE(dirSynced) << e.Path << " deleted before the new " << dataFile << " was made durable";
    }
  }
  return deletes;
}

TEST(Durability, EveryDeleteFollowsTheSyncOfItsDataFile) {
  TTempDir site;
  for (int i = 0; i < 150; ++i) {
    testsite::WriteFile(site.Path() / "OTHER" / (std::to_string(10019950 + i) + ".htm"), std::string(100 + i, 'p'));
    testsite::WriteFile(site.Path() / "ltd" / (std::to_string(20039960 + i) + ".htm"), std::string(50 + i, 'f'));
  }
  TImportRunner runner(site.Root());
  runner.SetSyncBatch(64);
  std::vector<TTraceEntry> trace;
  runner.SetTraceHook([&](TTraceEvent e, const std::string& p, const std::string& o) { trace.push_back({e, p, o}); });
  testsite::TRecordingReporter reporter;
  runner.RunImport(reporter);
  EXPECT_EQ(ExpectSyncedBeforeDeleted(trace, {}), 300u);
  std::size_t fileSyncs = 0;
  for (const auto& e : trace) fileSyncs += e.Event == TTraceEvent::SyncedFile;
  // Batched: a few syncs per batch of up to 64 documents, not one per document.
  EXPECT_LE(fileSyncs, 16u);
  EXPECT_TRUE(testsite::SearchOrder(site.Path() / "OTHER", "1*.htm").empty());
  EXPECT_TRUE(testsite::SearchOrder(site.Path() / "ltd", "2*.htm").empty());

  // A second run into the existing data files needs no folder sync.
  for (int i = 0; i < 3; ++i)
    testsite::WriteFile(site.Path() / "OTHER" / (std::to_string(10000001 + i) + ".htm"), "again");
  trace.clear();
  runner.RunImport(reporter);
  std::set<std::string> existing;
  for (const auto& e : testsite::fs::directory_iterator(site.Path() / "OTHER")) existing.insert(e.path().string());
  EXPECT_EQ(ExpectSyncedBeforeDeleted(trace, existing), 3u);
}

// The syncs and deletes of a batch run beside the stores of the next one, into the same
// held data files: with batches of one and of a few documents, every document is stored
// with its own bytes, every delete follows its sync, and the data files are sound.
// Two runs: the second replaces every document of the first (copy-on-write, the old
// copies' blocks freed once the switch is durable); after each, every data file is
// check-clean, with no block left in use that no document reaches.
TEST(Durability, BatchesSyncedBesideTheNextStoresKeepEveryDocument) {
  for (std::size_t batchSize : {std::size_t{1}, std::size_t{7}}) {
    TTempDir site;
    std::map<std::uint32_t, std::string> docs;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("batch " + std::to_string(batchSize) + (round ? ", replacing run" : ", first run"));
      for (int i = 0; i < 60; ++i) {
        // Sizes across block boundaries; numbers over two data files of each folder.
        const std::uint32_t plain = (i % 2 ? 10000001 : 10020001) + i;
        const std::uint32_t firm = (i % 2 ? 20000001 : 20020001) + i;
        docs[plain] = std::string(1 + (i + 7 * round) * 331 % 9000, static_cast<char>('a' + (i + round) % 26));
        docs[firm] = std::string(1 + (i + 5 * round) * 577 % 13000, static_cast<char>('A' + (i + round) % 26));
        testsite::WriteFile(site.Path() / "OTHER" / (std::to_string(plain) + ".htm"), docs[plain]);
        testsite::WriteFile(site.Path() / "ltd" / (std::to_string(firm) + ".htm"), docs[firm]);
      }
      TImportRunner runner(site.Root());
      runner.SetSyncBatch(batchSize);
      std::vector<TTraceEntry> trace;
      runner.SetTraceHook([&](TTraceEvent e, const std::string& p, const std::string& o) {
        trace.push_back({e, p, o});
      });
      testsite::TRecordingReporter reporter;
      converter::TRunStats stats;
      runner.RunImport(reporter, stats);
      EXPECT_EQ(stats.Stored, docs.size());
      EXPECT_EQ(stats.Failed, 0u);
      const char* const files[] = {"OTHER/NORM_1.DAT", "OTHER/NORM_2.DAT", "ltd/FIRM_1.DAT", "ltd/FIRM_2.DAT"};
      std::set<std::string> before;
      for (const char* file : files) {
        if (round > 0) before.insert(platform::DisplayPath(site.Root() + file));
      }
      EXPECT_EQ(ExpectSyncedBeforeDeleted(trace, before), docs.size());
      EXPECT_TRUE(testsite::SearchOrder(site.Path() / "OTHER", "1*.htm").empty());
      EXPECT_TRUE(testsite::SearchOrder(site.Path() / "ltd", "2*.htm").empty());
      for (const char* file : files) {
        container::TKarbexReader reader((site.Path() / file).string());
        EXPECT_EQ(reader.Check(), std::vector<std::string>{}) << file;
        const std::uint32_t base = reader.Header().BaseNumber;
        for (const auto& [number, bytes] : docs) {
          if (number < base || number >= base + 20000) continue;
          std::string stored;
          EXPECT_TRUE(reader.ReadDocument(number, false, [&](const char* d, std::size_t n) { stored.append(d, n); }));
          EXPECT_EQ(stored, bytes) << number;
        }
      }
    }
  }
}

// A data file made after its folder was synced for an earlier batch: its folder is synced
// again before any of its sources goes. (Forty documents of one data file, and one each
// of two more written amid them: whatever the listing order, one of those is made late.)
TEST(Durability, ADataFileMadeInALaterBatchHasItsFolderSyncedAgain) {
  TTempDir site;
  for (int i = 0; i < 40; ++i) {
    if (i == 20) testsite::WriteFile(site.Path() / "OTHER" / "10040001.htm", "n3");
    testsite::WriteFile(site.Path() / "OTHER" / (std::to_string(10000001 + i) + ".htm"), "n1");
  }
  testsite::WriteFile(site.Path() / "OTHER" / "10060001.htm", "n4");
  TImportRunner runner(site.Root());
  runner.SetSyncBatch(1);
  std::vector<TTraceEntry> trace;
  runner.SetTraceHook([&](TTraceEvent e, const std::string& p, const std::string& o) { trace.push_back({e, p, o}); });
  testsite::TRecordingReporter reporter;
  runner.RunImport(reporter);
  EXPECT_EQ(ExpectSyncedBeforeDeleted(trace, {}), 42u);
  EXPECT_TRUE(testsite::SearchOrder(site.Path() / "OTHER", "1*.htm").empty());
}

// A source that changes after it was read is not deleted: the next run stores the new bytes.
TEST(Durability, SourceChangedAfterItsStoreStays) {
  TTempDir site;
  const path doc = site.Path() / "OTHER" / "10000001.htm";
  testsite::WriteFile(doc, "old");
  TImportRunner runner(site.Root());
  bool appended = false;
  runner.SetTraceHook([&](TTraceEvent e, const std::string& source, const std::string&) {
    if (e == TTraceEvent::Stored)
      appended = static_cast<bool>(std::ofstream(source, std::ios::app) << " and new" << std::flush);
  });
  testsite::TRecordingReporter reporter;
  runner.RunImport(reporter);
  if (testsupport::kSharingBindsEveryProgram) {
    // The source is held without write sharing until its store is done: the writer is
    // refused, so the stored bytes are the source's and it goes.
    EXPECT_FALSE(appended);
    EXPECT_FALSE(testsite::fs::exists(doc));
    return;
  }
  ASSERT_TRUE(appended);
  EXPECT_EQ(testsite::ReadFile(doc), "old and new");
  runner.SetTraceHook(nullptr);
  runner.RunImport(reporter);
  EXPECT_FALSE(testsite::fs::exists(doc));
}

// Two files of one number in one folder: the one the search yields last is stored and
// goes; the others stay loose with a line that names both, so no source is deleted while
// the data file holds another file's bytes. The next run stores the one left.
TEST(Durability, TwoFilesOfOneNumberKeepTheEarlierLooseWithALineNamingBoth) {
  TTempDir site;
  const path other = site.Path() / "OTHER";
  testsite::WriteFile(other / "10000001.htm", "plain");
  testsite::WriteFile(other / "10000001.old.htm", "old");
  // A name that differs by case only is another file where the file system tells case apart.
  const std::string third = testsupport::kCaseSensitiveNames ? "10000001.HTM" : "10000001.new.htm";
  testsite::WriteFile(other / third, "upper");
  const auto order = testsite::SearchOrder(other, "1*.htm");
  ASSERT_EQ(order.size(), 3u);
  TImportRunner runner(site.Root());
  testsite::TRecordingReporter reporter;
  converter::TRunStats stats;
  runner.RunImport(reporter, stats);
  EXPECT_EQ(stats.Stored, 1u);
  EXPECT_EQ(stats.LeftDuplicate, 2u);
  EXPECT_EQ(stats.Failed, 0u);
  EXPECT_FALSE(testsite::fs::exists(other / order[2]));
  auto stored = [&] {
    container::TKarbexReader reader((other / "NORM_1.DAT").string());
    std::string bytes;
    EXPECT_TRUE(reader.ReadDocument(10000001, false, [&](const char* d, std::size_t n) { bytes.append(d, n); }));
    return bytes;
  };
  const std::map<std::string, std::string> content{
      {"10000001.htm", "plain"}, {"10000001.old.htm", "old"}, {third, "upper"}};
  EXPECT_EQ(stored(), content.at(order[2]));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testsite::ReadFile(other / order[i]), content.at(order[i]));
    const std::string folder = platform::DisplayPath(site.Root() + "OTHER/");
    const std::string line = folder + order[i] + ": " + folder + order[2] +
                             " has the same document number 10000001 and is stored instead; " + order[i] + " stays";
    const auto events = reporter.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "log:" + line), events.end()) << line;
  }
  // The next runs take what is left, one file a run; the last one leaves nothing loose.
  runner.RunImport(reporter, stats);
  runner.RunImport(reporter, stats);
  EXPECT_TRUE(testsite::SearchOrder(other, "1*.htm").empty());
}

// Two entries with one number in one folder, one of them a directory that cannot be
// stored: whichever the search yields last, the document is stored or still loose.
TEST(Durability, ADirectoryOfTheSameNumberNeverCostsTheDocument) {
  TTempDir site;
  const path other = site.Path() / "OTHER";
  testsite::WriteFile(other / "10000001.htm", "first");
  testsite::fs::create_directories(other / "10000001.dir.htm");
  TImportRunner runner(site.Root());
  testsite::TRecordingReporter reporter;
  converter::TRunStats stats;
  runner.RunImport(reporter, stats);
  EXPECT_TRUE(testsite::fs::is_directory(other / "10000001.dir.htm"));
  std::string stored;
  if (testsite::fs::exists(other / "NORM_1.DAT")) {
    container::TKarbexReader reader((other / "NORM_1.DAT").string());
    reader.ReadDocument(10000001, false, [&](const char* d, std::size_t n) { stored.append(d, n); });
  }
  if (testsite::fs::exists(other / "10000001.htm")) {
    EXPECT_EQ(testsite::ReadFile(other / "10000001.htm"), "first");
  } else {
    EXPECT_EQ(stored, "first");
  }
}

// On its own, ImportDocument has synced and deleted before it returns.
TEST(Durability, ImportDocumentSyncsBeforeItReturns) {
  TTempDir site;
  const path doc = site.Path() / "ltd" / "20000002.htm";
  testsite::WriteFile(doc, "doc");
  TImportRunner runner("");
  std::vector<TTraceEntry> trace;
  runner.SetTraceHook([&](TTraceEvent e, const std::string& p, const std::string& o) { trace.push_back({e, p, o}); });
  runner.ImportDocument(20000002, doc.string());
  EXPECT_FALSE(testsite::fs::exists(doc));
  EXPECT_EQ(ExpectSyncedBeforeDeleted(trace, {}), 1u);

  // Out of range: nothing stored, nothing deleted, no failure.
  const path stray = site.Path() / "ltd" / "20400001.htm";
  testsite::WriteFile(stray, "doc");
  runner.ImportDocument(20400001, stray.string());
  EXPECT_TRUE(testsite::fs::exists(stray));
  // A failed store raises and keeps the source.
  testsite::fs::create_directories(site.Path() / "ltd" / "20000003.htm");
  EXPECT_THROW(runner.ImportDocument(20000003, (site.Path() / "ltd" / "20000003.htm").string()), std::exception);
}

}  // namespace
