// The status page and the metrics of `karbex http` over a small site made with the
// container's write API: what they say of each folder and data file matches the bytes
// on disk, damage and absence are shown with their reasons, hostile names are escaped,
// and reading changes nothing, also beside an import under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/block_map.h"
#include "container/range_table.h"
#include "container/uKarbexFS.h"
#include "converter/core/import_runner.h"
#include "converter/core/run_reporter.h"
#include "http/site_status.h"
#include "http/status.h"
#include "http/status_format.h"
#include "platform/durable.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace testfiles;
using container::TBlockState;
using http::TDataFileState;
using http::TFolderState;

// Stores one document of `size` patterned bytes under `number`. The number must lie in a known
// range, because the result of FindRange is dereferenced unchecked to get the base number. The
// pattern is seeded with the number, so documents of equal size still differ.
void Store(const fs::path& dataFile, std::uint32_t number, std::size_t size, const fs::path& scratch) {
  // The source goes to the scratch folder, not beside the data file, where it could be listed as
  // one more loose document.
  const auto source = scratch / ("source-" + std::to_string(number));
  WriteAll(source, Pattern(size, number));
  container::TKarbexFS(dataFile.string(), container::FindRange(number)->BaseNumber).StoreFile(number, source.string());
  fs::remove(source);
}

// Marks a block used or free in the bitmap at 0xA000 without touching any chain, which is how the
// fixture makes a leak. Each byte covers eight blocks, highest bit first: block 10 is byte 0xA001,
// mask 0x20. The byte is read first so that its seven other bits are written back as they were.
void SetBit(const fs::path& dataFile, std::uint16_t block, bool on) {
  auto byte = ReadAt(dataFile, 0xA000 + block / 8, 1);
  const auto mask = static_cast<std::uint8_t>(0x80u >> (block % 8));
  byte[0] = static_cast<std::uint8_t>(on ? byte[0] | mask : byte[0] & ~mask);
  Patch(dataFile, 0xA000 + block / 8, byte);
}

// Reads the same bit that SetBit writes; the offset and the mask of the two must stay in step.
bool BitSet(const fs::path& dataFile, std::uint16_t block) {
  return (ReadAt(dataFile, 0xA000 + block / 8, 1)[0] & (0x80u >> (block % 8))) != 0;
}

// The site:
//  site/OTHER/  NORM_1.DAT: 10000001 (1 block), 10000002 (2), 10000005 (3) and one
//               free block marked used (leaked); 8 blocks in two extents.
//               Loose: 10000010.htm and 10000010.old.htm (one number: one is stored),
//               10000011.htm, 1abc.htm (bad name), 19999999.htm (outside every range).
//  site/ltd/    FIRM_1.DAT: no data file at all. FIRM_2.DAT: 20020001 (3 blocks) whose
//               first block leads past the block area (damaged; the other two leaked).
//  gone/        not there.
//  half/        OTHER/ only, empty.
class SiteStatusTest : public ::testing::Test {
protected:
  // Builds the site described above. The tests check exact counts, so a change to a size, a name
  // or the order of the roots here has to be followed in their expectations.
  void SetUp() override {
    FDir = ScratchDir();
    Site = FDir / "site";
    fs::create_directories(Site / "OTHER");
    fs::create_directories(Site / "ltd");
    fs::create_directories(FDir / "half" / "OTHER");
    const auto norm = Site / "OTHER" / "NORM_1.DAT";
    // The last two bytes of a 4096-byte block are its link, so it holds at most 4094 bytes of a
    // document: 100 bytes take one block, 5000 take two, and 9000 take three, since two would hold
    // no more than 8188.
    Store(norm, 10000001, 100, FDir);
    Store(norm, 10000002, 5000, FDir);
    Store(norm, 10000005, 9000, FDir);
    // Blocks start at 0xC000 and an extent of 0x4000 bytes is four of them. The header block and
    // the 1 + 2 + 3 document blocks make seven, so the second extent is begun and one block of the
    // eight is left over.
    EXPECT_EQ(fs::file_size(norm), 0xC000u + 2 * 0x4000u);
    // Block 0 is the header, so the search starts at 1. It has to run after the three stores, when
    // a single clear bit is left to find.
    for (std::uint16_t block = 1; block < 8; ++block)
      if (!BitSet(norm, block)) FLeaked = block;
    EXPECT_NE(FLeaked, 0);
    // The block is now marked used while no document leads to it, which is what the status reader
    // has to report as leaked.
    SetBit(norm, FLeaked, true);
    for (const char* name : {"10000010.htm", "10000010.old.htm", "10000011.htm", "1abc.htm", "19999999.htm"})
      WriteAll(Site / "OTHER" / name, Pattern(50));

    WriteAll(Site / "ltd" / "FIRM_1.DAT", Pattern(70000));
    const auto firm = Site / "ltd" / "FIRM_2.DAT";
    Store(firm, 20020001, 9000, FDir);
    // The first two bytes of the file give the block where the document's chain starts. It is read
    // from the file rather than assumed, so the patch lands on the right block.
    const auto first = U16At(ReadAt(firm, 0, 2), 0);
    // Overwrites the link at the end of that first block with 4000, far beyond the few blocks this
    // file has. The chain breaks there, and the second and third blocks stay marked used with
    // nothing leading to them.
    Patch(firm, 0xC000 + first * 4096u + 4094, Le16(4000));

    // The tests address these by position: 0 is the full site, 1 the absent root, 2 the
    // half-filled one. The closing slash is part of the root and turns up again in the metric
    // labels.
    Roots = {Site.string() + "/", (FDir / "gone").string() + "/", (FDir / "half").string() + "/"};
  }
  void TearDown() override { fs::remove_all(FDir); }

