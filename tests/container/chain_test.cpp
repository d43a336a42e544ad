// The shared part of both readers: the run walker (one read per run of consecutive chain
// blocks, the next fields squeezed out, the same stops as WalkChain) and the cut of the
// zero bytes after a document's end. Files are built byte by byte here, so each case
// shows the exact shape it tests.
#include "container/chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using container::TChainEnd;
using namespace testfiles;

constexpr std::uint32_t kBase = 10000001;
constexpr std::uint64_t kArea = 0xC000;

// A data file of two extents (blocks 0-7) whose chains are laid out by hand; every block
// holds data bytes of its own, so a byte from the wrong block shows.
class TRawFile {
public:
  TRawFile() : FBytes(kArea + 2 * 0x4000, 0) {
    auto header = container::NewHeader(kBase);
    header.ExtentCount = 2;
    const auto bytes = container::EncodeHeader(header);
    std::memcpy(FBytes.data() + kArea, bytes.data(), bytes.size());
    Use(0, true);
  }
  // A chain through blocks in this order, its first block in slot's entry (none: slot < 0).
  void Chain(int slot, const std::vector<std::uint16_t>& blocks) {
    if (slot >= 0) Put16(2 * static_cast<std::size_t>(slot), blocks.front());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const TBytes data = Data(blocks[i]);
      std::memcpy(FBytes.data() + Offset(blocks[i]), data.data(), data.size());
      SetNext(blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : 0);
      Use(blocks[i], true);
    }
  }
  void SetNext(std::uint16_t block, std::uint16_t next) { Put16(Offset(block) + 4094, next); }
  void Use(std::uint32_t block, bool used) {
    auto& byte = FBytes[0xA000 + block / 8];
    const auto mask = static_cast<std::uint8_t>(0x80u >> (block % 8));
    byte = static_cast<std::uint8_t>(used ? byte | mask : byte & ~mask);
  }
  static TBytes Data(std::uint16_t block) { return Pattern(4094, 100 + block); }
  void Write(const fs::path& path, std::uint64_t length = 0) const {
    TBytes bytes = FBytes;
    if (length != 0) bytes.resize(length);
    WriteAll(path, bytes);
  }

private:
  static std::size_t Offset(std::uint16_t block) { return kArea + std::size_t{4096} * block; }
  void Put16(std::size_t at, std::uint16_t v) {
    FBytes[at] = static_cast<std::uint8_t>(v);
    FBytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  TBytes FBytes;
};

using ChainTest = TDataFileTest;

