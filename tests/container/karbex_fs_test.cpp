#include "container/uKarbexFS.h"

#include "container/reader.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/fault_injection.h"
#include "test_files.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using container::EKarbexError;
using container::TKarbexFS;
using namespace testfiles;

constexpr std::uint32_t kBase = 10000001;

class KarbexFSTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = ScratchDir();
    FData = (FDir / "NORM_1.DAT").string();
  }
  void TearDown() override { fs::remove_all(FDir); }

  std::string Source(const TBytes& bytes, const std::string& name = "src.htm") {
    auto path = (FDir / name).string();
    WriteAll(path, bytes);
    return path;
  }
  // The message of the EKarbexError that fn raises ("" when none).
  template <typename Fn>
  static std::string ErrorOf(Fn fn) {
    try {
      fn();
    } catch (const EKarbexError& e) {
      return e.what();
    }
    return "";
  }
  std::uint16_t DirEntry(std::uint32_t slot) const { return U16At(ReadAt(FData, 2 * slot, 2), 0); }
  // The blocks of the chain under slot, read from the raw bytes.
  std::vector<std::uint16_t> Chain(std::uint32_t slot) const {
    std::vector<std::uint16_t> blocks;
    for (std::uint16_t b = DirEntry(slot); b != 0 && blocks.size() < 100;) {
      blocks.push_back(b);
      b = U16At(ReadAt(FData, 0xC000 + b * 4096ull + 4094, 2), 0);
    }
    return blocks;
  }

  fs::path FDir;
  std::string FData;
};

TEST_F(KarbexFSTest, NewFileBytes) {
  TKarbexFS fs(FData, kBase);
  TBytes expected(65536, 0);
  expected[0xA000] = 0x80;
  const TBytes tail = {'K', 'A', 'R', 'B', 'E', 'X', 0x81, 0x96, 0x98, 0x00, 0x01, 0x00};
  std::copy(tail.begin(), tail.end(), expected.begin() + 0xC000);
  EXPECT_EQ(ReadAll(FData), expected);
  EXPECT_EQ(std::uint32_t{fs.Header().BaseNumber}, kBase);  // a copy: the packed field is unaligned
  EXPECT_EQ(fs.Header().ExtentCount, 1);
}

