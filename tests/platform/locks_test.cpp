// Create-new, the content lock and the folder lock: between handles of one process and
// between processes, including a holder that dies.
#include "platform/file.h"
#include "platform/folder_lock.h"
#include "tests/support/spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using platform::TAccess;
using platform::TDisposition;
using platform::TFile;
using platform::TShare;

namespace {

class LocksTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("lockstest-" + std::to_string(testsupport::ProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FPath = (FDir / "data.bin").string();
  }
  void TearDown() override { fs::remove_all(FDir); }

  fs::path FDir;
  std::string FPath;
};

// A holder process (tests/support/holder_main.cpp) that runs one of its commands
// ("content-lock", "folder-lock") and then waits for Release, or dies at once, holding,
// when dieHolding. Held() is true when the command's result was expected.
class THolderChild {
public:
  THolderChild(const std::string& command, const std::string& path, int expected = platform::kErrNone,
               bool dieHolding = false)
      : FChild(dieHolding ? std::vector<std::string>{KARBEX_TEST_HOLDER, command, path, "--die"}
                          : std::vector<std::string>{KARBEX_TEST_HOLDER, command, path}) {
    std::string line;
    FHeld = FChild.ReadLine(line) && std::stoi(line) == expected;
    if (dieHolding) Release();
  }
  bool Held() const { return FHeld; }
  void Release() {
    FChild.CloseInput();
    FChild.Wait();
  }

private:
  testsupport::TSpawned FChild;
  bool FHeld = false;
};

TEST_F(LocksTest, CreateNewNeverTouchesAFileThatExists) {
  TFile first;
  ASSERT_EQ(TFile::Open(FPath, TAccess::ReadWrite, TShare::None, TDisposition::CreateNew, first), platform::kErrNone);
  first.WriteAt(0, "filled", 6);
  first.Close();
  // Whatever the sharing asked for, an existing file is neither opened nor emptied.
  for (TShare share : {TShare::None, TShare::Read, TShare::ReadWrite}) {
    TFile second;
    EXPECT_EQ(TFile::Open(FPath, TAccess::ReadWrite, share, TDisposition::CreateNew, second), platform::kErrFileExists);
    EXPECT_FALSE(second.IsOpen());
  }
  std::ifstream in(FPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "filled");
  TFile missingFolder;
  EXPECT_EQ(TFile::Open((FDir / "no" / "x").string(), TAccess::ReadWrite, TShare::None, TDisposition::CreateNew,
                        missingFolder),
            platform::kErrPathNotFound);
}

TEST_F(LocksTest, ContentLockMakesOthersWaitAcrossProcessesAndDiesWithItsHolder) {
  std::ofstream(FPath) << "x";
  // The child never unlocks: its lock ends with its exit.
  THolderChild child("content-lock", FPath);
  ASSERT_TRUE(child.Held());
  TFile reader;
  ASSERT_EQ(TFile::Open(FPath, TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, reader),
            platform::kErrNone);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    EXPECT_EQ(reader.LockContent(false), platform::kErrNone);
    granted = true;
  });
  // Not granted while the writer holds it (a late grant would only make this pass
  // wrongly, never fail wrongly).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(granted.load());
  child.Release();
  waiter.join();
  EXPECT_TRUE(granted.load());
}

TEST_F(LocksTest, SharedContentLocksAdmitEachOtherAndExcludeAWriter) {
  std::ofstream(FPath) << "x";
  TFile a, b, w;
  ASSERT_EQ(TFile::Open(FPath, TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, a), platform::kErrNone);
  ASSERT_EQ(TFile::Open(FPath, TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, b), platform::kErrNone);
  ASSERT_EQ(TFile::Open(FPath, TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, w),
            platform::kErrNone);
  ASSERT_EQ(a.LockContent(false), platform::kErrNone);
  ASSERT_EQ(b.LockContent(false), platform::kErrNone);  // would hang if shared locks excluded each other
  std::atomic<bool> granted{false};
  std::thread writer([&] {
    EXPECT_EQ(w.LockContent(true), platform::kErrNone);
    granted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(granted.load());
  a.UnlockContent();
  b.Close();  // closing the handle releases its lock too
  writer.join();
  EXPECT_TRUE(granted.load());
}

TEST_F(LocksTest, FolderLockExcludesOtherHoldersInAndAcrossProcesses) {
  const std::string dir = FDir.string() + "/";
  platform::TFolderLock mine;
  ASSERT_EQ(mine.TryLock(dir), platform::kErrNone);
  platform::TFolderLock again;
  EXPECT_EQ(again.TryLock(dir), platform::kErrSharingViolation);
  EXPECT_FALSE(again.Held());
  {
    THolderChild child("folder-lock", dir, platform::kErrSharingViolation);
    EXPECT_TRUE(child.Held());
  }
  mine.Unlock();
  // A holder that dies without unlocking frees the folder.
  THolderChild dead("folder-lock", dir, platform::kErrNone, true);
  ASSERT_TRUE(dead.Held());
  EXPECT_EQ(again.TryLock(dir), platform::kErrNone);
  // The folder holds no file of ours.
  EXPECT_TRUE(fs::is_empty(FDir));
  platform::TFolderLock missing;
  EXPECT_EQ(missing.TryLock(FDir.string() + "/nope/"), platform::kErrPathNotFound);
}

}  // namespace
