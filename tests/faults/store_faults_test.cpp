// An I/O error at every write and sync position of a store (with replacement) and of a
// removal: the data file stays sound (or shows only the accepted leak), the other
// documents keep their bytes, the one being changed is old, new or absent but never
// torn, and the failure surfaces as the store's error.
#include <gtest/gtest.h>

#include <string>

#include "container/uKarbexFS.h"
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
      EXPECT_TRUE(b == "<none>" || b == FOldB || b == FNewB) << "document " << kBase + 1 << " is " << b.substr(0, 80);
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

}  // namespace
