// Repair over every kind of damage a crash, a torn write or a hand can leave: afterwards
// the file checks clean, every document whose chain was whole reads back byte for byte,
// and a dry run changes nothing.
#include "container/repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace testfiles;

constexpr std::uint32_t kBase = 10000001;

std::string ReadDoc(const std::string& path, std::uint32_t number) {
  container::TKarbexReader reader(path);
  std::string bytes;
  if (!reader.ReadDocument(number, false, [&](const char* d, std::size_t n) { bytes.append(d, n); })) return "<none>";
  return bytes;
}

struct TDamage {
  const char* Name;
  std::function<void(const std::string& path)> Apply;
  const char* Action;               // a line of the plan contains this
  std::vector<std::uint32_t> Lost;  // documents whose entries repair clears
};

TEST(Repair, MendsEveryKindOfDamageAndKeepsWholeDocuments) {
  // Documents: slot 0 in blocks 1-3, slot 1 in 4-5, slot 2 in 6 (two extents).
  const std::map<std::uint32_t, TBytes> docs{
      {kBase, Pattern(3 * 4094 - 7, 1)}, {kBase + 1, Pattern(2 * 4094 - 9, 2)}, {kBase + 2, Pattern(100, 3)}};
  auto bit = [](std::uint32_t block) { return std::pair<std::uint64_t, std::uint8_t>{0xA000 + block / 8, 0x80 >> (block % 8)}; };
  auto setBits = [&](const std::string& path, std::initializer_list<std::uint32_t> blocks, bool on) {
    for (auto block : blocks) {
      auto [offset, mask] = bit(block);
      auto byte = ReadAt(path, offset, 1).at(0);
      Patch(path, offset, {static_cast<std::uint8_t>(on ? byte | mask : byte & ~mask)});
    }
  };
  const TDamage cases[] = {
      {"leaked blocks (a crash between the bitmap and the entry)",
       [&](const std::string& p) { setBits(p, {7, 9}, true); }, "free the blocks that no document uses: 7, 9", {}},
      {"a document's block marked free",
       [&](const std::string& p) { setBits(p, {5}, false); }, "mark in use the blocks that documents use: 5", {}},
      {"bits past the block area", [&](const std::string& p) { setBits(p, {8, 100, 65535}, true); },
       "free the blocks that no document uses: 8, 100, 65535", {}},
      {"block 0 marked free", [&](const std::string& p) { setBits(p, {0}, false); },
       "mark in use the blocks that documents use: 0", {}},
      {"a growth cut short (longer than the header says)",
       [&](const std::string& p) { fs::resize_file(p, fs::file_size(p) + 16384 + 100); }, "cut the file from", {}},
      {"a header that understates the blocks in use",
       [&](const std::string& p) { Patch(p, 0xC00A, Le16(1)); }, "set the header's ExtentCount from 1 to 2", {}},
      {"a header that overstates the file",
       [&](const std::string& p) { Patch(p, 0xC00A, Le16(9)); }, "set the header's ExtentCount from 9 to 2", {}},
      {"a file cut inside a document's blocks",
       [&](const std::string& p) { fs::resize_file(p, 0xC000 + 5 * 4096 + 10); },
       "set the header's ExtentCount from 2 to 1", {kBase + 1, kBase + 2}},
      {"two chains sharing a block (the higher document loses)",
       [&](const std::string& p) { Patch(p, 0xC000 + 6 * 4096 + 4094, Le16(4)); }, "which keeps it", {kBase + 2}},
      {"a loop", [&](const std::string& p) { Patch(p, 0xC000 + 3 * 4096 + 4094, Le16(1)); }, "the chain loops", {kBase}},
      {"a chain past the file", [&](const std::string& p) { Patch(p, 0xC000 + 5 * 4096 + 4094, Le16(60000)); },
       "past the block area", {kBase + 1}},
      {"the unused last entry written", [&](const std::string& p) { Patch(p, 0x9FFE, Le16(3)); },
       "clear the unused last directory entry", {}},
  };
  const fs::path dir = ScratchDir();
  const std::string path = (dir / "NORM_1.DAT").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(path);
    {
      container::TKarbexFS store(path, kBase);
      for (const auto& [number, bytes] : docs) {
        WriteAll(dir / "src.htm", bytes);
        store.StoreFile(number, (dir / "src.htm").string());
      }
    }
    c.Apply(path);
    const TBytes damaged = ReadAll(path);
    // The dry run says what it would do and changes nothing.
    const auto plan = container::RepairDataFile(path, false);
    ASSERT_TRUE(plan.Needed());
    bool named = false;
    for (const auto& action : plan.Actions) named |= action.find(c.Action) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(plan.Actions);
    EXPECT_EQ(ReadAll(path), damaged);

    container::RepairDataFile(path, true);
    EXPECT_TRUE(container::TKarbexReader(path).Check().empty())
        << ::testing::PrintToString(container::TKarbexReader(path).Check());
    for (const auto& [number, bytes] : docs) {
      const bool lost = std::find(c.Lost.begin(), c.Lost.end(), number) != c.Lost.end();
      EXPECT_EQ(ReadDoc(path, number), lost ? "<none>" : std::string(bytes.begin(), bytes.end())) << number;
    }
    EXPECT_FALSE(container::RepairDataFile(path, false).Needed());
    // The mended file takes stores again.
    container::TKarbexFS store(path, kBase);
    WriteAll(dir / "src.htm", Pattern(9000, 4));
    store.StoreFile(kBase + 3, (dir / "src.htm").string());
    EXPECT_TRUE(container::TKarbexReader(path).Check().empty());
  }
  fs::remove_all(dir);
}

TEST(Repair, EmptyFileIsLeftForTheNextStoreAndOthersAreRefused) {
  const fs::path dir = ScratchDir();
  const std::string path = (dir / "NORM_2.DAT").string();
  // A data file cut inside its directory: no header, but entries that still name documents.
  TBytes cutInDirectory(0xA000, 0);
  cutInDirectory[6] = 5;
  TBytes cutToTwelve(12, 0);
  cutToTwelve[0] = 1;
  const struct {
    const char* Name;
    TBytes Bytes;
    bool Empty;  // left for the next store, which must then make it new
  } cases[] = {
      {"an empty file", {}, true},
      {"a creation that never finished (all zero)", TBytes(container::kNewFileSize, 0), true},
      {"junk where the header belongs", TBytes(0xC010, 'x'), false},
      {"cut inside the directory, entries left", cutInDirectory, false},
      {"cut to 12 bytes, an entry left", cutToTwelve, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(path, c.Bytes);
    if (!c.Empty) {
      EXPECT_THROW(container::RepairDataFile(path, true), container::EKarbexError);
      EXPECT_EQ(ReadAll(path), c.Bytes);
      continue;
    }
    const auto plan = container::RepairDataFile(path, true);
    EXPECT_TRUE(plan.Empty);
    EXPECT_FALSE(plan.Needed());
    EXPECT_EQ(ReadAll(path), c.Bytes);
    WriteAll(dir / "src.htm", Pattern(100, 5));
    container::TKarbexFS store(path, kBase);
    store.SetSessionOptions({.FullCheck = true});
    EXPECT_NO_THROW(store.StoreFile(kBase + 1, (dir / "src.htm").string()));
    EXPECT_TRUE(container::TKarbexReader(path).Check().empty());
  }
  fs::remove_all(dir);
}

}  // namespace
