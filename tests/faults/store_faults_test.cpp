// An I/O error at every write and sync position of a store (with replacement) and of a
// removal: the data file stays sound (or shows only the accepted leak), the other
// documents keep their bytes, the one being changed is old, new or absent but never
// torn, and the failure surfaces as the store's error.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "container/write_session.h"
#include "fault_site.h"
#include "platform/fault_injection.h"
#include "site_fixture.h"

namespace {

namespace faults = platform::faults;
using faultsite::kFaultModes;
using faultsite::Stored;
using faultsite::UnacceptedProblems;

constexpr std::uint32_t kBase = 10000001;

class StoreFaults : public ::testing::Test {
protected:
  void TearDown() override { faults::Reset(); }

  // A data file holding three documents; the one in the middle is to be replaced by a
  // longer one that needs blocks past the block area (the file grows).
  void MakeDataFile() {
    testsite::fs::remove(FData);
    testsite::WriteFile(FSite.Path() / "src" / "a", FA);
    testsite::WriteFile(FSite.Path() / "src" / "b", FOldB);
    testsite::WriteFile(FSite.Path() / "src" / "c", FC);
    testsite::WriteFile(FSite.Path() / "src" / "newb", FNewB);
    container::TKarbexFS data(FData, kBase);
    data.StoreFile(kBase, Src("a"));
    data.StoreFile(kBase + 1, Src("b"));
    data.StoreFile(kBase + 2, Src("c"));
  }
  std::string Src(const std::string& name) const { return (FSite.Path() / "src" / name).string(); }

  void ExpectOthersIntact() const {
    EXPECT_EQ(Stored(FData, kBase), FA);
    EXPECT_EQ(Stored(FData, kBase + 2), FC);
    EXPECT_EQ(UnacceptedProblems(FData), std::vector<std::string>{});
  }

  testsite::TTempDir FSite;
  const std::string FData = FSite.Root() + "NORM_1.DAT";
  const std::string FA = faultsite::DocBytes(1, 3000);
  const std::string FOldB = faultsite::DocBytes(2, 5000);
  const std::string FNewB = faultsite::DocBytes(3, 13000);
  const std::string FC = faultsite::DocBytes(4, 9000);
};

TEST_F(StoreFaults, AnErrorAtEveryWritePositionOfAReplacingStore) {
  for (const auto& mode : kFaultModes) {
    std::uint64_t position = 1;
    for (;; ++position) {
      SCOPED_TRACE(std::string(mode.Name) + " at write position " + std::to_string(position));
      MakeDataFile();
      const int rule = faults::AddRule({.Calls = faultsite::kWriteAndSync,
                                        .Nth = position,
                                        .FromThenOn = mode.FromThenOn,
                                        .Error = mode.Error,
                                        .Path = FData});
      std::string error;
      try {
        container::TKarbexFS data(FData, kBase);
        data.StoreFile(kBase + 1, Src("newb"));
      } catch (const container::EKarbexError& e) {
        error = e.what();
      }
      const bool fired = faults::Fired(rule) > 0;
      const std::string at = faults::FirstFired(rule);
      faults::Reset();
      if (!fired) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(Stored(FData, kBase + 1), FNewB);
        ExpectOthersIntact();
        break;
      }
      SCOPED_TRACE("failed: " + at);
      EXPECT_NE(error.find(FData), std::string::npos) << "the store's error names the data file: " << error;
      const std::string b = Stored(FData, kBase + 1);
      // A replacement is copy-on-write: a failure leaves the old copy or the new one.
      EXPECT_TRUE(b == FOldB || b == FNewB) << "document " << kBase + 1 << " is " << b.substr(0, 80);
      ExpectOthersIntact();
      EXPECT_EQ(faultsite::RepairAndCheck(FSite.Root()), std::vector<std::string>{}) << "after the repair";

      // The disk works again: the same store succeeds on what the failure left.
      container::TKarbexFS data(FData, kBase);
      data.StoreFile(kBase + 1, Src("newb"));
      EXPECT_EQ(Stored(FData, kBase + 1), FNewB);
      ExpectOthersIntact();
    }
    EXPECT_GT(position, 1u) << "no write of the store was failed";
  }
}

TEST_F(StoreFaults, AnErrorAtEveryWritePositionOfARemoval) {
  for (const auto& mode : kFaultModes) {
    std::uint64_t position = 1;
    for (;; ++position) {
      SCOPED_TRACE(std::string(mode.Name) + " at write position " + std::to_string(position));
      MakeDataFile();
      const int rule = faults::AddRule({.Calls = faultsite::kWriteAndSync,
                                        .Nth = position,
                                        .FromThenOn = mode.FromThenOn,
                                        .Error = mode.Error,
                                        .Path = FData});
      std::string error;
      try {
        container::TKarbexFS data(FData, kBase);
        data.RemoveFile(kBase + 1);
      } catch (const container::EKarbexError& e) {
        error = e.what();
      }
      const bool fired = faults::Fired(rule) > 0;
      const std::string at = faults::FirstFired(rule);
      faults::Reset();
      if (!fired) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(Stored(FData, kBase + 1), "<none>");
        ExpectOthersIntact();
        break;
      }
      SCOPED_TRACE("failed: " + at);
      EXPECT_NE(error.find(FData), std::string::npos) << "the removal's error names the data file: " << error;
      const std::string b = Stored(FData, kBase + 1);
      EXPECT_TRUE(b == "<none>" || b == FOldB) << "document " << kBase + 1 << " is " << b.substr(0, 80);
      ExpectOthersIntact();
      EXPECT_EQ(faultsite::RepairAndCheck(FSite.Root()), std::vector<std::string>{}) << "after the repair";

      container::TKarbexFS data(FData, kBase);
      data.RemoveFile(kBase + 1);
      EXPECT_EQ(Stored(FData, kBase + 1), "<none>");
      ExpectOthersIntact();
    }
    EXPECT_GT(position, 1u) << "no write of the removal was failed";
  }
}

