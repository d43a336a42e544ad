// dbprep on the system itself: its services step on the real services file, and
// dbprep.exe end to end on the real registry, services file, windows and launches, with
// copies of a helper program of the tests' own standing in for the server's installer
// and guardian. Run in a Wine prefix of their own: they change
// HKEY_LOCAL_MACHINE\Software\Borland\Interbase and the services file, and put the
// services file back as it was.
#include "dbprep/dbprep.h"
#include "services_cases.h"

#include "../../platform/win32/win32_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace {

using wintest::TTempDir;

const char kKey[] = "Software\\Borland\\Interbase\\CurrentVersion";

std::string ServicesPath() {
  char windows[MAX_PATH] = {};
  ::GetWindowsDirectoryA(windows, sizeof windows);
  return std::string(windows) + "\\system32\\drivers\\etc\\services";
}

// Keeps the services file and the InterBase key as a test found them... the file, that
// is; the key is removed before and after each test.
class DbprepOnWindows : public ::testing::Test {
protected:
  DbprepOnWindows() : FServices(ServicesPath()) {
    FHadServices = std::filesystem::exists(FServices);
    if (FHadServices) FSaved = wintest::ReadBytes(FServices);
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Borland\\Interbase");
  }
  ~DbprepOnWindows() override {
    ::SetFileAttributesA(FServices.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (FHadServices) {
      wintest::WriteBytes(FServices, FSaved);
    } else {
      std::filesystem::remove(FServices);
    }
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Borland\\Interbase");
  }

  // The key's values (name to data as text) and subkey names, read past dbprep.
  bool ReadKey(std::map<std::string, std::string>& values, std::set<std::string>& subkeys) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD nameLength = sizeof name;
      BYTE data[1024];
      DWORD size = sizeof data;
      DWORD type = 0;
      if (::RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
      values[name] = (type == REG_SZ ? "" : "type " + std::to_string(type) + ":") +
                     std::string(reinterpret_cast<char*>(data), size);
    }
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD nameLength = sizeof name;
      if (::RegEnumKeyExA(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      subkeys.insert(name);
    }
    ::RegCloseKey(key);
    return true;
  }

  // An old key: more values than dbprep writes, and subkeys two deep.
  void PlantOldKey() {
    for (const char* path : {"\\Old\\Deeper", "\\Other"}) {
      HKEY key = nullptr;
      ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kKey) + path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                ERROR_SUCCESS);
      ::RegSetValueExA(key, "Stale", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
      ::RegCloseKey(key);
    }
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ::RegSetValueExA(key, "RootDirectory", 0, REG_SZ, reinterpret_cast<const BYTE*>("C:\\old\\"), 8);
    ::RegSetValueExA(key, "Extra", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
    ::RegCloseKey(key);
  }

  std::string FServices;
  bool FHadServices = false;
  std::string FSaved;
};

// ---- the services step of the logic, on the real file ----

TEST_F(DbprepOnWindows, ServicesStepOnTheRealFile) {
  dbprep::TSystemHost host("Software\\KarbexTest\\dbprep-" + std::to_string(::GetCurrentProcessId()));
  dbprep::Startup(host);
  ASSERT_TRUE(dbprep::IsWinNT);
  for (const auto& c : dbprep_test::ServicesCases()) {
    wintest::WriteBytes(FServices, c.Before);
    dbprep::AddServicesEntry();
    EXPECT_EQ(wintest::ReadBytes(FServices), c.After.empty() ? c.Before : c.After) << c.What;
    dbprep::AddServicesEntry();
    EXPECT_EQ(wintest::ReadBytes(FServices), c.After.empty() ? c.Before : c.After) << c.What << ", second run";
  }

  // A read-only file that names the service is only read.
  wintest::WriteBytes(FServices, "gds_db 3050/tcp\r\n");
  ::SetFileAttributesA(FServices.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_NO_THROW(dbprep::AddServicesEntry());
  ::SetFileAttributesA(FServices.c_str(), FILE_ATTRIBUTE_NORMAL);

  struct TFailure {
    const char* What;
    const char* Message;
  };
  const TFailure failures[] = {
      {"missing file", "File not found"},
      {"read-only without the entry", "File access denied"},
      {"held open for writing", "I/O error 32"},
  };
  for (const auto& f : failures) {
    const std::string what = f.What;
    wintest::WriteBytes(FServices, "ftp 21/tcp\r\n");
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (what == "missing file") std::filesystem::remove(FServices);
    if (what == "read-only without the entry") ::SetFileAttributesA(FServices.c_str(), FILE_ATTRIBUTE_READONLY);
    if (what == "held open for writing")
      holder = ::CreateFileA(FServices.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    try {
      dbprep::AddServicesEntry();
      ADD_FAILURE() << what << ": no error";
    } catch (const dbprep::EStarterError& e) {
      // The message names the file before the reason.
      EXPECT_EQ(std::string(e.what()), FServices + ": " + f.Message) << what;
    }
    if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
    ::SetFileAttributesA(FServices.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (what != "missing file") {
      EXPECT_EQ(wintest::ReadBytes(FServices), "ftp 21/tcp\r\n") << what;
    }
  }
  ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\KarbexTest");
}

// ---- dbprep.exe end to end ----

// A server folder: dbprep.exe with helper programs as instsvc.exe and ibwatch.exe, in a
// temporary folder or in a subfolder of it (a name with a blank, as "Program Files").
struct TServerFolder {
  TTempDir Dir{"srv"};
  std::string Path;  // the server root, with its final backslash
  explicit TServerFolder(const std::string& sub = "") : Path(Dir.Path() + (sub.empty() ? "" : sub + "\\")) {
    if (!sub.empty()) std::filesystem::create_directories(Path);
    std::filesystem::copy_file(wintest::Helper("dbprep.exe"), Path + "dbprep.exe");
    for (const char* name : {"instsvc.exe", "ibwatch.exe"})
      std::filesystem::copy_file(wintest::Helper("launch_helper.exe"), Path + name);
  }
  // Where dbprep.exe's standard error goes: inherited as the test's, into a file, or
  // nowhere at all (a program started with no console and no standard handles, as a
  // scheduled task without redirection starts it).
  enum class TStderr { Inherited, File, None };
  // Runs dbprep.exe; gives its exit code. onRunning is called while it runs.
  template <typename TWhile>
  DWORD Run(TWhile onRunning, TStderr err = TStderr::Inherited) {
    std::string commandLine = "\"" + Path + "dbprep.exe\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    DWORD flags = 0;
    BOOL inherit = FALSE;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (err == TStderr::File) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      file = ::CreateFileA(Stderr().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdError = file;
      inherit = TRUE;
    } else if (err == TStderr::None) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      flags = DETACHED_PROCESS;
    }
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, inherit, flags, nullptr,
                                          nullptr, &startup, &info);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!started) {
      ADD_FAILURE() << "dbprep.exe did not start: " << ::GetLastError();
      return 0xFFFFFFFF;
    }
    onRunning(info.hProcess);
    EXPECT_EQ(::WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    return code;
  }
  DWORD Run(TStderr err = TStderr::Inherited) {
    return Run([](HANDLE) {}, err);
  }
  std::string Launched() const { return Path + "launched.txt"; }
  std::string Stderr() const { return Dir.Path() + "stderr.txt"; }
  // The folder as a launched program sees it as its current directory.
  std::string AsCurrent() const { return Path.substr(0, Path.size() - 1); }
};

TEST_F(DbprepOnWindows, ReplacesTheKeyAddsTheEntryThenInstallsAndStartsTheService) {
  // The usual installation folder has a blank: the installer still gets the root as one
  // argument.
  for (const std::string sub : {"", "Program Files"}) {
    SCOPED_TRACE("server folder '" + sub + "'");
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Borland\\Interbase");
    TServerFolder srv(sub);
    PlantOldKey();
    wintest::WriteBytes(FServices, "ftp 21/tcp\r\n");
    EXPECT_EQ(srv.Run(), 0u);

    std::map<std::string, std::string> values;
    std::set<std::string> subkeys;
    ASSERT_TRUE(ReadKey(values, subkeys));
    const std::string root = srv.Path;
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"RootDirectory", root + '\0'},
                                                          {"ServerDirectory", root + '\0'},
                                                          {"Version", std::string("WI-V6.0.0\0", 10)},
                                                          {"GuardianOptions", std::string("1\0", 2)},
                                                          {"DefaultMode", std::string("-r\0", 3)}}));
    EXPECT_TRUE(subkeys.empty());
    EXPECT_EQ(wintest::ReadBytes(FServices), "ftp 21/tcp\r\n" + dbprep_test::kServicesEntryLine);
    // The install was waited for, so its line comes first; the start is not waited for.
    const auto lines = wintest::AwaitLines(srv.Launched(), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "instsvc.exe|" + srv.AsCurrent() + "|[install][" + root + "][-auto]");
    EXPECT_EQ(lines[1], "instsvc.exe|" + srv.AsCurrent() + "|[start]");

    // A second run finds the entry and changes nothing in the file.
    std::filesystem::remove(srv.Launched());
    EXPECT_EQ(srv.Run(), 0u);
    EXPECT_EQ(wintest::ReadBytes(FServices), "ftp 21/tcp\r\n" + dbprep_test::kServicesEntryLine);
    EXPECT_EQ(wintest::AwaitLines(srv.Launched(), 2).size(), 2u);
  }
}