  // FDir is the scratch folder that holds the site and the other roots beside it; Site is the
  // first root alone.
  fs::path FDir, Site;
  // Zero means that no free block was found, which cannot be mistaken for a result because block 0
  // is the header.
  std::uint16_t FLeaked = 0;
  std::vector<std::string> Roots;
};

// Finds a data file's status by name. The result refers into `folder`, so the folder's status must
// outlive it. A missing name throws, which fails the test at once instead of letting it compare an
// unrelated entry.
const http::TDataFileStatus& File(const http::TFolderStatus& folder, const std::string& name) {
  for (const auto& file : folder.DataFiles)
    if (file.Name == name) return file;
  throw std::runtime_error("no data file " + name);
}

TEST_F(SiteStatusTest, FoldersAndDataFilesAsTheBytesShowThem) {
  const auto site = http::ReadSiteStatus(Roots);
  ASSERT_EQ(site.Roots.size(), 3u);

  // In each root, folder 0 is OTHER/ and folder 1 is ltd/.
  const auto& other = site.Roots[0].Folders[0];
  EXPECT_TRUE(site.Roots[0].Found);
  EXPECT_EQ(other.State, TFolderState::Listed);
  EXPECT_EQ(other.Loose, 5u);
  EXPECT_EQ(other.LooseWaiting, 2u);  // 10000010 once, 10000011
  // The sample is in byte order: `.htm` precedes `.old.htm` because h comes before o, and 19999999
  // precedes 1abc because 9 comes before a.
  EXPECT_EQ(other.LooseSample,
            (std::vector<std::string>{"10000010.htm", "10000010.old.htm", "10000011.htm", "19999999.htm", "1abc.htm"}));
  EXPECT_EQ(other.Stored, 3u);
  EXPECT_EQ(other.LastWritten, "NORM_1.DAT");
  ASSERT_EQ(other.DataFiles.size(), 4u);  // NORM_1..NORM_4
  const auto& norm = File(other, "NORM_1.DAT");
  EXPECT_EQ(norm.State, TDataFileState::Worn);  // leaked blocks only
  EXPECT_EQ(norm.Documents, 3u);
  EXPECT_EQ(norm.Blocks, 8u);
  EXPECT_EQ(norm.Bytes, 0xC000u + 2 * 0x4000u);
  // The four states below add up to the file's eight blocks: 1 header, 6 used, 1 leaked, 0 free.
  EXPECT_EQ(norm.BaseNumber, 10000001u);
  EXPECT_EQ(norm.BlocksIn(TBlockState::Header), 1u);
  EXPECT_EQ(norm.BlocksIn(TBlockState::Used), 6u);
  EXPECT_EQ(norm.BlocksIn(TBlockState::Leaked), 1u);
  EXPECT_EQ(norm.BlocksIn(TBlockState::Free), 0u);
  EXPECT_EQ(norm.BlocksIn(TBlockState::Damaged), 0u);
  // With so few blocks each cell stands for one block, so a block number can index the cells on
  // the next line. The assertion stops the test before an index out of range.
  ASSERT_EQ(norm.Cells.size(), 8u);
  EXPECT_EQ(norm.Cells[FLeaked], TBlockState::Leaked);
  platform::TFileStamp stamp;
  ASSERT_TRUE(platform::GetFileStamp((Site / "OTHER" / "NORM_1.DAT").string(), stamp));
  EXPECT_EQ(norm.ModifiedNs, stamp.ModifiedNs);
  // A range whose data file does not exist still has an entry, with the state Missing, so File
  // finds it and does not throw.
  EXPECT_EQ(File(other, "NORM_2.DAT").State, TDataFileState::Missing);

  const auto& ltd = site.Roots[0].Folders[1];
  EXPECT_EQ(ltd.Loose, 0u);
  const auto& notData = File(ltd, "FIRM_1.DAT");
  // A file that cannot be read as a data file is told apart from a damaged one: it carries a
  // reason instead of block findings, yet its size is still given.
  EXPECT_EQ(notData.State, TDataFileState::Unreadable);
  EXPECT_EQ(notData.Reason, "Invalid Karbex File Type !");
  EXPECT_EQ(notData.Bytes, 70000u);
  const auto& broken = File(ltd, "FIRM_2.DAT");
  EXPECT_EQ(broken.State, TDataFileState::Damaged);
  // The block with the bad link counts as damaged and the two it no longer reaches as leaked, so
  // none of the document's three blocks is left as used.
  EXPECT_EQ(broken.BlocksIn(TBlockState::Damaged), 1u);
  EXPECT_EQ(broken.BlocksIn(TBlockState::Leaked), 2u);
  EXPECT_EQ(broken.BlocksIn(TBlockState::Used), 0u);
  ASSERT_FALSE(broken.Findings.empty());
  EXPECT_NE(broken.Findings[0].Text.find("past the block area"), std::string::npos) << broken.Findings[0].Text;
  EXPECT_EQ(ltd.Stored, 1u);  // the damaged file's document is still there

  EXPECT_FALSE(site.Roots[1].Found);
  for (const auto& folder : site.Roots[1].Folders) EXPECT_EQ(folder.State, TFolderState::Missing);
  // One of the two folders is enough for the root to count as found; the other is reported missing
  // on its own.
  EXPECT_TRUE(site.Roots[2].Found);
  EXPECT_EQ(site.Roots[2].Folders[0].State, TFolderState::Listed);
  EXPECT_EQ(site.Roots[2].Folders[1].State, TFolderState::Missing);
}