TEST_F(KarbexFSTest, ChainLayoutForSizeEdges) {
  struct Case {
    std::size_t size;
    std::size_t blocks;
    std::uint64_t fileSize;
  } cases[] = {
      {0, 1, 65536},
      {1, 1, 65536},
      {4093, 1, 65536},
      {4094, 2, 65536},
      {4095, 2, 65536},
      {8188, 3, 65536},
      {12282, 4, 81920},  // block 4 needs a second extent
      {7 * 4094 + 5, 8, 98304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(FData);
    const TBytes content = Pattern(c.size, static_cast<unsigned>(c.size));
    TKarbexFS store(FData, kBase);
    store.StoreFile(kBase + 5, Source(content));

    const TBytes file = ReadAll(FData);
    ASSERT_EQ(file.size(), c.fileSize);
    EXPECT_EQ(U16At(file, 0xC00A), (c.fileSize - 49152) / 16384);
    EXPECT_EQ(store.Header().ExtentCount, (c.fileSize - 49152) / 16384);
    EXPECT_EQ(U16At(file, 2 * 5), 1);  // the first document gets block 1
    for (std::size_t k = 0; k < c.blocks; ++k) {
      const std::size_t at = 0xC000 + (k + 1) * 4096;
      const std::size_t from = k * 4094;
      const std::size_t n = from < c.size ? std::min<std::size_t>(4094, c.size - from) : 0;
      EXPECT_TRUE(std::equal(content.begin() + from, content.begin() + from + n, file.begin() + at)) << k;
      EXPECT_TRUE(std::all_of(file.begin() + at + n, file.begin() + at + 4094, [](auto b) { return b == 0; })) << k;
      EXPECT_EQ(U16At(file, at + 4094), k + 1 < c.blocks ? k + 2 : 0) << k;
    }
    // Bits of blocks 0 .. blocks set, MSB first; nothing else.
    for (std::uint32_t b = 0; b < 64; ++b) {
      const bool set = (file[0xA000 + b / 8] & (0x80 >> (b % 8))) != 0;
      EXPECT_EQ(set, b <= c.blocks) << "block " << b;
    }
  }
}

TEST_F(KarbexFSTest, BitOrderAndLowestFreeBlockFirst) {
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase, Source(Pattern(8 * 4094 + 1)));  // blocks 1-9
  EXPECT_EQ(ReadAt(FData, 0xA000, 3), (TBytes{0xFF, 0xC0, 0x00}));
  store.StoreFile(kBase + 1, Source(Pattern(10)));  // block 10
  store.RemoveFile(kBase);
  EXPECT_EQ(ReadAt(FData, 0xA000, 3), (TBytes{0x80, 0x20, 0x00}));
  // Freed blocks keep their bytes and the file does not shrink.
  EXPECT_EQ(fs::file_size(FData), 49152u + 3 * 16384);
  EXPECT_EQ(ReadAt(FData, 0xC000 + 4096, 4), Pattern(4));
  // A 2-block document takes the lowest free blocks, 1 and 2.
  store.StoreFile(kBase + 2, Source(Pattern(5000, 3)));
  EXPECT_EQ(Chain(2), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(ReadAt(FData, 0xA000, 2), (TBytes{0xE0, 0x20}));
}

TEST_F(KarbexFSTest, ReplacingWritesTheNewCopyBesideTheOldThenFreesTheOld) {
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase + 7, Source(Pattern(9000, 1)));  // blocks 1-3
  store.StoreFile(kBase + 8, Source(Pattern(100, 2)));   // block 4
  // The new copy never goes into the old copy's blocks: 5-7, and 1-3 are free after it.
  store.StoreFile(kBase + 7, Source(Pattern(9000, 5)));
  EXPECT_EQ(Chain(7), (std::vector<std::uint16_t>{5, 6, 7}));
  EXPECT_EQ(ReadAt(FData, 0xC000 + 5 * 4096, 4094), Pattern(4094, 5));
  EXPECT_EQ(ReadAt(FData, 0xA000, 1), (TBytes{0x8F}));  // blocks 0, 4-7 in use
  // The old copy's bytes stay in its freed blocks.
  EXPECT_EQ(ReadAt(FData, 0xC000 + 4096, 4094), Pattern(4094, 1));
  store.StoreFile(kBase + 7, Source(Pattern(13000, 6)));  // 4 blocks: the freed 1-3, then 8
  EXPECT_EQ(Chain(7), (std::vector<std::uint16_t>{1, 2, 3, 8}));
  EXPECT_EQ(Chain(8), (std::vector<std::uint16_t>{4}));
  EXPECT_EQ(ReadAt(FData, 0xA000, 2), (TBytes{0xF8, 0x80}));  // 0-4 and 8
}

TEST_F(KarbexFSTest, SlotRangeAndItsTwoMessages) {
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase + 20478, Source(Pattern(10)));
  EXPECT_EQ(DirEntry(20478), 1);
  const TBytes before = ReadAll(FData);
  for (std::uint32_t number : {kBase + 20479, kBase - 1, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(ErrorOf([&] { store.StoreFile(number, (FDir / "missing").string()); }), "Range Overflow !");
    EXPECT_EQ(ErrorOf([&] { store.RemoveFile(number); }), "File Not Found in this Karbex Data File !");
  }
  EXPECT_EQ(ReadAll(FData), before);
  EXPECT_EQ(DirEntry(20479), 0);
  // Removing from an empty slot writes nothing and raises nothing.
  EXPECT_EQ(ErrorOf([&] { store.RemoveFile(kBase + 3); }), "");
  EXPECT_EQ(ReadAll(FData), before);
}

TEST_F(KarbexFSTest, ExistingFileKeepsItsBaseNumber) {
  { TKarbexFS created(FData, kBase); }
  TKarbexFS opened(FData, 20000001);
  EXPECT_EQ(std::uint32_t{opened.Header().BaseNumber}, kBase);
  opened.StoreFile(kBase + 2, Source(Pattern(10)));
  EXPECT_EQ(DirEntry(2), 1);
  EXPECT_EQ(ErrorOf([&] { opened.StoreFile(20000001, Source(Pattern(10))); }), "Range Overflow !");
}

