// karbex map: the cells of a small data file with one block of each kind, in the terminal
// and in the PNG image.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace testfiles;

class MapTest : public ::testing::Test {
protected:
  void SetUp() override { FDir = ScratchDir(); }
  void TearDown() override { fs::remove_all(FDir); }

  int Run(const std::string& args, std::string* out = nullptr) const {
    const auto outFile = FDir / "stdout.txt";
    const std::string command = "cd '" + FDir.string() + "' && '" KARBEX_BIN "' " + args + " >'" +
                                outFile.string() + "' 2>'" + (FDir / "stderr.txt").string() + "'";
    const int status = std::system(command.c_str());
    if (out) {
      const auto bytes = ReadAll(outFile);
      out->assign(bytes.begin(), bytes.end());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The first block of the document in slot, from the directory on disk.
  std::uint16_t FirstBlock(std::uint32_t slot) const {
    return U16At(ReadAt(FDir / "NORM_1.DAT", slot * 2, 2), 0);
  }

  void SetBit(std::uint16_t block, bool on) const {
    auto byte = ReadAt(FDir / "NORM_1.DAT", 0xA000 + block / 8, 1);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (block % 8));
    byte[0] = static_cast<std::uint8_t>(on ? byte[0] | mask : byte[0] & ~mask);
    Patch(FDir / "NORM_1.DAT", 0xA000 + block / 8, byte);
  }

  fs::path FDir;
};

// The fixture: documents 10000001 and 10000002 (one block each) and 10000005 (three
// blocks), growing the file to two extents (8 blocks). Then: 10000002's block is marked
// free (damaged), 10000005's chain gets a second link past the block area (damaged),
// and one free block is marked used (leaked).
struct TFixtureBlocks {
  std::uint16_t Used, Free, Leaked, Marked, Broken;
};

TEST_F(MapTest, CellsAndPixelsShowEachKindOfBlock) {
  WriteAll(FDir / "small.htm", Pattern(100, 1));
  WriteAll(FDir / "big.htm", Pattern(9000, 2));
  ASSERT_EQ(Run("store NORM_1.DAT 10000001 small.htm"), 0);
  ASSERT_EQ(Run("store NORM_1.DAT 10000002 small.htm"), 0);
  ASSERT_EQ(Run("store NORM_1.DAT 10000005 big.htm"), 0);
  ASSERT_EQ(fs::file_size(FDir / "NORM_1.DAT"), 0xC000u + 2 * 0x4000u);

  TFixtureBlocks b{};
  b.Used = FirstBlock(0);
  b.Marked = FirstBlock(1);
  b.Broken = FirstBlock(4);
  // The blocks in use are 0 (header) and five of 1..7; the one left is free.
  std::map<int, int> taken{{0, 1}, {b.Used, 1}, {b.Marked, 1}};
  // 10000005's chain: its first block's next field, then that block's.
  const auto second = U16At(ReadAt(FDir / "NORM_1.DAT", 0xC000 + b.Broken * 4096 + 4094, 2), 0);
  const auto third = U16At(ReadAt(FDir / "NORM_1.DAT", 0xC000 + second * 4096 + 4094, 2), 0);
  taken[b.Broken] = taken[second] = taken[third] = 1;
  ASSERT_EQ(taken.size(), 6u);
  std::uint16_t freeBlocks[2];
  int n = 0;
  for (std::uint16_t block = 1; block < 8; ++block)
    if (!taken.count(block)) freeBlocks[n++] = block;
  ASSERT_EQ(n, 2);
  b.Free = freeBlocks[0];
  b.Leaked = freeBlocks[1];
  SetBit(b.Marked, false);
  SetBit(b.Leaked, true);
  // The chain's second block now points past the area: the third block is left out.
  Patch(FDir / "NORM_1.DAT", 0xC000 + second * 4096 + 4094, Le16(4000));
  SetBit(third, true);  // it stays marked used and is in no chain now: leaked too

  std::string out;
  ASSERT_EQ(Run("map NORM_1.DAT", &out), 0);
  // Row "     0 " and then one glyph per block.
  const auto row = out.find("\n     0 ");
  ASSERT_NE(row, std::string::npos) << out;
  const std::string cells = out.substr(row + 8, 8);
  std::string expected(8, '?');
  expected[0] = 'H';
  expected[b.Used] = '#';
  expected[b.Free] = '.';
  expected[b.Leaked] = 'L';
  expected[third] = 'L';
  expected[b.Marked] = '!';
  expected[b.Broken] = '!';
  expected[second] = '!';
  EXPECT_EQ(cells, expected) << out;
  EXPECT_NE(out.find("Problems (karbex check):"), std::string::npos) << out;

  // Grouped four blocks to a cell: each cell shows the worst of its blocks.
  ASSERT_EQ(Run("map NORM_1.DAT --group 4", &out), 0);
  auto worst = [&](int from) {
    const std::string order = ".H#L!";
    char w = '.';
    for (int i = from; i < from + 4; ++i)
      if (order.find(expected[i]) > order.find(w)) w = expected[i];
    return w;
  };
  EXPECT_NE(out.find(std::string("\n     0 ") + worst(0) + worst(4) + "\n"), std::string::npos) << out;

  // The image: 8 pixels a cell, 3 cells a row; each cell's colour at its centre, the gap white.
  ASSERT_EQ(Run("map NORM_1.DAT --width 3 --png map.png", &out), 0);
  QImage image(QString::fromStdString((FDir / "map.png").string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 24);
  EXPECT_EQ(image.height(), 24);
  const std::map<char, QRgb> colours = {
      {'H', 0xFF404040}, {'#', 0xFF1F4E96}, {'.', 0xFFD9D9D9}, {'L', 0xFFF08C1E}, {'!', 0xFFD01C1C}};
  for (int block = 0; block < 8; ++block) {
    const int x = (block % 3) * 8, y = (block / 3) * 8;
    EXPECT_EQ(image.pixel(x + 3, y + 3), colours.at(expected[block])) << "block " << block;
    EXPECT_EQ(image.pixel(x + 7, y + 3), 0xFFFFFFFFu) << "gap after block " << block;
  }
  EXPECT_EQ(image.pixel(2 * 8 + 3, 2 * 8 + 3), 0xFFFFFFFFu);  // no ninth block
}

TEST_F(MapTest, UnreadableFilesFailWithTheirName) {
  WriteAll(FDir / "a.htm", Pattern(100));
  EXPECT_EQ(Run("map a.htm"), 1);
  const auto err = ReadAll(FDir / "stderr.txt");
  EXPECT_EQ(std::string(err.begin(), err.end()), "karbex: a.htm: Invalid Karbex File Type !\n");
  EXPECT_EQ(Run("map missing.DAT --png out.png"), 1);
  EXPECT_FALSE(fs::exists(FDir / "out.png"));
}

}  // namespace
