#include "container/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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
  raw.resize(2 * 4094, '\0');
  EXPECT_EQ(Read(reader, kBase + 3, true), raw);
  // A document filling its block exactly: its last block is all zero.
  EXPECT_EQ(Read(reader, kBase + 4, false).size(), 4094u);
  EXPECT_EQ(Read(reader, kBase + 4, true).size(), 2 * 4094u);
  EXPECT_EQ(Read(reader, kBase + 5, false), "");
  EXPECT_EQ(Read(reader, kBase + 6, false), "<none>");
  EXPECT_THROW(Read(reader, kBase - 1, false), EKarbexError);
  EXPECT_THROW(Read(reader, kBase + 20479, false), EKarbexError);
  EXPECT_TRUE(reader.Check().empty()) << Joined(reader.Check());
}

TEST_F(ReaderTest, RefusesWhatIsNoDataFile) {
  EXPECT_THROW(TKarbexReader((FDir / "missing").string()), EKarbexError);
  WriteAll(FData, TBytes(0xC00B, 0));
  EXPECT_THROW(TKarbexReader reader(FData), EKarbexError);
}

TEST_F(ReaderTest, CheckFindsEachKindOfDamage) {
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
  for (std::size_t slot = 0; slot < 20480; ++slot) dir[2 * slot] = 1;
  Patch(FData, 0, dir);
  Patch(FData, 0xC000 + 4096 + 4094, Le16(1));
  TKarbexReader reader(FData);
  const auto chains = reader.Chains();
  ASSERT_EQ(chains.size(), 20479u);
  EXPECT_EQ(chains[0].End, container::TChainEnd::Repeated);
  EXPECT_EQ(chains[0].JoinsSlot, -1);
  EXPECT_EQ(chains[5].JoinsSlot, 0);
  const auto problems = reader.Check();
  EXPECT_GE(problems.size(), 20479u);
}

}  // namespace
