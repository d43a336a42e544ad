// The data file's format as the container layer reads it: the one rule that says what a
// file's header makes of it (a data file, a creation that never finished, no data file),
// and the allocation bitmap's bit work.
#include "container/format.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using container::EKarbexError;
using container::THeaderKind;
using namespace testfiles;

// Builds byte images in memory, writes each to the fixture's data file, opens it and compares what
// ReadHeaderKind returns with the kind expected. The second test makes the same call fail through
// fault rules, which are shared state and so are reset after each round. The bitmap test needs no
// file: it checks raw bytes and set differences.
constexpr std::uint32_t kBase = 10000001;

using HeaderTest = TDataFileTest;

TEST_F(HeaderTest, SaysWhatAFileIs) {
  std::array<std::uint8_t, container::kNewFileSize> fresh{};
  container::NewFileBytes(container::NewHeader(kBase), fresh);
  const TBytes dataFile(fresh.begin(), fresh.end());
  // Both helpers take the image by value, so dataFile and zero stay unchanged for the later rows.
  // A patch that runs past the end first lengthens the copy with zeros.
  auto with = [](TBytes bytes, std::size_t at, const TBytes& patch) {
    if (bytes.size() < at + patch.size()) bytes.resize(at + patch.size());
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  };
  auto cut = [](TBytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
  };
  const TBytes zero(0x10000, 0);
  struct TCase {
    const char* Name;
    TBytes Bytes;
    THeaderKind Kind;
  };
  // With a zero header the directory decides: entry 5, at byte 10, set to block 1 makes the file
  // somebody's, while a lone bitmap bit does not. The cut at 0xC000 + 8 keeps the six magic bytes
  // and two of the base number, so the header is incomplete yet not zero.
  const std::vector<TCase> cases{
      {"a data file", dataFile, THeaderKind::Valid},
      {"an empty file", {}, THeaderKind::ReachesNoDocument},
      {"header and directory zero", zero, THeaderKind::ReachesNoDocument},
      {"header and directory zero, later blocks kept", with(zero, 0xC000 + 4096, Pattern(5000)),
       THeaderKind::ReachesNoDocument},
      {"zero, cut inside the directory", cut(zero, 0x100), THeaderKind::ReachesNoDocument},
      {"zero, cut inside the header", cut(zero, 0xC005), THeaderKind::ReachesNoDocument},
      {"a zero header, a directory entry", with(zero, 2 * 5, Le16(1)), THeaderKind::NotADataFile},
      {"a zero header, a bit in the bitmap", with(zero, 0xA000, {0x80}), THeaderKind::ReachesNoDocument},
      {"a wrong magic", with(dataFile, 0xC000, {'X'}), THeaderKind::NotADataFile},
      {"the magic, cut inside the header", cut(dataFile, 0xC000 + 8), THeaderKind::NotADataFile},
      {"a text shorter than a header", {'h', 'e', 'l', 'l', 'o'}, THeaderKind::NotADataFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(FData, c.Bytes);
    const platform::TFile file = OpenRead(FData);
    container::TKarbexHeader header{};
    EXPECT_EQ(container::ReadHeaderKind(file, FData, header), c.Kind);
    if (c.Kind == THeaderKind::Valid) {
      // Copies: the packed fields are unaligned, and EXPECT_EQ takes references.
      EXPECT_EQ(std::uint32_t{header.BaseNumber}, kBase);
      EXPECT_EQ(int{header.ExtentCount}, 1);
    }
  }
}

TEST_F(HeaderTest, AHeaderThatCannotBeReadRaisesWithTheFilesName) {
  // The header's read, and for a zero header the directory's: neither failure passes for
  // an answer.
  for (std::uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    WriteAll(FData, TBytes(0x10000, 0));
    platform::faults::AddRule({.Calls = platform::faults::kAnyRead, .Nth = nth, .Error = EIO, .Path = FData});
    // Opened outside the try, so only a failure of ReadHeaderKind itself can satisfy the checks
    // below.
    const platform::TFile file = OpenRead(FData);
    container::TKarbexHeader header{};
    try {
      container::ReadHeaderKind(file, FData, header);
      ADD_FAILURE() << "no error";
    } catch (const EKarbexError& e) {
      EXPECT_EQ(e.Kind(), container::TErrorKind::Io);
      // rfind with position 0 matches only at the start; the system's own words after the colon
      // are left open.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot read file " + FData + ": ", 0), 0u) << e.what();
    }
    // Without this, the first round's rule would still be in place during the second.
    platform::faults::Reset();
  }
}

TEST(Bitmap, ComparesBlockByBlockAcrossByteBoundaries) {
  // Bits run from the high end of each byte: blocks 0 and 7 give 0x80 | 0x01 = 0x81, blocks 8 and
  // 9 give 0xC0, and 65535 is the lowest bit of byte 8191.
  const auto wanted = container::TBitmap::Of({0, 7, 8, 9, 65535});
  EXPECT_FALSE(wanted.Dirty()) << "built, not changed since a load";
  EXPECT_EQ(wanted.Bytes()[0], 0x81);
  EXPECT_EQ(wanted.Bytes()[1], 0xC0);
  EXPECT_EQ(wanted.Bytes()[8191], 0x01);
  // Shares 0 and 8 with wanted; 65534 lies in the same byte as 65535, so a comparison by whole
  // bytes would give wrong blocks.
  auto current = container::TBitmap::Of({0, 8, 100, 65534});
  EXPECT_EQ(wanted.SetWhereClearIn(current), (std::vector<std::uint32_t>{7, 9, 65535}));
  EXPECT_EQ(current.SetWhereClearIn(wanted), (std::vector<std::uint32_t>{100, 65534}));
  EXPECT_TRUE(wanted.SetWhereClearIn(wanted).empty());
}

}  // namespace
