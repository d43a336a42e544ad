// Batches of a write session: the stores of a batch reach readers all at once at Publish,
// and what the file holds before Publish (what a crash would leave) is sound: every
// document published earlier is whole, none of the batch is reachable, at worst blocks
// leak.
#include "container/write_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "container/reader.h"
#include "platform/file.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using container::TKarbexReader;
using container::TSessionOptions;
using container::TWriteSession;
using namespace testfiles;

constexpr std::uint32_t kBase = 10000001;

TBytes DocBytes(std::uint32_t seed, std::size_t size) {
  TBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('A' + (seed * 31 + i * 7) % 26);
  return bytes;
}

// The document under number as the reader gives it; nullopt for an empty slot.
std::optional<TBytes> Stored(const std::string& path, std::uint32_t number) {
  TKarbexReader reader(path);
  TBytes bytes;
  if (!reader.ReadDocument(number, false,
                           [&](const char* data, std::size_t size) { bytes.insert(bytes.end(), data, data + size); })) {
    return std::nullopt;
  }
  return bytes;
}

class DeferredPublish : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = ScratchDir();
    FData = (FDir / "NORM_1.DAT").string();
  }
  void TearDown() override { fs::remove_all(FDir); }
  void Store(TWriteSession& session, std::uint32_t number, const TBytes& bytes) {
    session.Store(number, bytes.data(), bytes.size(), "doc" + std::to_string(number));
  }
  // A copy of the file as it is now: what a crash at this moment would leave.
  std::string Snapshot(const std::string& name) {
    const std::string copy = (FDir / name).string();
    WriteAll(copy, ReadAll(FData));
    return copy;
  }
  fs::path FDir;
  std::string FData;
};

// Stores of every size class, replacements of published documents and of documents of
// the same batch, and growth across extents; after each Publish the file is exactly the
// model, and a copy taken before it is the model as of the previous Publish.
TEST_F(DeferredPublish, BatchesPublishAllAtOnceAndLeaveASoundFileBefore) {
  struct TStep {
    std::uint32_t Number;
    std::size_t Size;
    bool PublishAfter;
  };
  const std::vector<TStep> steps = {
      {kBase + 0, 100, false},   {kBase + 1, 4094, false},     {kBase + 2, 40000, false}, {kBase + 1, 9000, true},
      {kBase + 0, 30000, false}, {kBase + 7, 1, false},        {kBase + 9, 70000, false}, {kBase + 0, 50, true},
      {kBase + 2, 0, false},     {kBase + 20000, 8189, false}, {kBase + 9, 12000, true},
  };
  std::map<std::uint32_t, TBytes> published;
  std::map<std::uint32_t, TBytes> batch;
  TWriteSession session(FData, kBase, TSessionOptions{});
  session.DeferPublish(true);
  int seed = 0;
  int snapshots = 0;
  for (const auto& step : steps) {
    batch[step.Number] = DocBytes(++seed, step.Size);
    Store(session, step.Number, batch[step.Number]);
    if (!step.PublishAfter) continue;
    SCOPED_TRACE("publish after document " + std::to_string(step.Number));
    const std::string before = Snapshot("before" + std::to_string(++snapshots) + ".DAT");
    EXPECT_TRUE(session.HasUnpublished());
    session.Publish();
    EXPECT_FALSE(session.HasUnpublished());
    // Before: the previous state, every batch document unreachable unless published before,
    // and then with its published bytes (a replacement is copy-on-write).
    {
      TKarbexReader reader(before);
      EXPECT_FALSE(reader.Examine().Dangerous()) << reader.Examine().FirstDanger();
      for (const auto& [number, bytes] : batch) {
        const auto got = Stored(before, number);
        if (published.count(number)) {
          EXPECT_EQ(got, published[number]) << number << ": the old copy stays until the publish";
        } else {
          EXPECT_FALSE(got) << number << " reachable before its publish";
        }
      }
      for (const auto& [number, bytes] : published) {
        if (!batch.count(number)) {
          EXPECT_EQ(Stored(before, number), bytes) << number;
        }
      }
    }
    for (auto& [number, bytes] : batch) published[number] = bytes;
    batch.clear();
    {
      // The replaced copies' blocks stay in use until a sync has made the switch durable.
      TKarbexReader reader(FData);
      const auto ex = reader.Examine();
      EXPECT_FALSE(ex.Dangerous()) << ex.FirstDanger();
      for (const auto& [number, bytes] : published) EXPECT_EQ(Stored(FData, number), bytes) << number;
    }
    session.Checkpoint();
    TKarbexReader reader(FData);
    EXPECT_EQ(reader.Check(), std::vector<std::string>{});
    for (const auto& [number, bytes] : published) EXPECT_EQ(Stored(FData, number), bytes) << number;
  }
}

