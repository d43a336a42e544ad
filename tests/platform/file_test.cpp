/*
 * Checks the file layer against real files in a temporary folder, expecting the same sharing rules
 * and error numbers on Windows and elsewhere. Opening and deleting report problems as returned
 * codes, while reads and writes on an open handle throw TIoError. Most sharing tests hold one
 * handle, try a second open that conflicts or agrees with it, then release the first and try
 * again. Child processes repeat some of these checks, because the rules must also hold between
 * processes. Handles are closed when they leave scope, so the order and nesting of the locals
 * decide what is held at each step.
 */
#include "platform/file.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using platform::TAccess;
using platform::TDisposition;
using platform::TFile;
using platform::TShare;

namespace {

// Each test starts with a folder of its own containing data.bin, whose 8 bytes "original" are what
// later content checks rely on.
class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("filetest-" + std::to_string(testsupport::ProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FPath = (FDir / "data.bin").string();
    WriteText(FPath, "original");
  }
  // This remove_all throws on failure, so files must be deletable by now. Handles local to the
  // test body are already closed when TearDown runs.
  void TearDown() override { fs::remove_all(FDir); }

  static void WriteText(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so it holds no handle that could
    // disturb a later sharing check.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Shorthand for opens that must find the file: it does not create or empty anything, so a failed
  // attempt leaves the content alone.
  static int OpenExisting(const std::string& path, TAccess access, TShare share, TFile& out) {
    return TFile::Open(path, access, share, TDisposition::OpenExisting, out);
  }

  fs::path FDir;
  std::string FPath;
};

using testfiles::TChildHolder;

// Covers all 36 combinations of two accesses and three sharing modes on each side.
TEST_F(FileTest, SharingBetweenTwoHandlesFollowsThePlatformTable) {
  constexpr auto R = TAccess::Read;
  constexpr auto W = TAccess::ReadWrite;
  constexpr auto N = TShare::None;
  constexpr auto RW = TShare::ReadWrite;
  const auto Rs = TShare::Read;
  // The test is mutual. In {W, Rs, R, RW} the first admits reading and the second admits the
  // first's writing, so it opens; in {W, Rs, R, Rs} the second denies the writing already under
  // way, so it is refused.
  struct Case {
    TAccess firstAccess;
    TShare firstShare;
    TAccess secondAccess;
    TShare secondShare;
    bool secondOpens;
  };
  // The second open succeeds only when each handle's sharing admits the other's access.
  const Case cases[] = {
      {R, N, R, N, false},   {R, N, R, Rs, false},  {R, N, R, RW, false}, {R, N, W, N, false},   {R, N, W, Rs, false},
      {R, N, W, RW, false},  {R, Rs, R, N, false},  {R, Rs, R, Rs, true}, {R, Rs, R, RW, true},  {R, Rs, W, N, false},
      {R, Rs, W, Rs, false}, {R, Rs, W, RW, false}, {R, RW, R, N, false}, {R, RW, R, Rs, true},  {R, RW, R, RW, true},
      {R, RW, W, N, false},  {R, RW, W, Rs, true},  {R, RW, W, RW, true}, {W, N, R, N, false},   {W, N, R, Rs, false},
      {W, N, R, RW, false},  {W, N, W, N, false},   {W, N, W, Rs, false}, {W, N, W, RW, false},  {W, Rs, R, N, false},
      {W, Rs, R, Rs, false}, {W, Rs, R, RW, true},  {W, Rs, W, N, false}, {W, Rs, W, Rs, false}, {W, Rs, W, RW, false},
      {W, RW, R, N, false},  {W, RW, R, Rs, false}, {W, RW, R, RW, true}, {W, RW, W, N, false},  {W, RW, W, Rs, false},
      {W, RW, W, RW, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    TFile first;
    TFile second;
    ASSERT_EQ(OpenExisting(FPath, c.firstAccess, c.firstShare, first), platform::kErrNone) << row;
    // Runs while the first handle alone is held, before the second open could add rights of its
    // own.
    if (c.secondAccess == R) {
      // A read-and-close is checked as a reading open is.
      char bytes[16] = {};
      // Starts at a wrong value, so the empty text expected below shows that a refused read sets
      // the count to 0.
      std::size_t got = 99;
      EXPECT_EQ(TFile::ReadOnce(FPath, c.secondShare, 2, bytes, sizeof bytes, got),
                c.secondOpens ? platform::kErrNone : platform::kErrSharingViolation)
          << "row " << row;
      // Reading from offset 2 of the 8 bytes gives the last 6, fewer than the 16 asked for.
      EXPECT_EQ(std::string(bytes, got), c.secondOpens ? "iginal" : "") << "row " << row;
    }
    int err = OpenExisting(FPath, c.secondAccess, c.secondShare, second);
    EXPECT_EQ(err, c.secondOpens ? platform::kErrNone : platform::kErrSharingViolation) << "row " << row;
    // A refused open must leave the handle closed, not half set up.
    EXPECT_EQ(second.IsOpen(), c.secondOpens) << "row " << row;
    ++row;
  }
  // Rights vanish with the handle (a read-and-close keeps none): once both are closed,
  // an exclusive open succeeds.
  TFile exclusive;
  EXPECT_EQ(OpenExisting(FPath, W, N, exclusive), platform::kErrNone);
}

// Passing the check against one handle is not enough; the reader and the writer are each compared
// with the newcomer.
TEST_F(FileTest, ThirdHandleIsCheckedAgainstEveryOpenHandle) {
  TFile reader;
  TFile writer;
  TFile third;
  ASSERT_EQ(OpenExisting(FPath, TAccess::Read, TShare::ReadWrite, reader), platform::kErrNone);
  ASSERT_EQ(OpenExisting(FPath, TAccess::ReadWrite, TShare::ReadWrite, writer), platform::kErrNone);
  // Admitted by the reader, refused because of the writer's write access.
  EXPECT_EQ(OpenExisting(FPath, TAccess::ReadWrite, TShare::Read, third), platform::kErrSharingViolation);
  // With the writer gone the same request succeeds, which shows that its write access was the sole
  // obstacle.
  writer.Close();
  EXPECT_EQ(OpenExisting(FPath, TAccess::ReadWrite, TShare::Read, third), platform::kErrNone);
}

// ShareMore changes the sharing of a handle that stays open, so there is no moment in which
// another open could slip in between a close and a reopen.
TEST_F(FileTest, ShareMoreWidensWithoutAGapAndNeverNarrows) {
  TFile remover;
  ASSERT_EQ(OpenExisting(FPath, TAccess::ReadWrite, TShare::Read, remover), platform::kErrNone);
  TFile writer;
  // The writer itself shares everything; it is refused because the first handle admits reading
  // only.
  EXPECT_EQ(OpenExisting(FPath, TAccess::ReadWrite, TShare::ReadWrite, writer), platform::kErrSharingViolation);
  ASSERT_EQ(remover.ShareMore(TShare::ReadWrite), platform::kErrNone);
  EXPECT_EQ(OpenExisting(FPath, TAccess::ReadWrite, TShare::ReadWrite, writer), platform::kErrNone);
  // Still a writer itself: a handle that denies writing cannot join.
  TFile denier;
  EXPECT_EQ(OpenExisting(FPath, TAccess::Read, TShare::Read, denier), platform::kErrSharingViolation);
  writer.Close();
  // Asking for less sharing is an error and must change nothing. The child below proves it: its
  // open for writing succeeds only if the handle still shares writing.
  EXPECT_NE(remover.ShareMore(TShare::None), platform::kErrNone);
  // Across processes too.
  TChildHolder child(FPath, TAccess::ReadWrite, TShare::ReadWrite);
  EXPECT_EQ(child.OpenResult(), platform::kErrNone);
}

// The same rules are checked in both directions: first the child holds the file and this process
// asks, then the roles are swapped.
TEST_F(FileTest, SharingHoldsBetweenProcesses) {
  {
    TChildHolder child(FPath, TAccess::Read, TShare::None);
    ASSERT_EQ(child.OpenResult(), platform::kErrNone);
    TFile file;
    // This open shares everything, so the refusal can come only from the child's TShare::None.
    EXPECT_EQ(OpenExisting(FPath, TAccess::Read, TShare::ReadWrite, file), platform::kErrSharingViolation);
    child.Release();  // the child exits without closing its handle
    EXPECT_EQ(OpenExisting(FPath, TAccess::Read, TShare::ReadWrite, file), platform::kErrNone);
  }
  {
    // This process writes; a child asking for a handle that denies writing is refused,
    // one that admits it gets in.
    TFile writer;
    ASSERT_EQ(OpenExisting(FPath, TAccess::ReadWrite, TShare::ReadWrite, writer), platform::kErrNone);
    // The writer shares both ways, so this child is refused for its own TShare::Read, which denies
    // the writing already going on.
    TChildHolder refused(FPath, TAccess::ReadWrite, TShare::Read);
    EXPECT_EQ(refused.OpenResult(), platform::kErrSharingViolation);
    TChildHolder admitted(FPath, TAccess::Read, TShare::ReadWrite);
    EXPECT_EQ(admitted.OpenResult(), platform::kErrNone);
  }
}

// The sharing check has to come before the file is emptied; in the other order a refused open
// would already have destroyed the content.
TEST_F(FileTest, CreateAlwaysOnAFileHeldWithoutWriteSharingFailsAndLeavesItUntouched) {
  // Emptying counts as writing, so even a handle that asks just for reading is refused.
  for (TAccess access : {TAccess::ReadWrite, TAccess::Read}) {
    TFile holder;
    ASSERT_EQ(OpenExisting(FPath, TAccess::Read, TShare::Read, holder), platform::kErrNone);
    TFile created;
    EXPECT_EQ(TFile::Open(FPath, access, TShare::ReadWrite, TDisposition::CreateAlways, created),
              platform::kErrSharingViolation);
    // Readable here while the holder is open, because the holder shares reading.
    EXPECT_EQ(ReadText(FPath), "original");
  }
  // Across processes too.
  {
    TChildHolder child(FPath, TAccess::Read, TShare::Read);
    ASSERT_EQ(child.OpenResult(), platform::kErrNone);
    TFile created;
    EXPECT_EQ(TFile::Open(FPath, TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, created),
              platform::kErrSharingViolation);
    EXPECT_EQ(ReadText(FPath), "original");
  }
  // A holder that shares writing does not stop it: the file is emptied.
  TFile holder;
  ASSERT_EQ(OpenExisting(FPath, TAccess::Read, TShare::ReadWrite, holder), platform::kErrNone);
  TFile created;
  EXPECT_EQ(TFile::Open(FPath, TAccess::ReadWrite, TShare::ReadWrite, TDisposition::CreateAlways, created),
            platform::kErrNone);
  // The 8 bytes are gone although another handle still has the file open.
  EXPECT_EQ(created.Size(), 0u);
  // And a new name is created.
  TFile fresh;
  EXPECT_EQ(
      TFile::Open((FDir / "new.bin").string(), TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, fresh),
      platform::kErrNone);
  // The fresh handle is still open and shares nothing, yet asking whether the file exists
  // succeeds.
  EXPECT_TRUE(platform::FileExists((FDir / "new.bin").string()));
}

// Directories and special files must be refused with the same code by Open and ReadOnce, and
// FileExists must not count a directory as a file.
TEST_F(FileTest, OnlyRegularFilesAreFiles) {
  fs::create_directories(FDir / "sub");
  const std::string dir = (FDir / "sub").string();
  EXPECT_FALSE(platform::FileExists(dir));
  EXPECT_TRUE(platform::DirectoryExists(dir));
  EXPECT_TRUE(platform::FileExists(FPath));
  EXPECT_FALSE(platform::DirectoryExists(FPath));
  TFile file;
  EXPECT_EQ(OpenExisting(dir, TAccess::Read, TShare::ReadWrite, file), platform::kErrAccessDenied);
  EXPECT_EQ(TFile::Open(dir, TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, file),
            platform::kErrAccessDenied);
  // The refused CreateAlways must not have replaced the directory with a file.
  EXPECT_TRUE(fs::is_directory(dir));
#ifdef _WIN32
  // A device is no file either (Windows has no FIFO in a folder).
  const std::string fifo = "NUL";
#else
  // A FIFO with no writer would block a plain open; it is refused at once.
  const std::string fifo = (FDir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  EXPECT_EQ(OpenExisting(fifo, TAccess::Read, TShare::ReadWrite, file), platform::kErrAccessDenied);
  char byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(TFile::ReadOnce(dir, TShare::ReadWrite, 0, &byte, 1, got), platform::kErrAccessDenied);
  EXPECT_EQ(TFile::ReadOnce(fifo, TShare::ReadWrite, 0, &byte, 1, got), platform::kErrAccessDenied);
  // A name that does not exist gets its own code, so callers can tell it from something that is
  // there but is no regular file.
  EXPECT_EQ(TFile::ReadOnce((FDir / "none").string(), TShare::ReadWrite, 0, &byte, 1, got), platform::kErrFileNotFound);
}

// The order of steps matters: the handle opened halfway through blocks the first deletion, and
// closing it lets a later one succeed.
TEST_F(FileTest, ErrorNumbers) {
  TFile file;
  EXPECT_EQ(OpenExisting((FDir / "missing.bin").string(), TAccess::Read, TShare::ReadWrite, file),
            platform::kErrFileNotFound);
  // A missing folder is told apart from a missing file inside an existing folder.
  EXPECT_EQ(OpenExisting((FDir / "nodir" / "x.bin").string(), TAccess::Read, TShare::ReadWrite, file),
            platform::kErrPathNotFound);
  // CreateAlways makes the file but not the folders above it.
  EXPECT_EQ(TFile::Open((FDir / "nodir" / "x.bin").string(), TAccess::ReadWrite, TShare::None,
                        TDisposition::CreateAlways, file),
            platform::kErrPathNotFound);
  EXPECT_EQ(OpenExisting(FDir.string(), TAccess::Read, TShare::ReadWrite, file), platform::kErrAccessDenied);
  // Kept open without sharing for the next two checks: a second open and a deletion must both
  // report a sharing violation.
  ASSERT_EQ(OpenExisting(FPath, TAccess::Read, TShare::None, file), platform::kErrNone);
  TFile second;
  EXPECT_EQ(OpenExisting(FPath, TAccess::Read, TShare::ReadWrite, second), platform::kErrSharingViolation);

  // Deleting: held open, read-only, a directory, missing.
  EXPECT_EQ(platform::DeleteFile(FPath), platform::kErrSharingViolation);
  EXPECT_TRUE(fs::exists(FPath));
  file.Close();
  const std::string readOnly = (FDir / "ro.bin").string();
  WriteText(readOnly, "x");
  // On POSIX systems unlink goes by the folder's permissions, not the file's, so the refusal
  // expected next has to come from DeleteFile itself.
  fs::permissions(readOnly, fs::perms::owner_read);
  EXPECT_EQ(platform::DeleteFile(readOnly), platform::kErrAccessDenied);
  EXPECT_TRUE(fs::exists(readOnly));
  // Writable again, so that the folder can be removed (Windows refuses a read-only file).
  fs::permissions(readOnly, fs::perms::owner_all);
  EXPECT_EQ(platform::DeleteFile(FDir.string()), platform::kErrAccessDenied);
  EXPECT_EQ(platform::DeleteFile(FPath), platform::kErrNone);
  EXPECT_FALSE(fs::exists(FPath));
  // Deleting the same name twice is reported as file not found, not as success.
  EXPECT_EQ(platform::DeleteFile(FPath), platform::kErrFileNotFound);
  EXPECT_EQ(platform::DeleteFile((FDir / "nodir" / "x").string()), platform::kErrPathNotFound);
}

TEST_F(FileTest, PositionedReadWriteAppendAndSize) {
  TFile file;
  ASSERT_EQ(TFile::Open(FPath, TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, file), platform::kErrNone);
  file.WriteAt(4, "abcd", 4);  // past the end: the gap reads as zeros
  // Goes to the end of the file, offset 8: four zeros and "abcd" are already there, so the size
  // becomes 10.
  file.Append("ef", 2);
  EXPECT_EQ(file.Size(), 10u);
  char buf[16] = {};
  EXPECT_EQ(file.ReadAt(0, buf, sizeof buf), 10u);  // short only at the end
  // The explicit length is needed because the text begins with zero bytes, which would otherwise
  // end it at once.
  EXPECT_EQ(std::string(buf, 10), std::string("\0\0\0\0abcdef", 10));
  // Reading wholly past the end is no error; it returns 0 bytes.
  EXPECT_EQ(file.ReadAt(20, buf, 4), 0u);
  // Spread reads: pieces of 4 bytes, 6 apart, the last one short at the end of the file.
  char spread[16];
  // The dots show which buffer bytes the spread read leaves untouched.
  std::memset(spread, '.', sizeof spread);
  // File bytes 2 to 9 are two zeros, "ab" and "cdef". The first four land at buffer offset 0 and
  // the next four at 6, leaving 4 and 5 alone. The result counts bytes read, not the gaps.
  EXPECT_EQ(file.ReadAtSpread(2, spread, 8, 4, 6), 8u);
  EXPECT_EQ(std::string(spread, 14), std::string("\0\0ab..cdef....", 14));
  std::memset(spread, '.', sizeof spread);
  // Only 5 of the 12 bytes exist from offset 5: "bcde" fills the first piece and "f" starts the
  // second at buffer offset 6.
  EXPECT_EQ(file.ReadAtSpread(5, spread, 12, 4, 6), 5u);
  EXPECT_EQ(std::string(spread, 7), "bcde..f");
  file.Truncate(6);
  file.Sync();
  EXPECT_EQ(file.Size(), 6u);
  // Stays at the value taken when the file was opened, although the size has since been 10 and is
  // now 6.
  EXPECT_EQ(file.SizeAtOpen(), 0u);  // created empty

  TFile reader;
  // The failed open leaves the handle usable, so the same variable opens the file once it exists.
  ASSERT_EQ(OpenExisting(FDir.string() + "/other.bin", TAccess::Read, TShare::ReadWrite, reader),
            platform::kErrFileNotFound);
  WriteText(FDir.string() + "/other.bin", "zz");
  ASSERT_EQ(OpenExisting(FDir.string() + "/other.bin", TAccess::Read, TShare::ReadWrite, reader), platform::kErrNone);
  EXPECT_EQ(reader.SizeAtOpen(), 2u);
  EXPECT_THROW(reader.WriteAt(0, "x", 1), platform::TIoError);  // a read handle cannot write
}

}  // namespace