TEST_F(KarbexFSTest, InvalidFileTypeLeavesTheFileUntouched) {
  { TKarbexFS created(FData, kBase); }
  const TBytes good = ReadAll(FData);
  const TBytes variants[] = {
      {'k', 'A', 'R', 'B', 'E', 'X'},
      {'K', 'A', 'R', 'B', 'E', 'x'},
      {'X', 'A', 'R', 'B', 'E', 'X'},
      {'K', 'A', 'R', 'B', 'E', 0},
  };
  for (const auto& magic : variants) {
    WriteAll(FData, good);
    Patch(FData, 0xC000, magic);
    const TBytes before = ReadAll(FData);
    EXPECT_EQ(ErrorOf([&] { TKarbexFS fs(FData, kBase); }), "Invalid Karbex File Type !");
    EXPECT_EQ(ReadAll(FData), before);
  }
  // Cut inside the header: the magic is there in part, so this is somebody's file.
  WriteAll(FData, TBytes(good.begin(), good.begin() + 0xC00B));
  EXPECT_EQ(ErrorOf([&] { TKarbexFS fs(FData, kBase); }), "Invalid Karbex File Type !");
  EXPECT_EQ(fs::file_size(FData), 0xC00Bu);
}

TEST_F(KarbexFSTest, EmptyOrNeverFinishedDataFileIsMadeNewByTheNextStore) {
  { TKarbexFS created(FData, kBase); }
  const TBytes fresh = ReadAll(FData);
  // Empty (a crash right after the create), or zero bytes only up to somewhere before
  // the header (the one write of a creation cut short): nothing is stored there.
  for (std::size_t length : {0u, 100u, 0xC000u, 65536u}) {
    SCOPED_TRACE(length);
    WriteAll(FData, TBytes(length, 0));
    TKarbexFS store(FData, kBase + 5);        // a base of its own: only a file made new takes it
    EXPECT_EQ(fs::file_size(FData), length);  // nothing written before a change
    store.StoreFile(kBase + 7, Source(Pattern(10)));
    // The new-file bytes with the base asked for, and then the document.
    const TBytes after = ReadAll(FData);
    ASSERT_EQ(after.size(), 65536u);
    const TBytes base = ReadAt(FData, 0xC006, 4);
    EXPECT_EQ(base[0] | base[1] << 8 | base[2] << 16 | std::uint32_t{base[3]} << 24, kBase + 5);
    EXPECT_EQ(DirEntry(2), 1);
    EXPECT_TRUE(std::equal(after.begin() + 0xA001, after.begin() + 0xC000, fresh.begin() + 0xA001));
  }
}

TEST_F(KarbexFSTest, OpenAndCreateFailures) {
  // A directory in the data file's place is no file: creating over it fails.
  fs::create_directories(FData);
  EXPECT_EQ(ErrorOf([&] { TKarbexFS fs(FData, kBase); }), "Cannot create file " + FData);
  fs::remove(FData);
  const std::string nowhere = (FDir / "no" / "NORM_1.DAT").string();
  EXPECT_EQ(ErrorOf([&] { TKarbexFS fs(nowhere, kBase); }), "Cannot create file " + nowhere);

  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase, Source(Pattern(5000)));
  const TBytes stored = ReadAll(FData);
  const std::string missing = (FDir / "missing.htm").string();
  // The source is opened before the stored copy is touched: a source that cannot be
  // opened (missing, a directory, a FIFO) leaves the stored copy as it was.
  fs::create_directories(FDir / "10000001.htm");
#ifdef _WIN32
  const std::string fifo = "NUL";  // a device: Windows has no FIFO in a folder
#else
  const std::string fifo = (FDir / "fifo.htm").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  for (const std::string& bad : {missing, (FDir / "10000001.htm").string(), fifo}) {
    EXPECT_EQ(ErrorOf([&] { store.StoreFile(kBase, bad); }), "Cannot open file " + bad);
    EXPECT_EQ(ReadAll(FData), stored);
  }
  fs::remove(FData);
  EXPECT_EQ(ErrorOf([&] { store.RemoveFile(kBase); }), "Cannot open file " + FData);
  EXPECT_EQ(ErrorOf([&] { store.StoreFile(kBase, Source(Pattern(1))); }), "Cannot open file " + FData);
}