// Readers are not held up by a batch's chains, which go into blocks no entry reaches:
// until its entries are switched they read the old copies, afterwards the whole batch.
// The switch waits for a reader in the middle of its read.
TEST_F(DeferredPublish, ReadersSeeTheBatchWholeOrNotAtAll) {
  TWriteSession session(FData, kBase, TSessionOptions{});
  Store(session, kBase, DocBytes(1, 5000));  // published at once: not deferred yet
  session.DeferPublish(true);
  Store(session, kBase + 1, DocBytes(2, 20000));
  Store(session, kBase, DocBytes(3, 300));
  auto expectOld = [&] {
    EXPECT_EQ(Stored(FData, kBase), DocBytes(1, 5000));
    EXPECT_EQ(Stored(FData, kBase + 1), std::nullopt);
  };
  expectOld();
  session.Stage();  // growth and bitmap written; the entries wait for a sync
  expectOld();
  std::optional<TKarbexReader> reader(std::in_place, FData);
  std::atomic<bool> published{false};
  std::thread writer([&] {
    session.PublishStaged();
    published = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(published.load()) << "the entries were switched under a reader";
  std::string old;
  EXPECT_TRUE(reader->ReadDocument(kBase, false, [&](const char* d, std::size_t n) { old.append(d, n); }));
  EXPECT_EQ(TBytes(old.begin(), old.end()), DocBytes(1, 5000));
  reader.reset();
  writer.join();
  EXPECT_EQ(Stored(FData, kBase), DocBytes(3, 300));
  EXPECT_EQ(Stored(FData, kBase + 1), DocBytes(2, 20000));
}

TEST_F(DeferredPublish, AFailedStoreInABatchCostsOnlyItself) {
  TWriteSession session(FData, kBase, TSessionOptions{});
  session.DeferPublish(true);
  Store(session, kBase + 3, DocBytes(1, 9000));
  // A source that ends before its size: its blocks and the extents it added go again.
  const TBytes shortSource = DocBytes(2, 100);
  const container::TKarbexHeader header = session.Header();
  EXPECT_THROW(
      {
        platform::TFile source;
        const std::string path = (FDir / "short.htm").string();
        WriteAll(path, shortSource);
        ASSERT_EQ(platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                                        platform::TDisposition::OpenExisting, source),
                  platform::kErrNone);
        fs::resize_file(path, 0);  // shrinks under the open handle: a short read
        session.Store(kBase + 4, source, path);
      },
      container::EKarbexError);
  EXPECT_EQ(session.Header().ExtentCount, header.ExtentCount);
  Store(session, kBase + 5, DocBytes(3, 4000));
  session.Publish();
  EXPECT_EQ(Stored(FData, kBase + 3), DocBytes(1, 9000));
  EXPECT_EQ(Stored(FData, kBase + 4), std::nullopt);
  EXPECT_EQ(Stored(FData, kBase + 5), DocBytes(3, 4000));
  TKarbexReader reader(FData);
  EXPECT_EQ(reader.Check(), std::vector<std::string>{});
}

}  // namespace
