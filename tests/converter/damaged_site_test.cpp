// A run over data files that a crash or a hand left damaged: what a crash may leave is
// mended at the run's first touch, a file that cannot be trusted costs only its own
// documents (one line for the file, each document counted), and nothing is ever written
// into it.
#include "converter/core/import_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "container/reader.h"
#include "container/repair.h"
#include "container/uKarbexFS.h"
#include "platform/display_path.h"
#include "site_fixture.h"

namespace {

using converter::TImportRunner;
using testsite::TTempDir;
using testsite::fs::path;

std::string Stored(const path& dataFile, std::uint32_t number) {
  container::TKarbexReader reader(dataFile.string());
  std::string bytes;
  reader.ReadDocument(number, false, [&](const char* d, std::size_t n) { bytes.append(d, n); });
  return bytes;
}

void SetBit(const path& dataFile, std::uint32_t block) {
  std::fstream f(dataFile, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(0xA000 + block / 8);
  char byte = 0;
  f.read(&byte, 1);
  byte = static_cast<char>(byte | (0x80 >> (block % 8)));
  f.seekp(0xA000 + block / 8);
  f.write(&byte, 1);
}

TEST(DamagedSite, CrashLeftoversAreMendedAndAnUntrustedFileCostsOnlyItsDocuments) {
  TTempDir site;
  const path other = site.Path() / "OTHER";
  // NORM_1.DAT: a document stored, then what a crash leaves (a leaked block, a growth
  // cut short before its header). NORM_2.DAT: a bit past the block area, which a store
  // must not trust. NORM_3.DAT: empty, as a power cut right after its creation leaves it.
  testsite::WriteFile(site.Path() / "keep.htm", "kept");
  testsite::fs::create_directories(other);
  {
    container::TKarbexFS norm1((other / "NORM_1.DAT").string(), 10000001);
    norm1.StoreFile(10000100, (site.Path() / "keep.htm").string());
    container::TKarbexFS norm2((other / "NORM_2.DAT").string(), 10020001);
  }
  SetBit(other / "NORM_1.DAT", 3);
  testsite::fs::resize_file(other / "NORM_1.DAT", 65536 + 16384);
  SetBit(other / "NORM_2.DAT", 40);
  testsite::WriteFile(other / "NORM_3.DAT", "");
  for (std::uint32_t n : {10000001u, 10000002u, 10020001u, 10020002u, 10040001u}) {
    testsite::WriteFile(other / (std::to_string(n) + ".htm"), "doc " + std::to_string(n));
  }
  TImportRunner runner(site.Root());
  testsite::TRecordingReporter reporter;
  converter::TRunStats stats;
  runner.RunImport(reporter, stats);

  EXPECT_EQ(stats.Stored, 3u);
  EXPECT_EQ(stats.Failed, 2u);
  const auto events = reporter.Events();
  auto has = [&](const std::string& text) {
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  // Named as the run joins them: the root as text, then "OTHER/" (as Windows writes a path, there).
  const std::string norm1 = platform::DisplayPath(site.Root() + "OTHER/NORM_1.DAT");
  const std::string norm2 = platform::DisplayPath(site.Root() + "OTHER/NORM_2.DAT");
  EXPECT_TRUE(has("log:" + norm1 + ": reclaimed 1 blocks that no document used (3)"));
  EXPECT_TRUE(has("log:" + norm1 + ": cut the file from 81920 to 65536 bytes"));
  // One line for the untrusted file, naming it and the finding; each of its documents
  // counts as failed.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [&](const std::string& e) {
                            return e.rfind("log:Damaged data file " + norm2 + " (bitmap: blocks past the block area",
                                           0) == 0;
                          }),
            1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [&](const std::string& e) { return e.find(norm2) != std::string::npos; }),
            1);
  for (std::uint32_t n : {10000001u, 10000002u}) EXPECT_EQ(Stored(other / "NORM_1.DAT", n), "doc " + std::to_string(n));
  EXPECT_EQ(Stored(other / "NORM_1.DAT", 10000100), "kept");
  EXPECT_EQ(Stored(other / "NORM_3.DAT", 10040001), "doc 10040001");
  EXPECT_TRUE(container::TKarbexReader(norm1).Check().empty());
  EXPECT_TRUE(container::TKarbexReader((other / "NORM_3.DAT").string()).Check().empty());
  // Nothing was written into the untrusted file; its documents wait, loose.
  EXPECT_EQ(testsite::ReadFile(other / "10020001.htm"), "doc 10020001");
  EXPECT_EQ(testsite::ReadFile(other / "10020002.htm"), "doc 10020002");

  // Once it is repaired, the next run stores them.
  container::RepairDataFile(norm2, true);
  runner.RunImport(reporter, stats);
  EXPECT_EQ(Stored(other / "NORM_2.DAT", 10020002), "doc 10020002");
  EXPECT_TRUE(testsite::SearchOrder(other, "1*.htm").empty());
}

}  // namespace
