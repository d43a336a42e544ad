// TDocumentReader: the server's reader gives exactly the bytes TKarbexReader gives (the
// oracle), in one read per run of consecutive blocks, follows a data file made or put in
// place after it opened the old one, and refuses a damaged chain without handing out
// any of it.
#include "container/document_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using container::EKarbexError;
using container::TDocumentReader;
using container::TKarbexFS;
using container::TKarbexReader;
using namespace testfiles;

constexpr std::uint32_t kBase = 10000001;

class DocumentReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = ScratchDir();
    FData = (FDir / "NORM_1.DAT").string();
  }
  void TearDown() override { fs::remove_all(FDir); }

  void Store(const std::string& data, std::uint32_t slot, const TBytes& bytes) {
    const auto source = (FDir / "src.htm").string();
    WriteAll(source, bytes);
    TKarbexFS(data, kBase).StoreFile(kBase + slot, source);
  }
  static std::string Oracle(const std::string& data, std::uint32_t number) {
    std::string out;
    TKarbexReader reader(data);
    reader.ReadDocument(number, false, [&](const char* p, std::size_t n) { out.append(p, n); });
    return out;
  }
  static std::string Text(const TBytes& bytes) { return {bytes.begin(), bytes.end()}; }
  std::string Read(TDocumentReader& reader, std::uint32_t number) {
    std::string out = "prefix:";
    platform::TFileStamp stamp;
    EXPECT_EQ(reader.ReadDocument(number, out, stamp), TDocumentReader::TOutcome::Read);
    EXPECT_EQ(out.rfind("prefix:", 0), 0u) << "what out held stays in front";
    return out.substr(7);
  }

  fs::path FDir;
  std::string FData;
};

TEST_F(DocumentReaderTest, GivesTheStoredBytesOfEveryShapeOfChain) {
  // Sizes around the block's 4094 data bytes, a document that ends in zero bytes (cut, as
  // `karbex cat` cuts them), and chains broken into pieces by replacements between.
  struct TCase {
    std::uint32_t Slot;
    TBytes Bytes;
  };
  TBytes zeros = Pattern(5000, 7);
  zeros.resize(6000, 0);
  std::vector<TCase> cases{{0, Pattern(1, 1)},        {1, Pattern(4094, 2)},   {2, Pattern(4095, 3)},
                           {3, Pattern(3 * 4094, 4)}, {4, Pattern(200000, 5)}, {5, zeros}};
  for (const auto& c : cases) Store(FData, c.Slot, c.Bytes);
  // Fragment: grow slot 1 and slot 3 again, so their new chains take freed and new blocks.
  Store(FData, 1, Pattern(9000, 8));
  cases[1].Bytes = Pattern(9000, 8);
  Store(FData, 3, Pattern(30000, 9));
  cases[3].Bytes = Pattern(30000, 9);
  Store(FData, 6, Pattern(50000, 10));
  cases.push_back({6, Pattern(50000, 10)});

  TDocumentReader reader(FData);
  for (const auto& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.Slot));
    const std::string got = Read(reader, kBase + c.Slot);
    EXPECT_EQ(got, Oracle(FData, kBase + c.Slot));
    TBytes expected = c.Bytes;
    while (!expected.empty() && expected.back() == 0) expected.pop_back();
    EXPECT_EQ(got, Text(expected));
  }
  std::string out;
  platform::TFileStamp stamp;
  EXPECT_EQ(reader.ReadDocument(kBase + 100, out, stamp), TDocumentReader::TOutcome::Empty);
  EXPECT_TRUE(out.empty());
  EXPECT_THROW(reader.ReadDocument(kBase + 20479, out, stamp), EKarbexError) << "past the file's slots";
  EXPECT_EQ(reader.Opens(), 1u) << "the file stays open across reads";
}

TEST_F(DocumentReaderTest, ReadsARunOfConsecutiveBlocksInOneRead) {
  Store(FData, 0, Pattern(40 * 4094 - 3, 1));
  Store(FData, 1, Pattern(100, 2));
  TDocumentReader reader(FData);
  Read(reader, kBase + 1);
  const auto before = reader.BlockReads();
  EXPECT_EQ(Read(reader, kBase), Text(Pattern(40 * 4094 - 3, 1)));
  EXPECT_EQ(reader.BlockReads() - before, 1u);
}

