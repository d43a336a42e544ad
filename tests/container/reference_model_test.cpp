// The data file's bytes after a long mix of stores, replacements and removals, against
// a plain model that follows the file format step by step: one bitmap search per block,
// one bit at a time, growth by appending an extent, replacements copy-on-write.
#include "container/uKarbexFS.h"

#include <gtest/gtest.h>

#include <random>

#include "test_files.h"

namespace {

using namespace testfiles;

class TModel {
public:
  explicit TModel(std::uint32_t base) : FFile(65536, 0) {
    FFile[0xA000] = 0x80;
    const char magic[] = "KARBEX";
    std::copy(magic, magic + 6, FFile.begin() + 0xC000);
    for (int i = 0; i < 4; ++i) FFile[0xC006 + i] = static_cast<std::uint8_t>(base >> (8 * i));
    FFile[0xC00A] = 1;
  }
  const TBytes& Bytes() const { return FFile; }

  void Remove(std::uint32_t slot) {
    std::uint16_t block = Get(2 * slot);
    if (block == 0) return;
    std::vector<std::uint16_t> list;
    while (block != 0) {
      list.push_back(block);
      block = Get(0xC000 + block * 4096ull + 4094);
    }
    for (auto b : list) FFile[0xA000 + b / 8] &= static_cast<std::uint8_t>(~(0x80 >> (b % 8)));
    Put(2 * slot, 0);
  }

  // Copy-on-write: the new chain takes the lowest blocks free while the old copy still
  // holds its own; the entry is switched, and only then are the old blocks freed.
  void Store(std::uint32_t slot, const TBytes& data) {
    const std::vector<std::uint16_t> old = ChainOf(slot);
    const std::size_t n = data.size() / 4094 + 1;
    std::vector<std::uint16_t> list;
    for (std::size_t k = 0; k < n; ++k) {
      std::uint32_t b = 0;
      for (std::uint32_t i = 0; i < 8192 && b == 0; ++i) {
        if (FFile[0xA000 + i] == 0xFF) continue;
        for (int p = 0; p < 8; ++p) {
          if ((FFile[0xA000 + i] & (0x80 >> p)) == 0) {
            b = i * 8 + p;
            break;
          }
        }
      }
      if (b / 4 > Get(0xC00A) - 1u) {
        FFile.resize(FFile.size() + 16384, 0);
        Put(0xC00A, static_cast<std::uint16_t>(Get(0xC00A) + 1));
      }
      FFile[0xA000 + b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
      list.push_back(static_cast<std::uint16_t>(b));
    }
    list.push_back(0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = 0xC000 + list[k] * 4096ull;
      std::fill(FFile.begin() + at, FFile.begin() + at + 4096, 0);
      const std::size_t from = k * 4094;
      if (from < data.size()) {
        std::copy(data.begin() + from, data.begin() + std::min(data.size(), from + 4094), FFile.begin() + at);
      }
      Put(at + 4094, list[k + 1]);
    }
    Put(2 * slot, list[0]);
    for (auto b : old) FFile[0xA000 + b / 8] &= static_cast<std::uint8_t>(~(0x80 >> (b % 8)));
  }

private:
  std::vector<std::uint16_t> ChainOf(std::uint32_t slot) const {
    std::vector<std::uint16_t> list;
    for (std::uint16_t block = Get(2 * slot); block != 0; block = Get(0xC000 + block * 4096ull + 4094)) {
      list.push_back(block);
    }
    return list;
  }
  std::uint16_t Get(std::size_t at) const { return U16At(FFile, at); }
  void Put(std::size_t at, std::uint16_t v) {
    FFile[at] = static_cast<std::uint8_t>(v);
    FFile[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  TBytes FFile;
};

TEST(ReferenceModel, SameBytesAfterAMixOfStoresAndRemovals) {
  const auto dir = ScratchDir();
  const std::string data = (dir / "FIRM_3.DAT").string();
  const std::string source = (dir / "doc.htm").string();
  constexpr std::uint32_t kBase = 20040001;
  TModel model(kBase);
  std::mt19937 random(20240601);
  for (int step = 0; step < 400; ++step) {
    const std::uint32_t slot = random() % 60;
    container::TKarbexFS store(data, kBase);
    if (random() % 4 == 0) {
      store.RemoveFile(kBase + slot);
      model.Remove(slot);
    } else {
      // Sizes around block boundaries as often as anywhere else.
      const std::size_t size = random() % 2 ? random() % 40000 : (random() % 8) * 4094 + random() % 3;
      const TBytes bytes = Pattern(size, static_cast<unsigned>(step));
      WriteAll(source, bytes);
      store.StoreFile(kBase + slot, source);
      model.Store(slot, bytes);
    }
    if (step % 50 == 49) {
      ASSERT_EQ(ReadAll(data), model.Bytes()) << "after step " << step;
    }
  }
  EXPECT_EQ(ReadAll(data), model.Bytes());
  std::filesystem::remove_all(dir);
}

}  // namespace
