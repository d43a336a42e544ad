/*
 * Exercises the data file reader against files written by the store class in a scratch directory
 * made anew for each test. Documents go in through Store, raw bytes are then patched or the file
 * is cut, and a reader opened afterwards must return the exact bytes, report the damage or throw.
 * The expected results depend on which blocks the store picks, lowest free first, so the order of
 * stores and removals in a test matters.
 */
#include "container/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using container::EKarbexError;
using container::TKarbexFS;
using container::TKarbexReader;
using namespace testfiles;

constexpr std::uint32_t kBase = 20000001;

class ReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = ScratchDir();
    FData = (FDir / "FIRM_1.DAT").string();
  }
  void TearDown() override { fs::remove_all(FDir); }

  // The store object is a temporary that is gone when this returns, so tests patch the file or
  // open a reader with no store object left on it.
  void Store(std::uint32_t slot, const TBytes& bytes) {
    const auto source = (FDir / "src.htm").string();
    WriteAll(source, bytes);
    TKarbexFS(FData, kBase).StoreFile(kBase + slot, source);
  }
  // Slot 1: blocks 1-3; slot 2: blocks 4-5 (two extents: blocks 0-7).
  void TwoDocuments() {
    Store(1, Pattern(3 * 4094 - 10, 1));
    Store(2, Pattern(2 * 4094 - 10, 2));
  }
  static std::string Read(const TKarbexReader& reader, std::uint32_t number, bool raw) {
    std::string out;
    if (!reader.ReadDocument(number, raw, [&](const char* p, std::size_t n) { out.append(p, n); })) return "<none>";
    return out;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  fs::path FDir;
  std::string FData;
};

TEST_F(ReaderTest, ReadsDocumentsBack) {
  const TBytes doc = Pattern(5000, 7);
  Store(3, doc);
  Store(4, Pattern(4094, 8));
  Store(5, {});
  TKarbexReader reader(FData);
  EXPECT_EQ(Read(reader, kBase + 3, false), std::string(doc.begin(), doc.end()));
  std::string raw(doc.begin(), doc.end());
  // 5000 bytes take 5000 / 4094 + 1 = 2 blocks, and a raw read returns both data parts with the
  // zero fill.
  raw.resize(2 * 4094, '\0');
  EXPECT_EQ(Read(reader, kBase + 3, true), raw);
  // A document filling its block exactly: its last block is all zero.
  EXPECT_EQ(Read(reader, kBase + 4, false).size(), 4094u);
  EXPECT_EQ(Read(reader, kBase + 4, true).size(), 2 * 4094u);
  EXPECT_EQ(Read(reader, kBase + 5, false), "");
  EXPECT_EQ(Read(reader, kBase + 6, false), "<none>");
  EXPECT_THROW(Read(reader, kBase - 1, false), EKarbexError);
  // Slot 20478 is the last one a document can have; the directory's entry 20479 stays unused.
  EXPECT_THROW(Read(reader, kBase + 20479, false), EKarbexError);
  EXPECT_TRUE(reader.Check().empty()) << Joined(reader.Check());
}

TEST_F(ReaderTest, RefusesWhatIsNoDataFile) {
  EXPECT_THROW(TKarbexReader((FDir / "missing").string()), EKarbexError);
  // One byte short of the header's end: the ExtentCount field occupies 0xC00A and 0xC00B.
  WriteAll(FData, TBytes(0xC00B, 0));
  // The variable needs a name: TKarbexReader(FData) alone as a statement would declare a new
  // variable called FData.
  EXPECT_THROW(TKarbexReader reader(FData), EKarbexError);
}

TEST_F(ReaderTest, CheckFindsEachKindOfDamage) {
  // The bitmap at 0xA000 has block 0 in the top bit of its first byte. Blocks 0-5 in use give
  // 0xFC, so 0xFE adds block 6, 0xDC drops block 2 and 0x7C drops block 0. A block's next field is
  // at 0xC000 + 4096 * block + 4094, and a slot's directory entry at 2 * slot.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* expected;  // a part of the problem's line
  } cases[] = {
      {"leaked block", [](auto& f) { Patch(f, 0xA000, {0xFE}); }, "in no document's chain: 6"},
      {"chain block marked free", [](auto& f) { Patch(f, 0xA000, {0xDC}); }, "marked free: 2"},
      {"block 0 free", [](auto& f) { Patch(f, 0xA000, {0x7C}); }, "block 0"},
      {"bit past the area", [](auto& f) { Patch(f, 0xA000 + 5, {0x01}); }, "past the block area marked in use: 47"},
      {"loop", [](auto& f) { Patch(f, 0xC000 + 3 * 4096 + 4094, Le16(1)); }, "the chain loops"},
      {"past the area", [](auto& f) { Patch(f, 0xC000 + 2 * 4096 + 4094, Le16(999)); }, "999, past the block area"},
      {"two chains", [](auto& f) { Patch(f, 2 * 7, Le16(2)); }, "also in the chain of slot 1"},
      {"last entry", [](auto& f) { Patch(f, 0x9FFE, Le16(4)); }, "slot 20479"},
      {"length", [](auto& f) { fs::resize_file(f, 81921); }, "81921 bytes"},
      {"unreadable", [](auto& f) { fs::resize_file(f, 0xC000 + 5 * 4096 - 1); }, "cannot be read"},
      {"extent count 0", [](auto& f) { Patch(f, 0xC00A, Le16(0)); }, "ExtentCount is 0"},
      {"extent count too big", [](auto& f) { Patch(f, 0xC00A, Le16(16384)); }, "more than 16383"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(FData);
    TwoDocuments();
    // The file must check clean first, so that what is found below comes from the damage.
    ASSERT_TRUE(TKarbexReader(FData).Check().empty());
    c.damage(FData);
    const std::string problems = Joined(TKarbexReader(FData).Check());
    EXPECT_NE(problems.find(c.expected), std::string::npos) << problems;
  }
}