// Samples of the text format, "name{labels}" -> value; checks the format's shape on the
// way: every family's HELP and TYPE come before its samples, and no family is split.
std::map<std::string, std::string> ParseMetrics(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::set<std::string> done;
  std::string family;
  std::istringstream in(text);
  std::string line;
  // The help text has to begin with a character other than a space, so a family with an empty
  // description fails.
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  // The labels match greedily up to the last closing brace followed by a space and a value, so
  // spaces or braces inside a root's path do not break the parse.
  const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(done.insert(m[1]).second) << "family twice: " << line;
      // The match refers into `line`, which the next getline overwrites, so the name has to be
      // copied out first.
      family = m[1];
      // Takes the following line as well: TYPE must come directly after HELP and name the same
      // family.
      EXPECT_TRUE(std::getline(in, line) && std::regex_match(line, m, type) && m[1] == family) << line;
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
    const std::string name = m[1];
    // Comparing the beginning of the name lets a histogram's `_bucket`, `_sum` and `_count`
    // samples belong to their family.
    EXPECT_EQ(name.compare(0, family.size(), family), 0) << "sample outside its family: " << line;
    // An absent label group gives an empty string, so a sample without labels is kept under its
    // bare name.
    EXPECT_TRUE(samples.emplace(name + std::string(m[2]), m[3]).second) << "sample twice: " << line;
  }
  return samples;
}