// Every failure says its kind beside its text, and one the system reported keeps the
// system's own words apart from the message; callers decide on the kind.
TEST_F(KarbexFSTest, EachFailureSaysItsKindAndTheSystemsReason) {
  using container::TErrorKind;
  struct TSeen {
    std::string What;
    TErrorKind Kind{};
    std::string Reason;
  };
  auto seen = [](auto fn) {
    try {
      fn();
    } catch (const EKarbexError& e) {
      return TSeen{e.what(), e.Kind(), e.Reason()};
    }
    ADD_FAILURE() << "no EKarbexError";
    return TSeen{};
  };
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase, Source(Pattern(5000)));
  const std::string missing = (FDir / "missing.htm").string();
  const std::string big = (FDir / "big.htm").string();
  WriteAll(big, {});
  fs::resize_file(big, std::uint64_t{1} << 31);  // sparse
  fs::create_directories(FDir / "dir.DAT");
  const std::string notData = Source(Pattern(70000), "other.DAT");

  struct Case {
    const char* what;
    std::function<void()> fn;
    TErrorKind kind;
    bool systemReason;
  } cases[] = {
      {"number past the range", [&] { store.StoreFile(kBase + 20479, Source(Pattern(1))); }, TErrorKind::OutOfRange,
       false},
      {"remove past the range", [&] { store.RemoveFile(kBase - 1); }, TErrorKind::NotFound, false},
      {"source missing", [&] { store.StoreFile(kBase, missing); }, TErrorKind::CannotOpen, true},
      {"source too large", [&] { store.StoreFile(kBase, big); }, TErrorKind::TooLarge, false},
      {"a folder in the data file's place", [&] { TKarbexFS fs((FDir / "dir.DAT").string(), kBase); },
       TErrorKind::CannotCreate, true},
      {"no data file", [&] { TKarbexFS fs(notData, kBase); }, TErrorKind::InvalidType, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TSeen error = seen(c.fn);
    EXPECT_EQ(error.Kind, c.kind) << error.What;
    EXPECT_EQ(!error.Reason.empty(), c.systemReason) << error.Reason;
  }

  // A read the system refuses: the message as before, the system's words apart.
  platform::faults::AddRule(
      {.Calls = platform::faults::TCall::Pread, .Nth = 1, .FromThenOn = true, .Error = EIO, .Path = FData});
  const TSeen io = seen([&] { container::TKarbexReader reader(FData); });
  platform::faults::Reset();
  EXPECT_EQ(io.Kind, TErrorKind::Io);
  EXPECT_FALSE(io.Reason.empty());
#ifndef _WIN32
  EXPECT_EQ(io.Reason, std::strerror(EIO));
#endif
  EXPECT_EQ(io.What, "Cannot read file " + FData + ": read: " + io.Reason);
}

// A file at 16383 extents, every block 0 .. 65531 in use, built sparse.
void MakeFullFile(const std::string& path) {
  { TKarbexFS created(path, kBase); }
  fs::resize_file(path, 268468224);
  TBytes bitmap(8192, 0xFF);
  bitmap[8191] = 0xF0;  // blocks 65532-65535 are never taken
  Patch(path, 0xA000, bitmap);
  Patch(path, 0xC00A, Le16(16383));
}

TEST_F(KarbexFSTest, NoMoreExtentsLeavesTheFileAsItWas) {
  MakeFullFile(FData);
  TKarbexFS store(FData, kBase);
  const TBytes bitmap = ReadAt(FData, 0xA000, 8192);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(ErrorOf([&] { store.StoreFile(kBase + 1, Source(Pattern(10))); }), "Cann't Get More Extent !");
    EXPECT_EQ(fs::file_size(FData), 268468224u);
    EXPECT_EQ(ReadAt(FData, 0xA000, 8192), bitmap);
    EXPECT_EQ(U16At(ReadAt(FData, 0xC00A, 2), 0), 16383);
    EXPECT_EQ(DirEntry(1), 0);
  }
  // Two free blocks: a 3-block document takes both, then fails; both are given back.
  Patch(FData, 0xA000 + 102 / 8, {0xFC});  // blocks 102 and 103 free
  const TBytes withFree = ReadAt(FData, 0xA000, 8192);
  EXPECT_EQ(ErrorOf([&] { store.StoreFile(kBase + 1, Source(Pattern(9000))); }), "Cann't Get More Extent !");
  EXPECT_EQ(ReadAt(FData, 0xA000, 8192), withFree);
  EXPECT_EQ(DirEntry(1), 0);
  // A store that fits still succeeds.
  store.StoreFile(kBase + 1, Source(Pattern(5000)));
  EXPECT_EQ(Chain(1), (std::vector<std::uint16_t>{102, 103}));
  EXPECT_EQ(fs::file_size(FData), 268468224u);
}