TEST_F(DocumentReaderTest, AStaleLayoutCostsReadsNeverBytes) {
  // The reader loads which blocks start chains once and keeps it for a while; stores
  // right after change the blocks under it.
  Store(FData, 0, Pattern(3 * 4094, 1));
  Store(FData, 1, Pattern(2 * 4094, 2));
  TDocumentReader reader(FData);
  EXPECT_EQ(Read(reader, kBase), Text(Pattern(3 * 4094, 1)));
  TKarbexFS(FData, kBase).RemoveFile(kBase);
  Store(FData, 2, Pattern(7 * 4094 + 5, 3));
  Store(FData, 0, Pattern(20, 4));
  for (std::uint32_t slot : {0u, 1u, 2u}) EXPECT_EQ(Read(reader, kBase + slot), Oracle(FData, kBase + slot));
  EXPECT_EQ(Read(reader, kBase + 2), Text(Pattern(7 * 4094 + 5, 3)));
}

TEST_F(DocumentReaderTest, NoFileUntilOneIsMadeThenTheNewOneInItsPlace) {
  TDocumentReader reader(FData);
  std::string out;
  platform::TFileStamp stamp;
  EXPECT_EQ(reader.ReadDocument(kBase, out, stamp), TDocumentReader::TOutcome::NoFile);
  Store(FData, 0, Pattern(10, 1));
  EXPECT_EQ(Read(reader, kBase), Text(Pattern(10, 1)));
#ifndef _WIN32
  // Another data file renamed into the path while the old one is open (Windows lets no
  // one replace a file held open).
  const auto other = (FDir / "other.DAT").string();
  Store(other, 0, Pattern(77, 2));
  fs::rename(other, FData);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader looks at the path this often
  EXPECT_EQ(Read(reader, kBase), Text(Pattern(77, 2)));
  EXPECT_EQ(reader.Opens(), 2u);
#endif
}

TEST_F(DocumentReaderTest, ADamagedChainGivesAnErrorAndNotOneByte) {
  Store(FData, 0, Pattern(3 * 4094, 1));  // blocks 1-3
  struct TCase {
    const char* Name;
    std::uint64_t At;
    TBytes Bytes;
  };
  const std::vector<TCase> damages{
      {"loop", 0xC000 + 3 * 4096 + 4094, Le16(1)},
      {"past the area", 0xC000 + 2 * 4096 + 4094, Le16(999)},
      {"into the header", 0xC000 + 1 * 4096 + 4094, Le16(0)},
  };
  const TBytes clean = ReadAll(FData);
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.Name);
    WriteAll(FData, clean);
    Patch(FData, damage.At, damage.Bytes);
    TDocumentReader reader(FData);
    std::string out = "kept";
    platform::TFileStamp stamp;
    if (std::string(damage.Name) == "into the header") {
      // A next field of 0 ends the chain early: a shorter document, not damage.
      EXPECT_EQ(reader.ReadDocument(kBase, out, stamp), TDocumentReader::TOutcome::Read);
      EXPECT_EQ(out, "kept" + Text(Pattern(4094, 1)));
      continue;
    }
    EXPECT_THROW(reader.ReadDocument(kBase, out, stamp), EKarbexError);
    EXPECT_EQ(out, "kept");
  }
}

