#pragma once
// Shared pieces of the dbprep tests: temporary folders, byte files, and a host that
// records what the starter asks of the system.
#include "dbprep/dbprep.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace dbprep_test {

namespace fs = std::filesystem;

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh folder, removed with everything in it at the end.
class TTempDir {
public:
  explicit TTempDir(const std::string& tag) {
    static int counter = 0;
    FPath = fs::temp_directory_path() /
            ("dbprep-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(FPath);
    fs::create_directories(FPath);
    // Whatever the umask, only we may write here: the registry store trusts no folder
    // that others can write.
    fs::permissions(FPath, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  }
  ~TTempDir() {
    std::error_code ec;
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(FPath, ec);
  }
  const fs::path& Path() const { return FPath; }
  std::string Str() const { return FPath.string(); }

private:
  fs::path FPath;
};

struct TLaunch {
  bool Waited;  // through the launch-and-wait record
  std::uint32_t Mask;
  std::string Verb;
  std::string File;
  std::string Parameters;
  std::string Directory;
  int Show;
  std::uint32_t TimeLimit;  // of the wait that followed, when Waited
};

// The real registry store (in a temporary file) and real files; everything else
// recorded or set by the test.
class TFakeHost : public dbprep::TSystemHost {
public:
  explicit TFakeHost(const std::string& storePath) : TSystemHost(storePath) {}

  std::set<std::string> Windows;
  bool VersionOk = true;
  std::uint32_t PlatformId = 2;
  std::string ModuleFileName = "/opt/ib/dbprep";
  std::string WindowsDir;
  bool DenyCreate = false;
  std::string FailSetValue;
  int FlushError = 0;  // given by the next flushes instead of writing
  bool OverrideRoot = false;
  std::uint32_t RootType = 0;
  std::string RootData;
  std::deque<int> OpenErrors;                      // returned by the next opens, in turn
  std::function<void(const std::string&)> OnOpen;  // called at each file open, with its path
  bool LaunchOk = true;
  std::string LaunchWhy = "No such file or directory";  // the reason a failed launch gives
  std::uint32_t WaitOutcome = platform::kWaitObject0;

  std::vector<std::string> Deleted;
  std::vector<TLaunch> Launches;
  std::vector<dbprep::TProcessHandle> Closed;
  std::vector<std::string> Boxes;  // caption + "\n" + text
  std::vector<std::string> Reports;
  std::vector<std::string> Warnings;

  bool FindWindow(const std::string& className) override { return Windows.count(className) > 0; }
  bool GetVersionEx(std::uint32_t& platformId) override {
    platformId = PlatformId;
    return VersionOk;
  }
  std::string GetModuleFileName() override { return ModuleFileName; }
  std::size_t GetWindowsDirectory(char* buffer, std::size_t size) override {
    if (WindowsDir.size() + 1 > size) return WindowsDir.size() + 1;
    std::copy(WindowsDir.c_str(), WindowsDir.c_str() + WindowsDir.size() + 1, buffer);
    return WindowsDir.size();
  }
  int RegCreateKeyEx(dbprep::THKey parent, const std::string& subKey, platform::TRegAccess access,
                     dbprep::THKey& out) override {
    if (DenyCreate) return platform::kRegAccessDenied;
    return TSystemHost::RegCreateKeyEx(parent, subKey, access, out);
  }
  int RegDeleteKey(dbprep::THKey parent, const std::string& subKey) override {
    Deleted.push_back(subKey);
    return TSystemHost::RegDeleteKey(parent, subKey);
  }
  int RegSetValueEx(dbprep::THKey key, const std::string& name, const std::string& text) override {
    if (name == FailSetValue) return platform::kRegAccessDenied;
    return TSystemHost::RegSetValueEx(key, name, text);
  }
  int RegFlushKey(dbprep::THKey key) override {
    if (FlushError) return FlushError;
    return TSystemHost::RegFlushKey(key);
  }
  int RegFlushKeyHeld(dbprep::THKey key) override {
    if (FlushError) return FlushError;
    return TSystemHost::RegFlushKeyHeld(key);
  }
  int RegQueryValueEx(dbprep::THKey key, const std::string& name, std::uint32_t& type, std::string& data) override {
    if (OverrideRoot && name == "RootDirectory") {
      type = RootType;
      data = RootData;
      return platform::kRegSuccess;
    }
    return TSystemHost::RegQueryValueEx(key, name, type, data);
  }
  int CreateFile(const std::string& path, platform::TAccess access, platform::TShare share,
                 platform::TFile& out) override {
    if (OnOpen) OnOpen(path);
    if (!OpenErrors.empty()) {
      int err = OpenErrors.front();
      OpenErrors.pop_front();
      if (err) return err;
    }
    return TSystemHost::CreateFile(path, access, share, out);
  }
  bool ShellExecuteEx(dbprep::TShellExecuteInfo& info) override {
    Launches.push_back({true, info.Mask, info.Verb, info.File, info.Parameters, info.Directory, info.Show, 0});
    if (!LaunchOk) return false;
    info.Process = 4242;
    return true;
  }
  bool ShellExecute(dbprep::TWindowHandle, const std::string& verb, const std::string& file,
                    const std::string& parameters, const std::string& directory, int show) override {
    Launches.push_back({false, 0, verb, file, parameters, directory, show, 0});
    return LaunchOk;
  }
  std::uint32_t WaitForSingleObject(dbprep::TProcessHandle, std::uint32_t timeLimitMs) override {
    Launches.back().TimeLimit = timeLimitMs;
    return WaitOutcome;
  }
  void CloseHandle(dbprep::TProcessHandle process) override { Closed.push_back(process); }
  void MessageBox(const std::string& text, const std::string& caption) override {
    Boxes.push_back(caption + "\n" + text);
  }
  void Report(const std::string& line) override { Reports.push_back(line); }
  void Warn(const std::string& line) override { Warnings.push_back(line); }
  std::string LaunchProblem() override { return LaunchOk ? std::string() : LaunchWhy; }
};

// The entry appended to a last line without its break, and to one with it.
inline const std::string kEntryAppended = "\r\ngds_db          3050/tcp\r\n";
inline const std::string kEntryLine = "gds_db          3050/tcp\r\n";

}  // namespace dbprep_test
