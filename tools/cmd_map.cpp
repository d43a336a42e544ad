// karbex map: a data file's blocks at a glance, in the terminal or as a PNG image.
#include <CLI/CLI.hpp>

#include <QColor>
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

#include "container/reader.h"
#include "tools/command.h"
#include "tools/tool_errors.h"

namespace tools {
namespace {

using container::TKarbexReader;

// What a block is. The order is the order of concern: a cell that stands for several
// blocks shows the worst of them.
enum class TBlockState : std::uint8_t {
  Free,     // marked free, in no document
  Header,   // block 0, the header's
  Used,     // in a sound document's chain and marked used
  Leaked,   // marked used, but in no document: lost to every store
  Damaged,  // in a document whose chain is broken, or in a document but marked free
};

struct TStateLook {
  char Glyph;
  QRgb Colour;
  const char* Meaning;
};

constexpr std::array<TStateLook, 5> kLook = {{
    {'.', 0xFFD9D9D9, "free"},
    {'H', 0xFF404040, "header (block 0)"},
    {'#', 0xFF1F4E96, "used by a document"},
    {'L', 0xFFF08C1E, "leaked: marked used, in no document"},
    {'!', 0xFFD01C1C, "damaged: in a broken chain, or in a document but marked free"},
}};

const TStateLook& Look(TBlockState state) { return kLook[static_cast<std::size_t>(state)]; }

// Pixels of one cell in the image: a square with a one-pixel gap to its right and below.
constexpr int kCellPixels = 8;
constexpr QRgb kGapColour = 0xFFFFFFFF;

std::vector<TBlockState> ClassifyBlocks(const TKarbexReader& reader) {
  const std::uint32_t count = reader.BlockCount();
  const auto bitmap = reader.Bitmap();
  std::vector<TBlockState> states(count, TBlockState::Free);
  for (std::uint32_t block = 0; block < count; ++block)
    if (bitmap.Test(block)) states[block] = TBlockState::Leaked;
  for (const auto& chain : reader.Chains()) {
    const bool sound = chain.End == container::TChainEnd::Complete;
    for (std::uint16_t block : chain.Blocks) {
      if (block >= count) continue;
      states[block] = sound && bitmap.Test(block) ? TBlockState::Used : TBlockState::Damaged;
    }
  }
  if (count > 0) states[0] = bitmap.Test(0) ? TBlockState::Header : TBlockState::Damaged;
  return states;
}

std::vector<TBlockState> GroupCells(const std::vector<TBlockState>& states, std::uint32_t group) {
  std::vector<TBlockState> cells;
  for (std::size_t first = 0; first < states.size(); first += group) {
    const auto end = states.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(first + group, states.size()));
    cells.push_back(*std::max_element(states.begin() + static_cast<std::ptrdiff_t>(first), end));
  }
  return cells;
}

void PrintMap(const std::string& path, const std::vector<TBlockState>& states, const std::vector<TBlockState>& cells,
              std::uint32_t group, std::uint32_t width, const std::vector<std::string>& problems) {
  std::cout << path << ": " << states.size() << " blocks, " << group << (group == 1 ? " block" : " blocks")
            << " per cell\n";
  for (std::size_t row = 0; row * width < cells.size(); ++row) {
    char label[16];
    std::snprintf(label, sizeof label, "%6zu ", row * width * group);
    std::string line = label;
    for (std::size_t i = row * width; i < std::min<std::size_t>((row + 1) * width, cells.size()); ++i)
      line += Look(cells[i]).Glyph;
    std::cout << line << "\n";
  }
  std::array<std::size_t, kLook.size()> counts{};
  for (auto state : states) ++counts[static_cast<std::size_t>(state)];
  std::cout << "\nLegend (blocks):\n";
  for (std::size_t i = 0; i < kLook.size(); ++i)
    std::printf("  %c %-62s %zu\n", kLook[i].Glyph, kLook[i].Meaning, counts[i]);
  if (group > 1) std::cout << "A cell shows the worst of its blocks, in the order above.\n";
  if (!problems.empty()) {
    std::cout << "\nProblems (karbex check):\n";
    for (const auto& problem : problems) std::cout << "  " << problem << "\n";
  }
}

void WritePng(const std::string& file, const std::vector<TBlockState>& cells, std::uint32_t width) {
  const int columns = static_cast<int>(std::min<std::size_t>(width, cells.size()));
  const int rows = static_cast<int>((cells.size() + width - 1) / width);
  QImage image(std::max(columns, 1) * kCellPixels, std::max(rows, 1) * kCellPixels, QImage::Format_RGB32);
  image.fill(kGapColour);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const int x0 = static_cast<int>(i % width) * kCellPixels;
    const int y0 = static_cast<int>(i / width) * kCellPixels;
    const QRgb colour = Look(cells[i]).Colour;
    for (int y = 0; y < kCellPixels - 1; ++y)
      for (int x = 0; x < kCellPixels - 1; ++x) image.setPixel(x0 + x, y0 + y, colour);
  }
  if (!image.save(QString::fromStdString(file), "PNG")) Fail("Cannot create file " + file);
}

struct TMapArgs {
  std::string DataFile;
  std::string Png;
  std::uint32_t Width = 64;
  std::uint32_t Group = 0;
};

void Map(const TMapArgs& args) {
  Guarded(args.DataFile, kExitFailure, [&] {
    TKarbexReader reader(args.DataFile);
    const auto states = ClassifyBlocks(reader);
    // By default as many blocks per cell as keep the map within 64 rows.
    const std::uint64_t perScreen = std::uint64_t{args.Width} * 64;
    const std::uint32_t group =
        args.Group != 0 ? args.Group : static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (states.size() + perScreen - 1) / perScreen));
    const auto cells = GroupCells(states, group);
    if (!args.Png.empty()) {
      WritePng(args.Png, cells, args.Width);
      std::cout << "wrote " << args.Png << ": " << cells.size() << " cells of " << group
                << (group == 1 ? " block" : " blocks") << ", " << args.Width << " per row, " << kCellPixels
                << " pixels each\n";
      return;
    }
    PrintMap(args.DataFile, states, cells, group, args.Width, reader.Check());
  });
}

void AddMapCommand(CLI::App& app) {
  auto args = std::make_shared<TMapArgs>();
  auto* map = app.add_subcommand(
      "map", "Show the blocks of a data file, one cell per block (or per group of blocks): header, used, free, "
             "leaked (marked used, in no document) and damaged, with a legend and the problems karbex check "
             "finds. --png writes the map as an image instead.");
  map->add_option("DATAFILE", args->DataFile, "Container data file")->required();
  map->add_option("--png", args->Png, "Write the map to FILE as a PNG image (8 pixels per cell)");
  map->add_option("--width", args->Width, "Cells per row")->check(CLI::Range(1u, 4096u))->capture_default_str();
  map->add_option("--group", args->Group, "Blocks per cell (default: enough for at most 64 rows)")
      ->check(CLI::Range(1u, 65536u));
  map->callback([args] { Map(*args); });
}

TCommandGroup gMapCommand(AddMapCommand);

}  // namespace
}  // namespace tools