TEST_F(DocumentReaderTest, WaitsForAStoreHoldingTheContentLockAndHoldsNothingAfter) {
  Store(FData, 0, Pattern(100, 1));
  TDocumentReader reader(FData);
  EXPECT_EQ(Read(reader, kBase), Text(Pattern(100, 1)));
  // A writer takes the lock exclusive: granted at once, as the reader holds it no longer.
  platform::TFile writer;
  ASSERT_EQ(platform::TFile::Open(FData, platform::TAccess::ReadWrite, platform::TShare::Read,
                                  platform::TDisposition::OpenExisting, writer),
            platform::kErrNone);
  ASSERT_EQ(writer.LockContent(true), platform::kErrNone);
  std::atomic<bool> done{false};
  std::thread later([&] {
    std::string out;
    platform::TFileStamp stamp;
    reader.ReadDocument(kBase, out, stamp);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the read waits for the writer's lock";
  writer.UnlockContent();
  later.join();
  EXPECT_TRUE(done.load());
}

// Shrinks the data file through a handle of its own, the way a writer does it: under the
// content lock taken exclusive.
void ShrinkAsAWriter(const std::string& path, std::uint64_t length) {
  platform::TFile writer;
  ASSERT_EQ(platform::TFile::Open(path, platform::TAccess::ReadWrite, platform::TShare::ReadWrite,
                                  platform::TDisposition::OpenExisting, writer),
            platform::kErrNone);
  ASSERT_EQ(writer.LockContent(true), platform::kErrNone);
  writer.Truncate(length);
  writer.UnlockContent();
}

TEST_F(DocumentReaderTest, AFileShrunkUnderItsViewGivesAnErrorOrTheRightBytes) {
  // Slot 0 in block 1, slot 1 in blocks 2-41 up to the file's end. Where the system maps
  // files, the reader's view still shows the whole file after another handle shrank it:
  // a copy of a mapped byte past the new end would end the process.
  Store(FData, 0, Pattern(100, 1));
  Store(FData, 1, Pattern(40 * 4094, 2));
  const TBytes clean = ReadAll(FData);
  struct TCase {
    const char* Name;
    std::uint64_t Length;
    bool FirstRead;  // slot 0 still read whole; slot 1 is cut in every case
  };
  const std::vector<TCase> cases{
      {"inside slot 1's chain", container::BlockOffset(20) + 100, true},
      {"to the first extent", container::kNewFileSize, true},
      {"inside the directory", 3, false},
      {"emptied", 0, false},
  };
  TDocumentReader reader(FData);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(FData, clean);
    EXPECT_EQ(Read(reader, kBase), Text(Pattern(100, 1)));
    EXPECT_EQ(Read(reader, kBase + 1), Text(Pattern(40 * 4094, 2)));
#ifndef _WIN32
    EXPECT_EQ(reader.MappedLength(), clean.size()) << "both read through a view of the whole file";
#endif
    ShrinkAsAWriter(FData, c.Length);
    std::string out = "kept";
    platform::TFileStamp stamp;
    if (c.FirstRead) {
      EXPECT_EQ(Read(reader, kBase), Text(Pattern(100, 1)));
    } else {
      EXPECT_THROW(reader.ReadDocument(kBase, out, stamp), EKarbexError);
    }
    EXPECT_THROW(reader.ReadDocument(kBase + 1, out, stamp), EKarbexError);
    EXPECT_EQ(out, "kept");
  }
  EXPECT_EQ(reader.Opens(), 1u) << "the same file all along";
}

TEST_F(DocumentReaderTest, AFileGrownOrRewrittenBetweenReadsIsReadAsItIsNow) {
  Store(FData, 0, Pattern(100, 1));
  TDocumentReader reader(FData);
  EXPECT_EQ(Read(reader, kBase), Text(Pattern(100, 1)));
  const auto small = fs::file_size(FData);
  // Grown by many extents: a chain into them is read at once, past the view as mapped.
  Store(FData, 1, Pattern(300000, 2));
  EXPECT_EQ(Read(reader, kBase + 1), Text(Pattern(300000, 2)));
  // Rewritten in place: the new chain's bytes, not what the view showed before.
  Store(FData, 0, Pattern(9000, 3));
  EXPECT_EQ(Read(reader, kBase), Text(Pattern(9000, 3)));
  TKarbexFS(FData, kBase).RemoveFile(kBase + 1);
  Store(FData, 2, Pattern(5000, 4));
  EXPECT_EQ(Read(reader, kBase + 2), Text(Pattern(5000, 4)));
  EXPECT_EQ(reader.Opens(), 1u);
  EXPECT_GT(fs::file_size(FData), small);
#ifndef _WIN32
  EXPECT_EQ(reader.MappedLength(), fs::file_size(FData)) << "mapped again, whole, once the file grew";
#else
  EXPECT_EQ(reader.MappedLength(), 0u) << "Windows maps nothing";
#endif
}

}  // namespace
