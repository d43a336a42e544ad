// TSystemHost: the starter's operations on this machine, through platform/.
#include "dbprep/host.h"

#include "platform/error.h"
#include "platform/system_info.h"
#include "platform/terminal.h"
#include "platform/windows_lookup.h"

#include <iostream>

namespace dbprep {

TSystemHost::TSystemHost(std::string storePath) : FStore(std::move(storePath)) {}

bool TSystemHost::FindWindow(const std::string& className) { return platform::TopLevelWindowExists(className); }

bool TSystemHost::GetVersionEx(std::uint32_t& platformId) {
  return platform::GetPlatformId(platformId) == platform::kErrNone;
}

std::string TSystemHost::GetModuleFileName() { return platform::GetModuleFileName(); }

std::size_t TSystemHost::GetWindowsDirectory(char* buffer, std::size_t size) {
  return platform::GetWindowsDirectory(buffer, size);
}

int TSystemHost::RegOpenKeyEx(THKey parent, const std::string& subKey, platform::TRegAccess access, THKey& out) {
  return FStore.OpenKey(parent, subKey, access, out);
}

int TSystemHost::RegCreateKeyEx(THKey parent, const std::string& subKey, platform::TRegAccess access, THKey& out) {
  return FStore.CreateKey(parent, subKey, access, out);
}

int TSystemHost::RegQueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen) {
  return FStore.QueryInfoKey(key, subKeys, maxSubKeyLen);
}

int TSystemHost::RegEnumKeyEx(THKey key, std::uint32_t index, std::string& name) {
  return FStore.EnumKey(key, index, name);
}

int TSystemHost::RegDeleteKey(THKey parent, const std::string& subKey) { return FStore.DeleteKey(parent, subKey); }

int TSystemHost::RegSetValueEx(THKey key, const std::string& name, const std::string& text) {
  return FStore.SetValue(key, name, platform::kRegSz, text + '\0');
}

int TSystemHost::RegQueryValueEx(THKey key, const std::string& name, std::uint32_t& type, std::string& data) {
  return FStore.QueryValue(key, name, type, data);
}

void TSystemHost::RegCloseKey(THKey key) { FStore.CloseKey(key); }

// The store works in batches: everything since the first registry call of the batch is
// written at once, here, and the store's lock is let go.
int TSystemHost::RegFlushKey(THKey) { return FStore.Commit(); }

// The batch's changes are written and its lock stays held.
int TSystemHost::RegFlushKeyHeld(THKey) { return FStore.Flush(); }

std::string TSystemHost::RegistryTrustProblem() {
  std::string problem;
  return FStore.Trusted(problem) ? std::string() : problem;
}

std::string TSystemHost::RegistryProblem() { return FStore.Problem(); }

int TSystemHost::CreateFile(const std::string& path, platform::TAccess access, platform::TShare share,
                            platform::TFile& out) {
  // The read-only attribute refuses writing to everyone, administrators included.
  if (access == platform::TAccess::ReadWrite && platform::IsReadOnlyFile(path)) return platform::kErrAccessDenied;
  return platform::TFile::Open(path, access, share, platform::TDisposition::OpenExisting, out);
}

bool TSystemHost::ShellExecuteEx(TShellExecuteInfo& info) {
  FLaunchError = platform::LaunchWithHandle(info.File, info.Parameters, info.Directory, info.Process);
  return FLaunchError == platform::kErrNone;
}

bool TSystemHost::ShellExecute(TWindowHandle, const std::string&, const std::string& file,
                               const std::string& parameters, const std::string& directory, int) {
  FLaunchError = platform::LaunchDetached(file, parameters, directory);
  return FLaunchError == platform::kErrNone;
}

std::uint32_t TSystemHost::WaitForSingleObject(TProcessHandle process, std::uint32_t timeLimitMs) {
  return platform::WaitForProcess(process, timeLimitMs);
}

void TSystemHost::CloseHandle(TProcessHandle process) { platform::CloseProcess(process); }

std::string TSystemHost::LaunchProblem() {
  if (FLaunchError == platform::kErrNone) return {};
  std::string words = platform::SystemErrorMessage(FLaunchError);
  if (words.empty()) words = "system error " + std::to_string(FLaunchError);
  // A script without its #! line is no program the system can execute; say so, since
  // "exec format error" alone leaves the reader guessing.
  if (FLaunchError == platform::kErrBadExeFormat) words += " (not a program; a script needs a #! line)";
  return words;
}

// The report goes where the run's caller reads: standard error when it leads somewhere
// (a console, a pipe, a file), so that a run from a script or a scheduled task ends
// instead of waiting on a box nobody sees; the box only when there is nowhere else.
void TSystemHost::MessageBox(const std::string& text, const std::string& caption) {
  if (platform::WriteToStream(platform::TStdStream::Err, caption + "\n" + text + "\n")) return;
  platform::ShowErrorBox(caption, text);
}

void TSystemHost::Report(const std::string& line) {
  if (FVerbose) std::cout << line << std::endl;
}

void TSystemHost::Warn(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace dbprep
