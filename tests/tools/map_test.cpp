// karbex map: the cells of a small data file with one block of each kind, in the terminal
// and in the PNG image with its title and legend.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "container/block_map.h"
#include "test_files.h"
#include "tools/fixed_font.h"

namespace {

namespace fs = std::filesystem;
using namespace testfiles;

// The top left corner of the first pixel of colour, row by row.
std::optional<std::pair<int, int>> FindColour(const QImage& image, QRgb colour) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == colour) return std::make_pair(x, y);
  return std::nullopt;
}

// Where text stands in black on white in the font karbex map draws with: every pixel of
// its glyphs' boxes ink or white as the glyphs say.
std::optional<std::pair<int, int>> FindText(const QImage& image, const std::string& text) {
  const int width = static_cast<int>(text.size()) * tools::kGlyphWidth;
  for (int top = 0; top + tools::kGlyphHeight <= image.height(); ++top) {
    for (int left = 0; left + width <= image.width(); ++left) {
      bool match = true;
      for (int x = 0; match && x < width; ++x) {
        for (int y = 0; match && y < tools::kGlyphHeight; ++y) {
          const bool ink =
              tools::GlyphInk(text[static_cast<std::size_t>(x / tools::kGlyphWidth)], x % tools::kGlyphWidth, y);
          match = image.pixel(left + x, top + y) == (ink ? 0xFF000000u : 0xFFFFFFFFu);
        }
      }
      if (match) return std::make_pair(left, top);
    }
  }
  return std::nullopt;
}

class MapTest : public ::testing::Test {
protected:
  void SetUp() override { FDir = ScratchDir(); }
  void TearDown() override { fs::remove_all(FDir); }

  int Run(const std::string& args, std::string* out = nullptr) const {
    const auto outFile = FDir / "stdout.txt";
    const std::string command = "cd '" + FDir.string() + "' && '" KARBEX_BIN "' " + args + " >'" + outFile.string() +
                                "' 2>'" + (FDir / "stderr.txt").string() + "'";
    const int status = std::system(command.c_str());
    if (out) {
      const auto bytes = ReadAll(outFile);
      out->assign(bytes.begin(), bytes.end());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The first block of the document in slot, from the directory on disk.
  std::uint16_t FirstBlock(std::uint32_t slot) const { return U16At(ReadAt(FDir / "NORM_1.DAT", slot * 2, 2), 0); }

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

  // The image: the file's name and counts above the cells (8 pixels a cell, 3 cells a row),
  // the legend below them.
  ASSERT_EQ(Run("map NORM_1.DAT --width 3 --png map.png", &out), 0);
  QImage image(QString::fromStdString((FDir / "map.png").string()));
  ASSERT_FALSE(image.isNull());
  const std::map<char, QRgb> colours = {
      {'H', 0xFF404040}, {'#', 0xFF1F4E96}, {'.', 0xFFD9D9D9}, {'L', 0xFFF08C1E}, {'!', 0xFFD01C1C}};
  // Block 0 is the header's: the first pixel of its colour, reading row by row, is the map's corner.
  const auto corner = FindColour(image, colours.at('H'));
  ASSERT_TRUE(corner) << "no header cell";
  const auto [left, top] = *corner;
  for (int block = 0; block < 8; ++block) {
    const int x = left + (block % 3) * 8, y = top + (block / 3) * 8;
    EXPECT_EQ(image.pixel(x + 3, y + 3), colours.at(expected[block])) << "block " << block;
    EXPECT_EQ(image.pixel(x + 7, y + 3), 0xFFFFFFFFu) << "gap after block " << block;
  }
  EXPECT_EQ(image.pixel(left + 2 * 8 + 3, top + 2 * 8 + 3), 0xFFFFFFFFu);  // no ninth block
  const int mapBottom = top + 3 * 8;

  for (const std::string& text :
       {std::string("NORM_1.DAT"), std::string("8 blocks, 1 block per cell, 3 cells per row")}) {
    const auto at = FindText(image, text);
    EXPECT_TRUE(at && at->second + tools::kGlyphHeight <= top) << "no title line '" << text << "' above the map";
  }
  // Each kind with its count, and a swatch of its colour before it on the same line.
  const std::string order = ".H#L!";
  const auto& looks = container::BlockLooks();
  for (std::size_t kind = 0; kind < looks.size(); ++kind) {
    const auto count = std::count(expected.begin(), expected.end(), order[kind]);
    const std::string line = std::string(looks[kind].Meaning) + ": " + std::to_string(count);
    const auto at = FindText(image, line);
    if (!at) {
      ADD_FAILURE() << "no legend line '" << line << "'";
      continue;
    }
    EXPECT_GE(at->second, mapBottom) << line;
    bool swatch = false;
    for (int y = at->second; y < at->second + tools::kGlyphHeight; ++y)
      for (int x = 0; x < at->first; ++x) swatch = swatch || image.pixel(x, y) == looks[kind].Colour;
    EXPECT_TRUE(swatch) << "no swatch before '" << line << "'";
  }

  // A name beyond ASCII: one '?' a character.
  fs::create_directory(FDir / "数据");
  fs::copy_file(FDir / "NORM_1.DAT", FDir / "数据" / "NORM_1.DAT");
  ASSERT_EQ(Run("map 数据/NORM_1.DAT --png named.png", &out), 0);
  QImage named(QString::fromStdString((FDir / "named.png").string()));
  EXPECT_TRUE(FindText(named, "\?\?/NORM_1.DAT"));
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