TEST_F(KarbexFSTest, BitmapThatCannotBeTrustedIsRefusedBeforeAnyWrite) {
  {
    TKarbexFS store(FData, kBase);
    store.StoreFile(kBase + 4, Source(Pattern(5000)));
  }
  // Every bit set (bits past the block area), or block 0's bit clear: a store would take
  // blocks that are not there or the header's own.
  struct Case {
    TBytes bitmap;
    const char* finding;
  } cases[] = {{TBytes(8192, 0xFF), "blocks past the block area marked in use: 4-65535"},
               {TBytes{0x60}, "block 0 (the header's) is marked free"}};
  for (const auto& c : cases) {
    Patch(FData, 0xA000, c.bitmap);
    const TBytes before = ReadAll(FData);
    TKarbexFS store(FData, kBase);
    const std::string error = ErrorOf([&] { store.StoreFile(kBase + 9, Source(Pattern(10))); });
    EXPECT_EQ(error.rfind("Damaged data file " + FData + " (", 0), 0u) << error;
    EXPECT_NE(error.find(c.finding), std::string::npos) << error;
    EXPECT_EQ(ReadAll(FData), before);
  }
}

TEST_F(KarbexFSTest, SourceOfTwoGibibytesIsRefusedBeforeAnyBlockIsTaken) {
  TKarbexFS store(FData, kBase);
  const std::string big = (FDir / "big.htm").string();
  WriteAll(big, {});
  fs::resize_file(big, std::uint64_t{1} << 31);  // sparse
  const TBytes before = ReadAll(FData);
  const std::string error = ErrorOf([&] { store.StoreFile(kBase, big); });
  EXPECT_NE(error.find(big), std::string::npos) << error;
  EXPECT_NE(error.find("2 GiB"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(FData), before);
}

TEST_F(KarbexFSTest, DataFileShorterThanItsHeaderIsRefused) {
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase, Source(Pattern(12282)));  // two extents
  fs::resize_file(FData, 65536 + 100);
  const TBytes before = ReadAll(FData);
  const std::string error = ErrorOf([&] { store.StoreFile(kBase + 1, Source(Pattern(10))); });
  EXPECT_EQ(error.rfind("Damaged data file " + FData + " (length: the file is 65636 bytes; 2 extents make 81920)", 0),
            0u)
      << error;
  EXPECT_EQ(ReadAll(FData), before);
}

TEST_F(KarbexFSTest, HeaderThatUnderstatesTheBlocksInUseIsRefused) {
  {
    TKarbexFS store(FData, kBase);
    store.StoreFile(kBase, Source(Pattern(30000)));  // blocks 1-8, three extents
  }
  Patch(FData, 0xC00A, Le16(1));  // the header understates the area
  const TBytes before = ReadAll(FData);
  TKarbexFS store(FData, kBase);
  // A growth would hand out blocks 4-8, which hold document kBase.
  const std::string error = ErrorOf([&] { store.StoreFile(kBase + 1, Source(Pattern(10, 2))); });
  EXPECT_EQ(error.rfind("Damaged data file " + FData, 0), 0u) << error;
  EXPECT_EQ(ReadAll(FData), before);
}