TEST_F(DbprepOnWindows, LeavesEverythingAloneWhileAGuardianWindowExists) {
  TServerFolder srv;
  PlantOldKey();
  wintest::WriteBytes(FServices, "ftp 21/tcp\r\n");
  wintest::TWindowThread guardian("IB_Guard", "InterBase Guardian");
  EXPECT_EQ(srv.Run(), 0u);
  std::map<std::string, std::string> values;
  std::set<std::string> subkeys;
  ASSERT_TRUE(ReadKey(values, subkeys));
  EXPECT_EQ(values.at("RootDirectory"), std::string("C:\\old\\\0", 8));
  EXPECT_EQ(values.at("Extra"), std::string("1\0", 2));
  EXPECT_EQ(subkeys, (std::set<std::string>{"Old", "Other"}));
  EXPECT_EQ(wintest::ReadBytes(FServices), "ftp 21/tcp\r\n");
  ::Sleep(200);
  EXPECT_FALSE(std::filesystem::exists(srv.Launched()));
}

// The box's texts as the system shows them: the texts of its controls.
BOOL CALLBACK CollectText(HWND child, LPARAM param) {
  char text[512] = {};
  ::GetWindowTextA(child, text, sizeof text);
  *reinterpret_cast<std::string*>(param) += std::string(text) + "|";
  return TRUE;
}

