// A view of a file that another program shrinks without our lock: under a guard the lost
// page reads as zeros and says so; without one the fault still ends the process.
#include "platform/file_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "tests/support/portable.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 256 * 1024;  // many pages of any page size in use
constexpr std::size_t kKept = 4096;        // what the shrink leaves

class FileViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    FPath = (fs::temp_directory_path() / ("fileview-" + std::to_string(testsupport::ProcessId()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    std::ofstream(FPath, std::ios::binary) << std::string(kSize, 'v');
  }
  void TearDown() override { fs::remove(FPath); }

  platform::TFile Open(platform::TAccess access) {
    platform::TFile file;
    EXPECT_EQ(
        platform::TFile::Open(FPath, access, platform::TShare::ReadWrite, platform::TDisposition::OpenExisting, file),
        platform::kErrNone);
    return file;
  }

  std::string FPath;
};

TEST_F(FileViewTest, AFaultOfAShrunkFileIsAFlagUnderAGuardAndTheEndWithout) {
  platform::TFile file = Open(platform::TAccess::Read);
  platform::TFileView view;
  if (!view.Map(file, kSize)) GTEST_SKIP() << "this system maps no views";
  ASSERT_EQ(view.Data()[kSize - 1], 'v');

  platform::TFile writer = Open(platform::TAccess::ReadWrite);
  writer.Truncate(kKept);

  {
    platform::TViewFaultGuard guard(view);
    EXPECT_EQ(std::string(view.Data(), 8), std::string(8, 'v'));
    EXPECT_FALSE(guard.Faulted()) << "a byte still in the file";
  }
  {
    platform::TViewFaultGuard guard(view);
    const std::string lost(view.Data() + kSize / 2, 16);
    EXPECT_TRUE(guard.Faulted());
    EXPECT_EQ(lost, std::string(16, '\0'));
  }
  // The next guard starts clear; the page patched before now reads without a fault.
  {
    platform::TViewFaultGuard guard(view);
    EXPECT_EQ(view.Data()[kSize / 2], '\0');
    EXPECT_FALSE(guard.Faulted());
  }
  // Unguarded, a fault in another lost page ends the process as before.
  EXPECT_EXIT(
      {
        const volatile char* at = view.Data() + kSize - 1;
        const char c = *at;
        std::exit(c == 'v' ? 3 : 0);
      },
      [](int status) { return !testing::ExitedWithCode(0)(status) && !testing::ExitedWithCode(3)(status); }, "");
}

}  // namespace