TEST_F(KarbexFSTest, GrowthAppendsToAFileLongerThanItsHeaderSays) {
  {
    TKarbexFS store(FData, kBase);
    store.StoreFile(kBase, Source(Pattern(8000)));  // blocks 1-2
  }
  // A growth cut short before its header write: the length is there, the count is not.
  fs::resize_file(FData, 65536 + 16384);
  const TBytes before = ReadAll(FData);
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase + 1, Source(Pattern(9000, 2)));  // blocks 3-5: one extent is added
  const TBytes after = ReadAll(FData);
  // The extent is appended at the real end; nothing is cut.
  ASSERT_EQ(after.size(), before.size() + 16384);
  EXPECT_TRUE(std::all_of(after.begin() + before.size(), after.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(Chain(0), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(Chain(1), (std::vector<std::uint16_t>{3, 4, 5}));
  // With the whole file checked first, the surplus is cut before anything else.
  fs::resize_file(FData, after.size() + 1000);
  TKarbexFS checked(FData, kBase, container::TSessionOptions{.FullCheck = true, .Heal = true});
  checked.StoreFile(kBase + 2, Source(Pattern(10, 3)));
  EXPECT_EQ(fs::file_size(FData), 65536u + 16384u);
  ASSERT_EQ(checked.Healed().size(), 1u);
  EXPECT_NE(checked.Healed()[0].find("the length its header gives"), std::string::npos);
}

// A store whose chain needs two more extents on a disk that has no room to grow the
// file: the store reports the failed write and leaves the file as it was.
TEST_F(KarbexFSTest, FailedWriteIsReportedAndUndone) {
  const std::string source = Source(Pattern(30000));  // 8 blocks: needs two more extents
  // A data file holding blocks 1 and 2; what must stand after the failure.
  const auto storeFirst = [&] {
    fs::remove(FData);
    TKarbexFS store(FData, kBase);
    store.StoreFile(kBase, Source(Pattern(8000)));
    return ReadAll(FData);
  };
  const auto expectUndone = [&](const TBytes& before, const std::string& error) {
    EXPECT_EQ(error.rfind("Cannot write file " + FData, 0), 0u) << error;
    const TBytes after = ReadAll(FData);
    // Directory, bitmap, header, length and the stored blocks as before (no part of an
    // extent remains); the free block 3 may hold bytes of the failed chain.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0xC000 + 3 * 4096, after.begin()));
    EXPECT_EQ(Chain(0), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(DirEntry(1), 0);
  };
  {
    SCOPED_TRACE("the disk refuses through the fault seam");
    const TBytes before = storeFirst();
    TKarbexFS store(FData, kBase);
    // Full: the chain's write and the undo's lengthening fail; writes within the file's
    // length, as the undo's others are, still go.
    const int chain =
        platform::faults::AddRule({.Calls = platform::faults::kAnyWrite, .Nth = 1, .Error = ENOSPC, .Path = FData});
    const int growth = platform::faults::AddRule(
        {.Calls = platform::faults::TCall::Ftruncate, .Nth = 1, .Error = ENOSPC, .Path = FData});
    const std::string error = ErrorOf([&] { store.StoreFile(kBase + 1, source); });
    const std::string chainAt = platform::faults::FirstFired(chain);
    const std::uint64_t grown = platform::faults::Fired(growth);
    platform::faults::Reset();
    EXPECT_NE(chainAt, "") << "the chain's write was not failed";
    EXPECT_EQ(grown, 1u) << "the undo did not try to lengthen the file";
    expectUndone(before, error);
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("the process's file size limit refuses");
    const TBytes before = storeFirst();
    // In a child whose file size limit stops the growth, as a full disk would.
    const std::string error = RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{65536 + 8192, 65536 + 8192};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      TKarbexFS child(FData, kBase);
      return ErrorOf([&] { child.StoreFile(kBase + 1, source); });
    });
    expectUndone(before, error);
  }
#endif
}

TEST_F(KarbexFSTest, SharingWithOtherProcesses) {
  using platform::TAccess;
  using platform::TShare;
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase + 1, Source(Pattern(5000), "old.htm"));
  const std::string source = Source(Pattern(100));
  {
    // The source held open elsewhere, even for reading only: the store fails, the data
    // file is closed again, and the next document is stored normally.
    TChildHolder holder(source, TAccess::Read, TShare::ReadWrite);
    ASSERT_EQ(holder.OpenResult(), platform::kErrNone);
    EXPECT_EQ(ErrorOf([&] { store.StoreFile(kBase + 2, source); }), "Cannot open file " + source);
    store.StoreFile(kBase + 3, Source(Pattern(10), "other.htm"));
    EXPECT_EQ(DirEntry(3), 3);
  }
  {
    // Another process writes the data file: RemoveFile (and so StoreFile) cannot open
    // it. Told not to wait, they fail at once.
    TChildHolder writer(FData, TAccess::ReadWrite, TShare::ReadWrite);
    ASSERT_EQ(writer.OpenResult(), platform::kErrNone);
    const TBytes before = ReadAll(FData);
    store.SetSessionOptions({.Wait = std::chrono::milliseconds(0)});
    EXPECT_EQ(ErrorOf([&] { store.RemoveFile(kBase + 1); }), "Cannot open file " + FData);
    EXPECT_EQ(ErrorOf([&] { store.StoreFile(kBase + 2, source); }), "Cannot open file " + FData);
    EXPECT_EQ(ReadAll(FData), before);
    // Opening the header for reading admits that writer.
    EXPECT_EQ(ErrorOf([&] { TKarbexFS reader(FData, kBase); }), "");
    // By default a store waits for the other writer instead of failing.
    store.SetSessionOptions({});
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      writer.Release();
    });
    EXPECT_EQ(ErrorOf([&] { store.StoreFile(kBase + 4, Source(Pattern(10), "waited.htm")); }), "");
    release.join();
    EXPECT_NE(DirEntry(4), 0);
  }
  {
    // A reader that admits writers does not stop a store or a removal.
    TChildHolder reader(FData, TAccess::Read, TShare::ReadWrite);
    ASSERT_EQ(reader.OpenResult(), platform::kErrNone);
    store.StoreFile(kBase + 2, source);
    store.RemoveFile(kBase + 1);
    EXPECT_EQ(DirEntry(1), 0);
  }
  {
    // An exclusive holder keeps even the header read out.
    TChildHolder exclusive(FData, TAccess::Read, TShare::None);
    ASSERT_EQ(exclusive.OpenResult(), platform::kErrNone);
    EXPECT_EQ(ErrorOf([&] { TKarbexFS opened(FData, kBase, {.Wait = std::chrono::milliseconds(0)}); }),
              "Cannot open file " + FData);
  }
}