TEST_F(SiteStatusTest, MetricsMatchTheFixture) {
  // The request figures are filled in by hand, so no server has to run. They agree with each
  // other: 5 + 1 requests by status make the latency count of 6.
  http::TRequestStatsSnapshot requests;
  requests.RequestsByStatus = {{200, 5}, {404, 1}};
  requests.LatencyBounds = {0.001, 0.25};
  // Bucket counts are cumulative: 3 reads within 0.001 s and 5 within 0.25 s, those 3 included.
  // The sixth took longer and appears in the `+Inf` bucket alone, which equals the count.
  requests.LatencyBuckets = {3, 5};
  requests.LatencyCount = 6;
  requests.LatencySum = 1.5;
  const auto samples = ParseMetrics(http::RenderMetrics(Roots, requests));

  // Label values as the text format writes them: backslashes (Windows' roots) doubled.
  auto label = [](const std::string& value) {
    std::string out;
    for (char c : value) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  const std::string site = "root=\"" + label(Roots[0]) + "\"";
  // The damaged flag is 1 both for the unreadable FIRM_1.DAT and for FIRM_2.DAT with its broken
  // chain, but 0 for NORM_1.DAT, whose leaked block loses no document.
  const std::map<std::string, std::string> expected = {
      {"karbex_documents_stored{" + site + ",folder=\"OTHER/\"}", "3"},
      {"karbex_documents_loose{" + site + ",folder=\"OTHER/\"}", "5"},
      {"karbex_documents_waiting{" + site + ",folder=\"OTHER/\"}", "2"},
      {"karbex_documents_stored{" + site + ",folder=\"ltd/\"}", "1"},
      {"karbex_documents_loose{" + site + ",folder=\"ltd/\"}", "0"},
      {"karbex_folder_readable{" + site + ",folder=\"OTHER/\"}", "1"},
      {"karbex_folder_readable{root=\"" + label(Roots[1]) + "\",folder=\"OTHER/\"}", "0"},
      {"karbex_data_file_documents{" + site + ",file=\"OTHER/NORM_1.DAT\"}", "3"},
      {"karbex_data_file_bytes{" + site + ",file=\"OTHER/NORM_1.DAT\"}", std::to_string(0xC000 + 2 * 0x4000)},
      {"karbex_data_file_blocks_used{" + site + ",file=\"OTHER/NORM_1.DAT\"}", "6"},
      {"karbex_data_file_blocks_free{" + site + ",file=\"OTHER/NORM_1.DAT\"}", "0"},
      {"karbex_data_file_blocks_leaked{" + site + ",file=\"OTHER/NORM_1.DAT\"}", "1"},
      {"karbex_data_file_damaged{" + site + ",file=\"OTHER/NORM_1.DAT\"}", "0"},
      {"karbex_data_file_damaged{" + site + ",file=\"ltd/FIRM_1.DAT\"}", "1"},
      {"karbex_data_file_bytes{" + site + ",file=\"ltd/FIRM_1.DAT\"}", "70000"},
      {"karbex_data_file_damaged{" + site + ",file=\"ltd/FIRM_2.DAT\"}", "1"},
      {"karbex_data_file_blocks_damaged{" + site + ",file=\"ltd/FIRM_2.DAT\"}", "1"},
      {"karbex_data_file_blocks_leaked{" + site + ",file=\"ltd/FIRM_2.DAT\"}", "2"},
      {"karbex_http_requests_total{code=\"200\"}", "5"},
      {"karbex_http_requests_total{code=\"404\"}", "1"},
      {"karbex_http_read_seconds_bucket{le=\"0.001\"}", "3"},
      {"karbex_http_read_seconds_bucket{le=\"0.25\"}", "5"},
      {"karbex_http_read_seconds_bucket{le=\"+Inf\"}", "6"},
      {"karbex_http_read_seconds_sum", "1.5"},
      {"karbex_http_read_seconds_count", "6"},
  };
  for (const auto& [key, value] : expected) {
    const auto it = samples.find(key);
    // A missing key is reported and skipped, since `it` may not be dereferenced then; the
    // remaining keys are still checked in the same run.
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << key;
      continue;
    }
    EXPECT_EQ(it->second, value) << key;
  }
  // Nothing is said of files that are not there, nor block counts of one that cannot be read.
  for (const auto& [key, value] : samples) {
    EXPECT_EQ(key.find("NORM_2.DAT"), std::string::npos) << key;
    if (key.find("FIRM_1.DAT") != std::string::npos) {
      EXPECT_TRUE(key.find("_bytes") != std::string::npos || key.find("_damaged") != std::string::npos ||
                  key.find("_last_write") != std::string::npos)
          << key;
    }
  }
}

