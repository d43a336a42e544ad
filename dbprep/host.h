#pragma once
// The operations of the system that the starter uses, and nothing more. The logic is
// written against THost so that tests can put a substitute under it; TSystemHost is the
// real one over platform/.
//
// Results follow Windows' calls: registry operations give its error
// numbers (0 for success), the file open gives a system error number (0 for success).

#include "platform/file.h"
#include "platform/launch.h"
#include "platform/registry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dbprep {

using platform::THKey;
using platform::TProcessHandle;
using TWindowHandle = std::uintptr_t;

// The record that a launch-and-wait fills in; Process is the launch's result.
struct TShellExecuteInfo {
  std::uint32_t Mask = 0;
  TWindowHandle Wnd = 0;
  std::string Verb;
  std::string File;
  std::string Parameters;
  std::string Directory;
  int Show = 0;
  TProcessHandle Process = platform::kNoProcess;
};

class THost {
public:
  virtual ~THost() = default;

  // A top-level window of that class exists.
  virtual bool FindWindow(const std::string& className) = 0;
  // The version query; false when it fails.
  virtual bool GetVersionEx(std::uint32_t& platformId) = 0;
  virtual std::string GetModuleFileName() = 0;
  // Copies the Windows directory with its NUL into buffer when it fits into size bytes
  // and gives its length; otherwise gives the size needed and leaves buffer alone.
  virtual std::size_t GetWindowsDirectory(char* buffer, std::size_t size) = 0;

  virtual int RegOpenKeyEx(THKey parent, const std::string& subKey, platform::TRegAccess access, THKey& out) = 0;
  virtual int RegCreateKeyEx(THKey parent, const std::string& subKey, platform::TRegAccess access, THKey& out) = 0;
  virtual int RegQueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen) = 0;
  virtual int RegEnumKeyEx(THKey key, std::uint32_t index, std::string& name) = 0;
  virtual int RegDeleteKey(THKey parent, const std::string& subKey) = 0;
  virtual int RegSetValueEx(THKey key, const std::string& name, const std::string& text) = 0;  // REG_SZ
  virtual int RegQueryValueEx(THKey key, const std::string& name, std::uint32_t& type, std::string& data) = 0;
  virtual void RegCloseKey(THKey key) = 0;
  // Makes the changes made so far reach the store, and lets other programs at it again.
  virtual int RegFlushKey(THKey key) = 0;
  // Makes the changes made so far reach the store, as RegFlushKey does, but keeps other
  // programs from it until the next RegFlushKey: what is read meanwhile is what was written.
  virtual int RegFlushKeyHeld(THKey key) { return RegFlushKey(key); }
  // Why the registry store could be changed by another user, naming its path; empty when
  // it cannot (or the registry is the system's own).
  virtual std::string RegistryTrustProblem() { return {}; }
  // Why the registry could not be read or written, when it could not; empty otherwise.
  virtual std::string RegistryProblem() { return {}; }

  // Opens an existing file; read and write go through the returned TFile.
  virtual int CreateFile(const std::string& path, platform::TAccess access, platform::TShare share,
                         platform::TFile& out) = 0;

  // Launches the file; on success info.Process holds the process handle.
  virtual bool ShellExecuteEx(TShellExecuteInfo& info) = 0;
  // The run does not look at the result; the verbose account reports it.
  virtual bool ShellExecute(TWindowHandle owner, const std::string& verb, const std::string& file,
                            const std::string& parameters, const std::string& directory, int show) = 0;
  virtual std::uint32_t WaitForSingleObject(TProcessHandle process, std::uint32_t timeLimitMs) = 0;
  virtual void CloseHandle(TProcessHandle process) = 0;
  // Why the last launch did not start, in the system's words; empty when it did.
  virtual std::string LaunchProblem() { return {}; }

  virtual void MessageBox(const std::string& text, const std::string& caption) = 0;

  // One line of the verbose account of the run (what was done, or why nothing was).
  virtual void Report(const std::string& line) { (void)line; }
  // One line that must reach the user even from a silent run (standard error).
  virtual void Warn(const std::string& line) = 0;
};

// The real system, with the registry store at storePath.
class TSystemHost : public THost {
public:
  explicit TSystemHost(std::string storePath = platform::DefaultRegistryPath());

  // With verbose set, Report writes its lines to standard output.
  void SetVerbose(bool verbose) noexcept { FVerbose = verbose; }

  bool FindWindow(const std::string& className) override;
  bool GetVersionEx(std::uint32_t& platformId) override;
  std::string GetModuleFileName() override;
  std::size_t GetWindowsDirectory(char* buffer, std::size_t size) override;
  int RegOpenKeyEx(THKey parent, const std::string& subKey, platform::TRegAccess access, THKey& out) override;
  int RegCreateKeyEx(THKey parent, const std::string& subKey, platform::TRegAccess access, THKey& out) override;
  int RegQueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen) override;
  int RegEnumKeyEx(THKey key, std::uint32_t index, std::string& name) override;
  int RegDeleteKey(THKey parent, const std::string& subKey) override;
  int RegSetValueEx(THKey key, const std::string& name, const std::string& text) override;
  int RegQueryValueEx(THKey key, const std::string& name, std::uint32_t& type, std::string& data) override;
  void RegCloseKey(THKey key) override;
  int RegFlushKey(THKey key) override;
  int RegFlushKeyHeld(THKey key) override;
  std::string RegistryTrustProblem() override;
  std::string RegistryProblem() override;
  int CreateFile(const std::string& path, platform::TAccess access, platform::TShare share,
                 platform::TFile& out) override;
  bool ShellExecuteEx(TShellExecuteInfo& info) override;
  bool ShellExecute(TWindowHandle owner, const std::string& verb, const std::string& file,
                    const std::string& parameters, const std::string& directory, int show) override;
  std::uint32_t WaitForSingleObject(TProcessHandle process, std::uint32_t timeLimitMs) override;
  void CloseHandle(TProcessHandle process) override;
  std::string LaunchProblem() override;
  void MessageBox(const std::string& text, const std::string& caption) override;
  void Report(const std::string& line) override;
  void Warn(const std::string& line) override;

  platform::TRegistryStore& Store() noexcept { return FStore; }

private:
  platform::TRegistryStore FStore;
  bool FVerbose = false;
  int FLaunchError = platform::kErrNone;  // of the last launch
};

}  // namespace dbprep