TEST_F(KarbexFSTest, DamagedChainsFreeNothingAndClearOnlyTheirSlot) {
  struct Case {
    const char* name;
    std::uint16_t patchedBlock;  // its next field is overwritten
    std::uint16_t next;
    std::uint64_t truncateTo;  // 0: keep the length
  } cases[] = {
      {"loop", 3, 1, 0},
      {"past the area", 2, 999, 0},
      {"into another document", 3, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(FData);
    // (A chain cut off by the file's end comes with a file shorter than its header,
    // which is refused before any removal.)
    {
      TKarbexFS store(FData, kBase);
      store.StoreFile(kBase + 1, Source(Pattern(3 * 4094 - 1)));  // blocks 1-3
      store.StoreFile(kBase + 2, Source(Pattern(2 * 4094 - 1)));  // blocks 4-5
    }
    if (c.patchedBlock) Patch(FData, 0xC000 + c.patchedBlock * 4096ull + 4094, Le16(c.next));
    if (c.truncateTo) fs::resize_file(FData, c.truncateTo);
    const TBytes bitmap = ReadAt(FData, 0xA000, 8192);
    TKarbexFS store(FData, kBase);
    const std::string error = ErrorOf([&] { store.RemoveFile(kBase + 1); });
    EXPECT_NE(error.find(FData), std::string::npos) << error;
    EXPECT_EQ(DirEntry(1), 0);
    EXPECT_EQ(ReadAt(FData, 0xA000, 8192), bitmap);
    EXPECT_EQ(DirEntry(2), 4);  // the other document is untouched
  }
}

TEST_F(KarbexFSTest, DocumentLeadingIntoADamagedOneIsNotFreedEither) {
  TKarbexFS store(FData, kBase);
  store.StoreFile(kBase + 1, Source(Pattern(2 * 4094 - 1)));  // blocks 1-2
  store.StoreFile(kBase + 2, Source(Pattern(2 * 4094 - 1)));  // blocks 3-4
  // Slot 2's chain runs on into slot 1's: removing slot 1 must not free 1-2.
  Patch(FData, 0xC000 + 4 * 4096 + 4094, Le16(1));
  const TBytes bitmap = ReadAt(FData, 0xA000, 8192);
  EXPECT_NE(ErrorOf([&] { store.StoreFile(kBase + 1, Source(Pattern(10))); }), "");
  EXPECT_EQ(ReadAt(FData, 0xA000, 8192), bitmap);
  EXPECT_EQ(DirEntry(1), 0);
  // The slot was cleared, so the next store goes through, into fresh blocks.
  store.StoreFile(kBase + 1, Source(Pattern(10)));
  EXPECT_EQ(Chain(1), (std::vector<std::uint16_t>{5}));
}

}  // namespace