TEST_F(SiteStatusTest, PageShowsDamageAbsenceAndTheMaps) {
  const std::string page = http::RenderStatusPage(Roots);
  auto has = [&](const std::string& text) { return page.find(text) != std::string::npos; };
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 40);
  // Each data file's article, from its name to its end.
  auto article = [&](const std::string& name) {
    const auto at = page.find("<h4><code>" + name + "</code>");
    if (at == std::string::npos) return std::string();
    // If the closing tag is missing, the length is still larger than what is left of the page, and
    // substr takes the text to its end.
    return page.substr(at, page.find("</article>", at) - at);
  };
  const std::string notData = article("FIRM_1.DAT");
  EXPECT_NE(notData.find("unreadable"), std::string::npos) << notData;
  EXPECT_NE(notData.find("Invalid Karbex File Type !"), std::string::npos) << notData;
  const std::string broken = article("FIRM_2.DAT");
  // The angle brackets tie the match to an element whose whole text is the state, so the word
  // inside a sentence does not count.
  EXPECT_NE(broken.find(">damaged<"), std::string::npos) << broken;
  EXPECT_NE(broken.find("past the block area"), std::string::npos) << broken;
  EXPECT_NE(broken.find("karbex repair"), std::string::npos) << broken;
  // The maps: NORM_1's eight cells in one row, its used blocks in the used colour.
  const std::string norm = article("NORM_1.DAT");
  EXPECT_NE(norm.find("<svg class=\"map\""), std::string::npos) << norm;
  // Eight cells in one row, each 8 wide and 8 high, give 64 by 8.
  EXPECT_NE(norm.find("width=\"64\" height=\"8\""), std::string::npos) << norm;
  EXPECT_NE(norm.find("fill=\"#1F4E96\""), std::string::npos) << norm;
  EXPECT_NE(norm.find("fill=\"#F08C1E\""), std::string::npos) << norm;  // the leaked block
  EXPECT_NE(broken.find("fill=\"#D01C1C\""), std::string::npos) << broken;

  EXPECT_TRUE(has("Not there yet (made by the first store into their range): NORM_2.DAT, NORM_3.DAT, NORM_4.DAT."));
  // This sentence belongs to the absent root, which lacks both folders; the next one fits the
  // half-filled root, which lacks ltd/ alone.
  EXPECT_TRUE(has("Neither <code>OTHER/</code> nor <code>ltd/</code> is there"));
  EXPECT_TRUE(has("The folder is not there."));
  // The three left behind are one of the two files for 10000010, the bad name 1abc.htm and
  // 19999999.htm, which no range covers.
  EXPECT_TRUE(has("<b>5</b>: 2 waiting for the next import, 3 it leaves"));
  // Nothing comes from elsewhere.
  EXPECT_FALSE(has("<script")) << "no script";
  // A plain search of the whole page, so a fixture file with `src=` in its name would trip it. The
  // test of hostile names has such a file and therefore looks for `<img` instead.
  EXPECT_FALSE(has("src=")) << "no resource from elsewhere";
  EXPECT_FALSE(has("<link")) << "no style sheet from elsewhere";
}

