// Launching through the shell, waiting, and the launch's failures, with a helper program
// of the test's own (launch_helper.exe) that records how it was started.
#include "platform/launch.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using wintest::TTempDir;

// The helper, copied into dir under name; gives its path.
std::string PlaceHelper(const TTempDir& dir, const std::string& name) {
  const std::string path = dir.Path() + name;
  std::filesystem::copy_file(wintest::Helper("launch_helper.exe"), path);
  return path;
}

DWORD ExitCode(platform::TProcessHandle process) {
  DWORD code = 0;
  ::GetExitCodeProcess(reinterpret_cast<HANDLE>(process), &code);
  return code;
}

TEST(LaunchOnWindows, RunsTheFileWithTheSplitArgumentsInTheGivenDirectoryAndWaits) {
  TTempDir dir("launch");
  const std::string prog = PlaceHelper(dir, "rec.exe");
  const std::string work = dir.Path() + "work dir";
  std::filesystem::create_directories(work);
  struct TCase {
    std::string Parameters;
    std::string Recorded;
  };
  // The starter's own lines, and arguments the program's start-up code would otherwise
  // split or change: they arrive as the line splits at blanks, a double-quoted span
  // (quotes dropped) staying one argument.
  const TCase cases[] = {
      {" install C:\\Program Files\\IB\\ -auto", "[install][C:\\Program][Files\\IB\\][-auto]"},
      {" install \"C:\\Program Files\\IB\\\" -auto", "[install][C:\\Program Files\\IB\\][-auto]"},
      {" start ", "[start]"},
      {" -a", "[-a]"},
      {"", ""},
      {"say\"so\" tab\there back\\\\slash \"a\\b\\ c\\\" \"\" exit=7",
       "[sayso][tab\there][back\\\\slash][a\\b\\ c\\][][exit=7]"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.Path() + "launched.txt");
    platform::TProcessHandle process = platform::kNoProcess;
    ASSERT_EQ(platform::LaunchWithHandle(prog, c.Parameters, work, process), platform::kErrNone) << c.Parameters;
    ASSERT_EQ(platform::WaitForProcess(process, 60000), platform::kWaitObject0) << c.Parameters;
    EXPECT_EQ(ExitCode(process), c.Parameters.find("exit=7") != std::string::npos ? 7u : 0u);
    platform::CloseProcess(process);
    EXPECT_EQ(wintest::ReadBytes(dir.Path() + "launched.txt"), "rec.exe|" + work + "|" + c.Recorded + "\n")
        << c.Parameters;
  }
}

TEST(LaunchOnWindows, ATimeLimitThatPassesLeavesTheProgramRunning) {
  TTempDir dir("wait");
  const std::string prog = PlaceHelper(dir, "slow.exe");
  platform::TProcessHandle process = platform::kNoProcess;
  ASSERT_EQ(platform::LaunchWithHandle(prog, " sleep=3000 exit=3", dir.Path(), process), platform::kErrNone);
  EXPECT_EQ(platform::WaitForProcess(process, 50), platform::kWaitTimeout);
  EXPECT_EQ(ExitCode(process), static_cast<DWORD>(STILL_ACTIVE));
  // It ends on its own afterwards, with its own exit code.
  EXPECT_EQ(platform::WaitForProcess(process, 60000), platform::kWaitObject0);
  EXPECT_EQ(ExitCode(process), 3u);
  platform::CloseProcess(process);
  EXPECT_EQ(platform::WaitForProcess(platform::kNoProcess, 0), platform::kWaitFailed);
}

TEST(LaunchOnWindows, ADetachedLaunchIsNotWaitedFor) {
  TTempDir dir("detached");
  const std::string prog = PlaceHelper(dir, "ibwatch.exe");
  ASSERT_EQ(platform::LaunchDetached(prog, " -a", dir.Path()), platform::kErrNone);
  const auto lines = wintest::AwaitLines(dir.Path() + "launched.txt", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ibwatch.exe|" + dir.Path().substr(0, dir.Path().size() - 1) + "|[-a]");
}

TEST(LaunchOnWindows, WhatCannotBeRunFailsWithTheReason) {
  TTempDir dir("fail");
  const std::string prog = PlaceHelper(dir, "rec.exe");
  wintest::WriteBytes(dir.Path() + "junk.exe", "this is no program\r\n");
  // A relative name is never run, not even one that names a program in the current
  // folder or in the working directory given.
  char saved[MAX_PATH] = {};
  ::GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(::SetCurrentDirectoryA(dir.Path().c_str()));
  struct TCase {
    std::string File;
    std::string Directory;
    int Expected;
  };
  const TCase cases[] = {
      {dir.Path() + "missing.exe", "", platform::kErrFileNotFound},
      {dir.Path() + "nowhere\\rec.exe", "", platform::kErrPathNotFound},
      {dir.Path() + "junk.exe", "", platform::kErrBadExeFormat},
      {prog, dir.Path() + "nowhere", platform::kErrDirectory},
      {"", "", platform::kErrInvalidParameter},
      {"rec.exe", "", platform::kErrInvalidParameter},
      {".\\rec.exe", dir.Path(), platform::kErrInvalidParameter},
      {"\\rec.exe", "", platform::kErrInvalidParameter},
      {"C:rec.exe", "", platform::kErrInvalidParameter},
  };
  for (const auto& c : cases) {
    platform::TProcessHandle process = platform::kNoProcess;
    EXPECT_EQ(platform::LaunchWithHandle(c.File, "", c.Directory, process), c.Expected) << c.File;
    EXPECT_EQ(platform::LaunchDetached(c.File, "", c.Directory), c.Expected) << c.File;
  }
  ::SetCurrentDirectoryA(saved);
  ::Sleep(200);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "launched.txt"));
}

TEST(LaunchOnWindows, AbsolutePaths) {
  struct TCase {
    const char* Path;
    bool Absolute;
  };
  const TCase cases[] = {{"C:\\x.exe", true}, {"c:/x.exe", true}, {"\\\\server\\share\\x.exe", true},
                         {"C:x.exe", false},  {"\\x.exe", false}, {"x.exe", false},
                         {"", false},         {"\\\\\\x", false}, {"1:\\x.exe", false}};
  for (const auto& c : cases) EXPECT_EQ(platform::IsAbsolutePath(c.Path), c.Absolute) << c.Path;
}

}  // namespace