TEST_F(ReaderTest, HostileDirectoryIsWalkedOnce) {
  TwoDocuments();
  // Every slot points at block 1, and block 1 at itself.
  TBytes dir(2 * 20480, 0);
  // Entries are little-endian, so a 1 in the low byte names block 1.
  for (std::size_t slot = 0; slot < 20480; ++slot) dir[2 * slot] = 1;
  Patch(FData, 0, dir);
  Patch(FData, 0xC000 + 4096 + 4094, Le16(1));
  TKarbexReader reader(FData);
  const auto chains = reader.Chains();
  // One chain for each slot from 0 to 20478; the last entry is not counted.
  ASSERT_EQ(chains.size(), 20479u);
  EXPECT_EQ(chains[0].End, container::TChainEnd::Repeated);
  EXPECT_EQ(chains[0].JoinsSlot, -1);
  // Slot 0 reached block 1 first, so later slots are reported as joining it instead of being
  // followed again.
  EXPECT_EQ(chains[5].JoinsSlot, 0);
  const auto problems = reader.Check();
  EXPECT_GE(problems.size(), 20479u);
}

// Reads take as many blocks as may belong to a run of a chain; what lies after a run's
// end in the same read (another chain's block, a free block) must not reach the document.
TEST_F(ReaderTest, ScatteredChainsReadBackExactly) {
  auto remove = [&](std::uint32_t slot) { TKarbexFS(FData, kBase).RemoveFile(kBase + slot); };
  std::map<std::uint32_t, TBytes> docs;
  auto store = [&](std::uint32_t slot, std::size_t size) {
    docs[slot] = Pattern(size, slot + 10);
    Store(slot, docs[slot]);
  };
  // Blocks 1-5 hold slots 1-5, one block each.
  for (std::uint32_t slot = 1; slot <= 5; ++slot) store(slot, 100 * slot);
  // Freeing single blocks between used ones makes the next store take scattered blocks.
  remove(2);
  remove(4);
  store(6, 4094 + 7);  // blocks 2 and 4: its run at 2 ends before slot 3's start
  docs.erase(2);
  docs.erase(4);
  remove(1);
  remove(3);
  docs.erase(1);
  docs.erase(3);
  // Blocks 1, 3, 6, 7: the read at 3 also takes block 4, the middle of slot 6's chain.
  store(7, 3 * 4094 + 20);
  // Blocks 8-10, the last run in the file, next to free blocks of the last extent.
  store(8, 2 * 4094 + 1);
  TKarbexReader reader(FData);
  ASSERT_TRUE(reader.Check().empty()) << Joined(reader.Check());
  for (const auto& [slot, bytes] : docs) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(Read(reader, kBase + slot, false), std::string(bytes.begin(), bytes.end()));
    std::string raw(bytes.begin(), bytes.end());
    // The same block count as the store uses: slot 8's 8189 bytes give 8189 / 4094 + 1 = 3 blocks.
    raw.resize((bytes.size() / 4094 + 1) * 4094, '\0');
    EXPECT_EQ(Read(reader, kBase + slot, true), raw);
  }
}

TEST_F(ReaderTest, DamageInsideARunStopsTheReadBeforeAnyByte) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    TBytes bytes;
    const char* expected;
  } cases[] = {
      {"loop back to the first block", 0xC000 + 2 * 4096 + 4094, Le16(1), "the chain loops"},
      {"loop from the last block", 0xC000 + 3 * 4096 + 4094, Le16(2), "the chain loops"},
      {"past the area", 0xC000 + 1 * 4096 + 4094, Le16(999), "past the block area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(FData);
    TwoDocuments();
    Patch(FData, c.offset, c.bytes);
    TKarbexReader reader(FData);
    // Must stay 0: the whole chain has to be checked before the first callback, or a caller would
    // already hold part of a broken document.
    std::size_t delivered = 0;
    try {
      reader.ReadDocument(kBase + 1, false, [&](const char*, std::size_t n) { delivered += n; });
      ADD_FAILURE() << "no error";
    } catch (const EKarbexError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(delivered, 0u);
  }
  // Cut inside the last run: the run's read comes back short.
  fs::remove(FData);
  TwoDocuments();
  // Leaves block 1 whole, 100 bytes of block 2 and nothing of block 3. The three blocks form one
  // run, so not even block 1's bytes may be delivered.
  fs::resize_file(FData, 0xC000 + 2 * 4096 + 100);
  TKarbexReader reader(FData);
  std::size_t delivered = 0;
  try {
    reader.ReadDocument(kBase + 1, false, [&](const char*, std::size_t n) { delivered += n; });
    ADD_FAILURE() << "no error";
  } catch (const EKarbexError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
  }
  EXPECT_EQ(delivered, 0u);
}

}  // namespace