TEST(SiteStatusText, HostileNamesAreEscaped) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows allows none of < > \" and line breaks in a name";
#endif
  const fs::path dir = ScratchDir();
  // Holds the characters that matter to HTML or to the metrics format: angle brackets, both
  // quotes, an ampersand, a backslash and a line break.
  const std::string hostile = "r<b>\"'&\\x\nz";
  const fs::path root = dir / hostile;
  fs::create_directories(root / "OTHER");
  WriteAll(root / "OTHER" / "1<img src=x onerror=alert(1)>.htm", Pattern(10));
  WriteAll(root / "OTHER" / "1\xB5\xE4.htm", Pattern(10));  // GBK bytes, no UTF-8
  Store(root / "OTHER" / "NORM_1.DAT", 10000001, 100, dir);
  const std::vector<std::string> roots = {root.string() + "/"};

  const std::string page = http::RenderStatusPage(roots);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // The page uses `<b>` in its own markup, so the search includes the quote that follows it in the
  // folder's name.
  EXPECT_EQ(page.find("<b>\""), std::string::npos);
  EXPECT_NE(page.find("1&lt;img src=x onerror=alert(1)&gt;.htm"), std::string::npos);
  // HTML escapes five characters here; the backslash and the line break stay as they are.
  EXPECT_NE(page.find("r&lt;b&gt;&quot;&#39;&amp;\\x\nz/"), std::string::npos);
  EXPECT_NE(page.find("1\\xB5\\xE4.htm"), std::string::npos);
  // This holds as long as the page's own text has no character encoded with that byte, such as the
  // micro sign, C2 B5.
  EXPECT_EQ(page.find("\xB5"), std::string::npos) << "every byte of the page is UTF-8";

  const std::string metrics = http::RenderMetrics(roots, {});
  // The metrics escape differently from the page: backslash, quote and line break get a backslash,
  // while angle brackets, apostrophe and ampersand stay raw.
  const std::string label = "root=\"" + (dir / "r<b>\\\"'&\\\\x\\nz").string() + "/\"";
  EXPECT_NE(metrics.find("karbex_documents_stored{" + label + ",folder=\"OTHER/\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("karbex_documents_loose{" + label + ",folder=\"OTHER/\"} 2\n"), std::string::npos) << metrics;
  std::istringstream lines(metrics);
  // A line break left raw in the root would cut its sample in two, and the second piece would
  // begin with `z/`, which neither prefix matches.
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.starts_with("# ") || line.starts_with("karbex_")) << "a name broke a line: " << line;
  fs::remove_all(dir);
}

