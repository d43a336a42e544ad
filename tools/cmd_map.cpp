// karbex map: a data file's blocks at a glance, in the terminal or as a PNG image.
#include <CLI/CLI.hpp>

#include <QImage>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "container/block_map.h"
#include "container/reader.h"
#include "tools/command.h"
#include "tools/fixed_font.h"
#include "tools/tool_errors.h"

namespace tools {
namespace {

using container::TBlockState;
using container::TKarbexReader;

const container::TBlockLook& Look(TBlockState state) { return container::BlockLook(state); }

// Pixels of one cell in the image: a square with a one-pixel gap to its right and below.
constexpr int kCellPixels = 8;
// Opaque white. The whole image is filled with it first, so the gaps and margins are simply the
// pixels nothing is painted over.
constexpr QRgb kGapColour = 0xFFFFFFFF;

// Takes both lists because they serve different parts: cells fill the grid, while states feed the
// legend, whose counts are therefore of single blocks even when a cell stands for many.
void PrintMap(const std::string& path, const std::vector<TBlockState>& states, const std::vector<TBlockState>& cells,
              std::uint32_t group, std::uint32_t width, const std::vector<std::string>& problems) {
  std::cout << path << ": " << states.size() << " blocks, " << group << (group == 1 ? " block" : " blocks")
            << " per cell\n";
  // The last row may be short, and an empty file prints no row at all. With 130 cells at width 64
  // the rows start at cells 0, 64 and 128, and the last one has 2 cells.
  for (std::size_t row = 0; row * width < cells.size(); ++row) {
    char label[16];
    // The label is the number of the row's first block, not of its first cell: row 2 at width 64
    // with 4 blocks per cell is labelled 512.
    std::snprintf(label, sizeof label, "%6zu ", row * width * group);
    std::string line = label;
    for (std::size_t i = row * width; i < std::min<std::size_t>((row + 1) * width, cells.size()); ++i)
      line += Look(cells[i]).Glyph;
    std::cout << line << "\n";
  }
  // Counts and looks share one index, the kind of block, so entry i of one belongs to entry i of
  // the other.
  const auto counts = container::CountBlocks(states);
  const auto& looks = container::BlockLooks();
  std::cout << "\nLegend (blocks):\n";
  for (std::size_t i = 0; i < looks.size(); ++i) {
    char entry[256];
    std::snprintf(entry, sizeof entry, "  %c %-62s %zu\n", looks[i].Glyph, looks[i].Meaning, counts[i]);
    std::cout << entry;
  }
  if (group > 1) std::cout << "A cell shows the worst of its blocks, in the order above.\n";
  if (!problems.empty()) {
    std::cout << "\nProblems (karbex check):\n";
    for (const auto& problem : problems) std::cout << "  " << problem << "\n";
  }
}

// The picture: the file's name and its counts on top, the cells below, each kind of block
// with its colour, meaning and count under them, all on a white ground.
constexpr int kMargin = 8;
constexpr int kLineHeight = kGlyphHeight + 3;
constexpr int kSwatchPixels = 10;
constexpr QRgb kInkColour = 0xFF000000;

// Width in pixels of text as DrawText draws it: one glyph per character, not per byte.
int TextWidth(const std::string& text) {
  // In UTF-8 each byte after a character's first has the form 10xxxxxx, and those are skipped: a
  // two-byte letter counts once. DrawText must skip the same bytes, or text would not fit the
  // width reserved for it.
  int characters = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  return characters * kGlyphWidth;
}

// A character beyond ASCII (a folder's name in Chinese, say) is drawn as '?'.
void DrawText(QImage& image, int left, int top, const std::string& text) {
  int x0 = left;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // the rest of a character
    // Pixels outside the image are passed over, so text that runs past the edge is clipped.
    for (int y = 0; y < kGlyphHeight; ++y)
      for (int x = 0; x < kGlyphWidth; ++x)
        if (GlyphInk(c, x, y) && image.valid(x0 + x, top + y)) image.setPixel(x0 + x, top + y, kInkColour);
    x0 += kGlyphWidth;
  }
}

// Does no clipping, unlike DrawText: the caller must keep the rectangle inside the image.
void FillRect(QImage& image, int left, int top, int width, int height, QRgb colour) {
  for (int y = top; y < top + height; ++y)
    for (int x = left; x < left + width; ++x) image.setPixel(x, y, colour);
}

std::string Blocks(std::size_t count) { return std::to_string(count) + (count == 1 ? " block" : " blocks"); }

// Works out the whole layout before drawing, because the image's size is fixed when it is made.
// Text and legend are collected first since the widest line may decide the width.
void WritePng(const std::string& file, const std::string& dataFile, const std::vector<TBlockState>& states,
              const std::vector<TBlockState>& cells, std::uint32_t group, std::uint32_t width) {
  // A map with fewer cells than one row is only as wide as its cells: 10 cells at width 64 take 10
  // columns.
  const int columns = static_cast<int>(std::min<std::size_t>(width, cells.size()));
  // Rounds up, so that a part row gets its space: 130 cells at width 64 give (130 + 63) / 64 = 3
  // rows.
  const int rows = static_cast<int>((cells.size() + width - 1) / width);
  const std::string title = dataFile;
  const std::string counts =
      Blocks(states.size()) + ", " + Blocks(group) + " per cell, " + std::to_string(width) + " cells per row";
  const auto blockCounts = container::CountBlocks(states);
  const auto& looks = container::BlockLooks();
  // The first entries follow the order of looks, one for one; the note on grouping must come after
  // them, as the drawing loop below gives a colour swatch to entry i only while i is within looks.
  std::vector<std::string> legend;
  for (std::size_t i = 0; i < looks.size(); ++i)
    legend.push_back(std::string(looks[i].Meaning) + ": " + std::to_string(blockCounts[i]));
  if (group > 1) legend.push_back("A cell shows the worst of its blocks, in the order above.");

  int contentWidth = std::max({columns * kCellPixels, TextWidth(title), TextWidth(counts)});
  // A legend line also needs room for its swatch and one glyph's space; the note has no swatch, so
  // for it this is a little generous.
  for (const auto& line : legend) contentWidth = std::max(contentWidth, kSwatchPixels + kGlyphWidth + TextWidth(line));
  const int mapTop = kMargin + 2 * kLineHeight + kMargin;
  // An empty map still keeps the height of one row between the counts and the legend.
  const int legendTop = mapTop + std::max(rows, 1) * kCellPixels + kMargin;
  QImage image(contentWidth + 2 * kMargin, legendTop + static_cast<int>(legend.size()) * kLineHeight + kMargin,
               QImage::Format_RGB32);
  image.fill(kGapColour);

  DrawText(image, kMargin, kMargin, title);
  DrawText(image, kMargin, kMargin + kLineHeight, counts);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Cell 130 at width 64 falls in column 2 of row 2, so it starts at x = 8 + 2 * 8 = 24 and 16
    // pixels below mapTop.
    const int x0 = kMargin + static_cast<int>(i % width) * kCellPixels;
    const int y0 = mapTop + static_cast<int>(i / width) * kCellPixels;
    // Painting 7 of the 8 pixels each way leaves the ground showing as the gap.
    FillRect(image, x0, y0, kCellPixels - 1, kCellPixels - 1, static_cast<QRgb>(Look(cells[i]).Colour));
  }
  for (std::size_t i = 0; i < legend.size(); ++i) {
    const int top = legendTop + static_cast<int>(i) * kLineHeight;
    int textLeft = kMargin;
    if (i < looks.size()) {
      // The swatch is centred on the height of the glyphs, not on the line, which is 3 pixels
      // taller.
      FillRect(image, kMargin, top + (kGlyphHeight - kSwatchPixels) / 2, kSwatchPixels, kSwatchPixels,
               static_cast<QRgb>(looks[i].Colour));
      textLeft += kSwatchPixels + kGlyphWidth;
    }
    DrawText(image, textLeft, top, legend[i]);
  }
  // QImage reports a failed write by its result and not by an exception, so it has to be tested.
  if (!image.save(QString::fromStdString(file), "PNG")) Fail("Cannot create file " + file);
}

