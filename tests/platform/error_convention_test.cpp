// One error convention on either system: the same failure gives the same number of
// platform/error.h, whichever backend reports it and however (a result or an exception).
#include "platform/error.h"
#include "platform/file.h"
#include "platform/launch.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "platform/system_info.h"
#include "tests/support/spawn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

namespace fs = std::filesystem;

namespace {

// The tests below catch failures as TPlatformError and read Code() there, so each layer's own
// error type has to derive from it; a type that did not would slip past those handlers.
static_assert(std::is_base_of_v<platform::TPlatformError, platform::TIoError>);
static_assert(std::is_base_of_v<platform::TPlatformError, platform::TSocketError>);
static_assert(std::is_base_of_v<platform::TPlatformError, platform::TBindError>);

// Gives each test a folder of its own, named after the process id and the test, so that test
// processes running side by side do not share files.
class ErrorConvention : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("errors-" + std::to_string(testsupport::ProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would make the "missing" files below
    // exist.
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }
  std::string In(const std::string& name) const { return (FDir / name).string(); }
  fs::path FDir;
};

TEST_F(ErrorConvention, FilesAndLaunchesGiveTheNumberOfTheirFailure) {
  platform::TFile file;
  EXPECT_EQ(platform::TFile::Open(In("missing.dat"), platform::TAccess::Read, platform::TShare::ReadWrite,
                                  platform::TDisposition::OpenExisting, file),
            platform::kErrFileNotFound);
  // Here the folder itself is missing, which must give another number than a missing file in a
  // folder that exists.
  EXPECT_EQ(platform::TFile::Open(In("nowhere") + platform::kPathDelimiter + "x.dat", platform::TAccess::Read,
                                  platform::TShare::ReadWrite, platform::TDisposition::OpenExisting, file),
            platform::kErrPathNotFound);
  std::ofstream(In("made.dat")) << "x";
  // CreateNew refuses a file that is already there, hence the write just before.
  EXPECT_EQ(platform::TFile::Open(In("made.dat"), platform::TAccess::ReadWrite, platform::TShare::ReadWrite,
                                  platform::TDisposition::CreateNew, file),
            platform::kErrFileExists);

  platform::TProcessHandle process = platform::kNoProcess;
  EXPECT_EQ(platform::LaunchWithHandle(In("missing.exe"), "", "", process), platform::kErrFileNotFound);
  // The same name without a folder is rejected as a parameter, not reported as a file that was not
  // found.
  EXPECT_EQ(platform::LaunchWithHandle("missing.exe", "", "", process), platform::kErrInvalidParameter);
  EXPECT_EQ(platform::LaunchDetached(In("missing.exe"), "", ""), platform::kErrFileNotFound);
  // The registry's names are the same numbers.
  EXPECT_EQ(platform::kRegFileNotFound, platform::kErrFileNotFound);
  EXPECT_EQ(platform::kRegNoMoreItems, platform::kErrNoMoreItems);
}

TEST_F(ErrorConvention, SocketFailuresCarryTheNumberAndTheSystemsWords) {
  // Port 0 lets the system pick a free port. The listener stays open through the second Listen,
  // since that is what makes the address taken.
  platform::TListener listener = platform::TListener::Listen("127.0.0.1", 0, 4);
  const int port = listener.Port();
  try {
    platform::TListener::Listen("127.0.0.1", port, 4);
    // Without this line a Listen that succeeded would pass unnoticed, as the checks sit in the
    // handler.
    ADD_FAILURE() << "a second listener took port " << port;
  } catch (const platform::TPlatformError& e) {
    const auto* bind = dynamic_cast<const platform::TBindError*>(&e);
    ASSERT_NE(bind, nullptr) << e.what();
    EXPECT_TRUE(bind->AddressInUse());
  }
  // Once closed, nothing listens on the port, so the connection attempt below is refused.
  listener.Close();
  try {
    platform::Connect("127.0.0.1", port, 10000);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const platform::TPlatformError& e) {
    EXPECT_EQ(e.Code(), platform::kErrConnectionRefused);
    // The message is the context followed by the system's words, put together by ErrorText as for
    // other failures.
    EXPECT_EQ(std::string(e.what()), platform::ErrorText("Cannot connect to 127.0.0.1:" + std::to_string(port),
                                                         platform::kErrConnectionRefused));
  }
  EXPECT_EQ(platform::SystemErrorMessage(platform::kErrNone), "");
  EXPECT_NE(platform::SystemErrorMessage(platform::kErrFileNotFound), "");
  // With no error there is nothing to append, so the context comes back unchanged.
  EXPECT_EQ(platform::ErrorText("open", platform::kErrNone), "open");
}

}  // namespace