TEST(SiteStatusText, Utf8AndNumbers) {
  // Valid sequences pass unchanged, and a byte that belongs to none is written as a backslash, x
  // and two hex digits, one byte at a time.
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"plain", "plain"},
      {"\xE6\x96\x87\xE6\x9C\xAC", "\xE6\x96\x87\xE6\x9C\xAC"},  // 文本
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\\xC0\\xAF"},                  // overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},         // a surrogate
      {"a\xE6\x96", "a\\xE6\\x96"},                // cut short
      {"\xB9\xAB\xCB\xBE", "\\xB9\\xAB\xCB\xBE"},  // GBK 公司: its second half is UTF-8 by chance
  };
  for (const auto& [in, out] : shown) EXPECT_EQ(http::Utf8Shown(in), out);
  EXPECT_EQ(http::LabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(http::Html("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(http::SampleValue(0.005), "0.005");
  // A large value must be written out in full, not rounded into exponent form.
  EXPECT_EQ(http::SampleValue(12345678), "12345678");
  EXPECT_EQ(http::Count(1234567), "1,234,567");
  // The time is in nanoseconds; the 123 ms beyond the full second are dropped.
  EXPECT_EQ(http::TimeText(1700000000'123000000), "2023-11-14 22:13:20 UTC");
}

// However many blocks, the map stays within 64 rows of the width, each cell the worst of
// the blocks it stands for.
TEST(BlockMapCells, BoundedAndWorstOfTheirBlocks) {
  // The sizes sit around the limit of 64 * 64 = 4096 cells: 4 and 4096 blocks need no grouping,
  // 4097 need groups of 2, 40000 groups of 10 and 65536 groups of 16.
  for (std::size_t blocks :
       {std::size_t{4}, std::size_t{4096}, std::size_t{4097}, std::size_t{40000}, std::size_t{65536}}) {
    std::vector<TBlockState> states(blocks, TBlockState::Used);
    // The one damaged block is the last. With 4097 blocks it is alone in an incomplete group, so
    // rounding the number of cells down would lose it.
    states.back() = TBlockState::Damaged;
    const auto group = container::CellGroup(blocks, 64);
    const auto cells = container::GroupCells(states, group);
    EXPECT_LE(cells.size(), 64u * 64u) << blocks;
    EXPECT_EQ(cells.size(), (blocks + group - 1) / group) << blocks;
    if (group > 1) {
      // One block less per group would need too many cells: 40000 blocks in groups of 9 make 4445.
      // The check is left out for a group of 1, where it would divide by zero.
      EXPECT_GT((blocks + group - 2) / (group - 1), 64u * 64u) << "group not the least: " << blocks;
    }
    EXPECT_EQ(cells.back(), TBlockState::Damaged) << blocks;
    EXPECT_EQ(cells.front(), TBlockState::Used) << blocks;
  }
}

// Reading opens nothing for writing: every file's bytes and times are as they were.
TEST_F(SiteStatusTest, ReadingChangesNothing) {
  // Maps each path below the scratch folder to its bytes and modification time. Folders have no
  // bytes to compare, but their time would show an entry created or removed inside them, even a
  // temporary one.
  auto snapshot = [&] {
    std::map<std::string, std::pair<TBytes, std::int64_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(FDir)) {
      platform::TFileStamp stamp;
      EXPECT_TRUE(platform::GetFileStamp(entry.path().string(), stamp)) << entry.path();
      files[entry.path().string()] = {entry.is_regular_file() ? ReadAll(entry.path()) : TBytes{}, stamp.ModifiedNs};
    }
    return files;
  };
  const auto before = snapshot();
  (void)http::RenderStatusPage(Roots);
  (void)http::RenderMetrics(Roots, {});
  const auto after = snapshot();
  EXPECT_EQ(before.size(), after.size());
  // Compared as a plain bool, so a failure does not print the contents of every file.
  EXPECT_TRUE(before == after);
}

// Discards the log and the progress of an import, for a test that looks at the data file alone.
class TQuietReporter : public converter::TRunReporter {
public:
  void Log(const std::string&) override {}
  void Step() override {}
  void ResetProgress() override {}
};

// The page's reader holds the content lock shared while it examines a file: beside an
// import storing into that file it sees each batch whole, never a store half done.
TEST(SiteStatusBesideImport, NeverSeesAStoreHalfDone) {
  const fs::path dir = ScratchDir();
  fs::create_directories(dir / "OTHER");
  // Sizes run from 200 to at most 9199 bytes and jump about with the index (document 10 has 1170),
  // so the stores take one, two or three blocks.
  constexpr int kDocuments = 1500;
  for (int i = 0; i < kDocuments; ++i)
    WriteAll(dir / "OTHER" / (std::to_string(10000001 + i) + ".htm"), Pattern(200 + (i * 997) % 9000, i));
  const std::string root = dir.string() + "/";
  const std::string dataFile = root + "OTHER/NORM_1.DAT";

  // The import thread uses the runner and the flag by reference, so both are declared before it
  // and must live until the join.
  converter::TImportRunner runner(root);
  runner.SetSyncBatch(16);  // many batches: many moments to read between
  std::atomic<bool> done{false};
  std::thread import([&] {
    TQuietReporter reporter;
    runner.RunImport(reporter);
    done = true;
  });
  int readings = 0;
  std::size_t last = 0;
  // At least one reading is required even if the import ends before this loop gets its first look.
  while (!done.load() || readings == 0) {
    const auto file = http::ReadDataFileStatus(dataFile);
    // Until the first store creates the data file there is nothing to judge, so this does not
    // count as a reading.
    if (file.State == TDataFileState::Missing) continue;
    ++readings;
    // Worn is accepted while the import runs, but a damaged or unreadable file would mean that a
    // store was seen half done.
    EXPECT_TRUE(file.State == TDataFileState::Sound || file.State == TDataFileState::Worn)
        << (file.Findings.empty() ? file.Reason : file.Findings[0].Text);
    EXPECT_EQ(file.BlocksIn(TBlockState::Damaged), 0u);
    // The import adds documents and takes none away, so a smaller count than at the last reading
    // would be a wrong view of the file.
    EXPECT_GE(file.Documents, last);
    last = file.Documents;
  }
  import.join();
  const auto end = http::ReadDataFileStatus(dataFile);
  // Once the import has ended the bar is higher: not even a leaked block may remain, and each of
  // the 1500 documents must be counted.
  EXPECT_EQ(end.State, TDataFileState::Sound);
  EXPECT_EQ(end.Documents, static_cast<std::size_t>(kDocuments));
  // How many readings fit beside the import depends on timing, so the number is recorded with the
  // test's result and not checked.
  RecordProperty("readings", readings);
  fs::remove_all(dir);
}

}  // namespace