struct TMapArgs {
  std::string DataFile;
  std::string Png;
  std::uint32_t Width = 64;
  // 0 stands for "not given" and lets Map choose. The option's range starts at 1, so it cannot be
  // typed.
  std::uint32_t Group = 0;
};

// Examines the file once, turns the result into a state per block, then into cells, and hands both
// to one of the two outputs.
void Map(const TMapArgs& args) {
  Guarded(args.DataFile, kExitFailure, [&] {
    TKarbexReader reader(args.DataFile);
    // One examination gives both the blocks' states and check's problems.
    const auto examination = reader.Examine();
    const auto states = container::ClassifyBlocks(examination);
    // By default as many blocks per cell as keep the map within 64 rows.
    const std::uint32_t group = args.Group != 0 ? args.Group : container::CellGroup(states.size(), args.Width);
    const auto cells = container::GroupCells(states, group);
    // The picture replaces the text map; the problems found are not listed in this case.
    if (!args.Png.empty()) {
      WritePng(args.Png, args.DataFile, states, cells, group, args.Width);
      std::cout << "wrote " << args.Png << ": " << cells.size() << " cells of " << group
                << (group == 1 ? " block" : " blocks") << ", " << args.Width << " per row, " << kCellPixels
                << " pixels each\n";
      return;
    }
    PrintMap(args.DataFile, states, cells, group, args.Width, examination.Texts());
  });
}

void AddMapCommand(CLI::App& app) {
  auto args = std::make_shared<TMapArgs>();
  auto* map = app.add_subcommand(
      "map",
      "Show the blocks of a data file, one cell per block (or per group of blocks): header, used, free, "
      "leaked (marked used, in no document) and damaged, with a legend and the problems karbex check "
      "finds. --png writes the map as an image instead.");
  map->add_option("DATAFILE", args->DataFile, "Container data file")->required();
  map->add_option("--png", args->Png,
                  "Write the map to FILE as a PNG image instead (8 pixels per cell), with the file's name, its "
                  "counts and the legend");
  // The lower bound matters: a width of 0 would be a division by zero in WritePng and an endless
  // row loop in PrintMap.
  map->add_option("--width", args->Width, "Cells per row")->check(CLI::Range(1u, 4096u))->capture_default_str();
  map->add_option("--group", args->Group, "Blocks per cell (default: enough for at most 64 rows)")
      ->check(CLI::Range(1u, 65536u));
  map->callback([args] { Map(*args); });
}

TCommandGroup gMapCommand(AddMapCommand);

}  // namespace
}  // namespace tools