TEST_F(ChainTest, TheRunWalkerReadsEachRunOnceAndStopsWhereWalkChainStops) {
  struct TLaid {
    int Slot;  // -1: no entry reaches it
    std::vector<std::uint16_t> Blocks;
  };
  struct TCase {
    const char* Name;
    std::vector<TLaid> Chains = {};                                   // laid in this order
    std::vector<std::pair<std::uint16_t, std::uint16_t>> Nexts = {};  // then these next fields set: {block, next}
    std::vector<std::uint16_t> MarkedFree = {};                       // and these blocks marked free
    std::uint64_t Length = 0;                                         // the file cut to this many bytes (0: whole)
    std::uint16_t First = 1;
    TChainEnd End = TChainEnd::Complete;
    std::vector<std::uint16_t> Blocks = {};  // walked, in chain order
    std::uint32_t Stop = 0;                  // unless Complete
    std::uint64_t Reads = 0;
  };
  const std::vector<TCase> cases{
      {.Name = "consecutive blocks: one read", .Chains = {{0, {1, 2, 3, 4}}}, .Blocks = {1, 2, 3, 4}, .Reads = 1},
      {.Name = "a chain that jumps: one read per run",
       .Chains = {{0, {5, 6, 2, 3}}, {1, {4}}},
       .First = 5,
       .Blocks = {5, 6, 2, 3},
       .Reads = 2},
      // Block 3 is in use and starts no chain: the read at 1 takes it too.
      {.Name = "a read past the chain's end: the block after it is not the document's",
       .Chains = {{0, {1, 2}}, {1, {4, 3}}},
       .Blocks = {1, 2},
       .Reads = 1},
      {.Name = "a jump inside a run's read: the blocks after it are another chain's",
       .Chains = {{0, {1, 2, 5}}, {1, {4, 3}}},
       .Blocks = {1, 2, 5},
       .Reads = 2},
      {.Name = "a stale layout (a chain block marked free) costs a read, never a byte",
       .Chains = {{0, {1, 2, 3}}},
       .MarkedFree = {2},
       .Blocks = {1, 2, 3},
       .Reads = 2},
      {.Name = "a loop back to the first block",
       .Chains = {{0, {1, 2, 3}}},
       .Nexts = {{3, 1}},
       .End = TChainEnd::Repeated,
       .Blocks = {1, 2, 3},
       .Stop = 1,
       .Reads = 1},
      // No entry reaches block 3: the read at 1 takes 1-3.
      {.Name = "a loop met inside a run's read",
       .Chains = {{-1, {3, 1, 2}}, {0, {5}}},
       .Nexts = {{2, 3}},
       .First = 3,
       .End = TChainEnd::Repeated,
       .Blocks = {3, 1, 2},
       .Stop = 3,
       .Reads = 2},
      {.Name = "a next block past the area",
       .Chains = {{0, {1, 2}}},
       .Nexts = {{2, 999}},
       .End = TChainEnd::PastArea,
       .Blocks = {1, 2},
       .Stop = 999,
       .Reads = 1},
      {.Name = "a first block past the area", .Chains = {{0, {1}}}, .First = 8, .End = TChainEnd::PastArea, .Stop = 8},
      {.Name = "block 0 as the first block", .Chains = {{0, {1}}}, .First = 0, .End = TChainEnd::PastArea, .Stop = 0},
      {.Name = "a file cut inside the run",
       .Chains = {{0, {1, 2, 3}}},
       .Length = kArea + 3 * 4096 + 100,
       .End = TChainEnd::Unreadable,
       .Blocks = {1, 2},
       .Stop = 3,
       .Reads = 1},
      {.Name = "a file that ends before the first block",
       .Chains = {{0, {5}}},
       .Length = kArea + 5 * 4096,
       .First = 5,
       .End = TChainEnd::Unreadable,
       .Stop = 5,
       .Reads = 1},
  };
  // One walker for every case, each walked twice: what one walk met must not stop the next.
  container::TRunWalker walker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawFile raw;
    for (const auto& laid : c.Chains) raw.Chain(laid.Slot, laid.Blocks);
    for (const auto& [block, next] : c.Nexts) raw.SetNext(block, next);
    for (std::uint16_t block : c.MarkedFree) raw.Use(block, false);
    raw.Write(FData, c.Length);
    const platform::TFile file = OpenRead(FData);
    container::TRunLayout layout;
    layout.Load(file, FData, 8);
    std::string expected = "prefix";
    for (std::uint16_t block : c.Blocks) {
      const TBytes data = TRawFile::Data(block);
      expected.append(data.begin(), data.end());
    }
    for (int pass = 0; pass < 2; ++pass) {
      std::string out = "prefix";
      const std::uint64_t readsBefore = walker.Reads();
      EXPECT_EQ(walker.Walk(file, FData, c.First, 8, layout, out), c.End);
      EXPECT_EQ(walker.Blocks(), c.Blocks);
      if (c.End != TChainEnd::Complete) {
        EXPECT_EQ(walker.StopBlock(), c.Stop);
      }
      EXPECT_EQ(walker.Reads() - readsBefore, c.Reads);
      EXPECT_TRUE(out == expected) << "the walked blocks' data bytes after what out held";
    }
  }
}

TEST(DocumentEnd, CutsTheZeroBytesInTheLastBlockOnly) {
  struct TCase {
    const char* Name;
    std::vector<std::size_t> Sizes;  // each block's bytes before zeros, 4094 a block
    std::size_t End;
  };
  const std::vector<TCase> cases{
      {"one byte", {1}, 1},
      {"a full block", {4094}, 4094},
      {"a byte before eight zeros and more", {4094 - 9}, 4094 - 9},
      {"an empty last block after a full one", {4094, 0}, 4094},
      {"zeros at the end of the block before stay", {4000, 0}, 4094},
      {"an empty document", {0}, 0},
      {"a short last block", {4094, 4094, 17}, 2 * 4094 + 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string data;
    for (std::size_t size : c.Sizes) {
      const TBytes bytes = Pattern(size, 3);
      data.append(bytes.begin(), bytes.end());
      data.append(4094 - size, '\0');
    }
    EXPECT_EQ(container::DocumentEnd(data.data(), data.size()), c.End);
  }
}

}  // namespace