// A run whose standard error leads somewhere (here a file, as a script's redirection)
// reports there, names the file, and ends: no box waits for a user who is not there.
TEST_F(DbprepOnWindows, AMissingServicesFileIsReportedOnStandardErrorAndStartsNothing) {
  TServerFolder srv;
  std::filesystem::remove(FServices);
  bool boxSeen = false;
  const DWORD code = srv.Run(
      [&](HANDLE process) {
        while (::WaitForSingleObject(process, 10) == WAIT_TIMEOUT)
          if (::FindWindowA("#32770", "Application Error")) boxSeen = true;
      },
      TServerFolder::TStderr::File);
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(boxSeen);
  EXPECT_EQ(wintest::ReadBytes(srv.Stderr()),
            "Application Error\ndbprep stopped by an input/output error\n" + FServices + ": File not found.\n");
  // The registry step came first and stays done.
  std::map<std::string, std::string> values;
  std::set<std::string> subkeys;
  ASSERT_TRUE(ReadKey(values, subkeys));
  EXPECT_EQ(values.at("RootDirectory"), srv.Path + '\0');
  EXPECT_FALSE(std::filesystem::exists(srv.Launched()));
}

// With no console and no standard handles, the box is the only way to the user.
TEST_F(DbprepOnWindows, WithNowhereToWriteTheReportIsABox) {
  TServerFolder srv;
  std::filesystem::remove(FServices);
  std::string shown;
  const DWORD code = srv.Run(
      [&](HANDLE) {
        HWND box = nullptr;
        for (int i = 0; i < 6000 && !box; ++i) {
          box = ::FindWindowA("#32770", "Application Error");
          if (!box) ::Sleep(10);
        }
        ASSERT_NE(box, nullptr) << "no error box";
        // The box exists before its texts are filled in.
        for (int i = 0; i < 6000 && shown.find("File not found") == std::string::npos; ++i) {
          if (i) ::Sleep(10);
          shown.clear();
          ::EnumChildWindows(box, CollectText, reinterpret_cast<LPARAM>(&shown));
        }
        ::PostMessageA(box, WM_COMMAND, IDOK, 0);
      },
      TServerFolder::TStderr::None);
  EXPECT_EQ(code, 1u);
  EXPECT_NE(shown.find("dbprep stopped by an input/output error\n" + FServices + ": File not found."),
            std::string::npos)
      << shown;
  EXPECT_FALSE(std::filesystem::exists(srv.Launched()));
}

TEST_F(DbprepOnWindows, TheStartFollowsAnInstallThatOutlastsTheTimeLimit) {
  TServerFolder srv;
  wintest::WriteBytes(FServices, "gds_db 3050/tcp\r\n");
  // Inherited by dbprep.exe and, through it, by the launched helpers.
  ::SetEnvironmentVariableA("KARBEX_LAUNCH_SLEEP_MS", "11000");
  EXPECT_EQ(srv.Run(), 0u);
  ::SetEnvironmentVariableA("KARBEX_LAUNCH_SLEEP_MS", nullptr);
  // Both started before the install ended: the start did not wait for it.
  const auto lines = wintest::AwaitLines(srv.Launched(), 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "instsvc.exe|" + srv.AsCurrent() + "|[install][" + srv.Path + "][-auto]");
  EXPECT_EQ(lines[1], "instsvc.exe|" + srv.AsCurrent() + "|[start]");
  EXPECT_EQ(lines[2], "instsvc.exe|ended|[install][" + srv.Path + "][-auto]");
  EXPECT_EQ(lines[3], "instsvc.exe|ended|[start]");
}

}  // namespace