// A power cut at every call that changes the disk, during a replacing store and during
// a removal: after the reboot the document reads its old bytes or its new ones (a
// removal: old or none), never none for a replacement and never a mix; the other
// documents keep theirs. A change that returned is on the disk whole.
TEST_F(StoreFaults, APowerCutAtEveryMutatingCallOfAReplacementAndARemoval) {
#ifdef _WIN32
  GTEST_SKIP() << "the power-cut model needs a forked child: not on Windows";
#endif
  struct TCase {
    const char* Name;
    bool Remove;
  };
  for (const TCase& change : {TCase{"replacement", false}, TCase{"removal", true}}) {
    for (const auto names : {faults::TNames::Lose, faults::TNames::Keep}) {
      std::uint64_t position = 1;
      for (;; ++position) {
        SCOPED_TRACE(std::string(change.Name) + ": power cut at mutating call " + std::to_string(position) +
                     (names == faults::TNames::Lose ? ", unsynced names lost" : ", unsynced names kept"));
        MakeDataFile();
        const auto lines = faultsite::RunInChildAndCut([&](const faultsite::TReport& report) {
          faults::StartPowerCutModel(FSite.Root(), names);
          faults::AddRule(
              {.Calls = faults::kMutating, .Nth = position, .Path = FSite.Root(), .Action = faults::TAction::PowerCut});
          container::TKarbexFS data(FData, kBase);
          if (change.Remove) {
            data.RemoveFile(kBase + 1);
          } else {
            data.StoreFile(kBase + 1, Src("newb"));
          }
          report("finished:");
        });
        const bool finished = std::find(lines.begin(), lines.end(), "finished:") != lines.end();
        const std::string b = Stored(FData, kBase + 1);
        const std::string changed = change.Remove ? "<none>" : FNewB;
        if (finished) {
          EXPECT_EQ(b.substr(0, 80), changed.substr(0, 80)) << "a change that returned is durable";
        } else {
          EXPECT_TRUE(b == FOldB || b == changed) << "document " << kBase + 1 << " is " << b.substr(0, 80);
        }
        ExpectOthersIntact();
        if (finished) break;
      }
      EXPECT_GT(position, 3u) << "the change made too few calls to be cut";
    }
  }
}

}  // namespace

namespace {

// A replacement costs what it changes: once the session knows the owner of each block
// (from its full check, or from one scan at its first replacement), checking the old
// chain reads that chain, never the other documents' blocks.
TEST(ReplacementCost, ReadsFollowTheChainNotTheFile) {
  testsite::TTempDir site;
  const std::string data = site.Root() + "NORM_1.DAT";
  constexpr std::uint32_t kDocs = 2000;
  {
    container::TWriteSession session(data, kBase, container::TSessionOptions{});
    session.DeferPublish(true);
    for (std::uint32_t i = 0; i < kDocs; ++i) {
      const std::string bytes = faultsite::DocBytes(i, 100 + i % 5000);
      session.Store(kBase + i, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "doc");
    }
    session.Checkpoint();
  }
  const std::string bytes = faultsite::DocBytes(9999, 6000);  // two blocks
  auto replace = [&](container::TWriteSession& session, std::uint32_t number) {
    const int rule = faults::AddRule({.Calls = faults::kAnyRead, .Nth = 0, .Path = data});
    session.Store(number, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "doc");
    const std::uint64_t reads = faults::Matches(rule);
    faults::Reset();
    return reads;
  };
  {
    // Checked whole at open: every replacement reads only its old chain.
    container::TWriteSession session(data, kBase, {.FullCheck = true});
    for (std::uint32_t number : {kBase + 5, kBase + 1000, kBase + 1999}) {
      EXPECT_LE(replace(session, number), 8u) << number;
    }
  }
  {
    // Not checked at open: the first replacement scans every chain once, the next ones not.
    container::TWriteSession session(data, kBase, container::TSessionOptions{});
    EXPECT_GE(replace(session, kBase + 7), kDocs) << "the first replacement learns the owners";
    for (std::uint32_t number : {kBase + 8, kBase + 1500}) {
      EXPECT_LE(replace(session, number), 8u) << number;
    }
  }
  container::TKarbexReader reader(data);
  EXPECT_EQ(reader.Check(), std::vector<std::string>{});
}

}  // namespace
