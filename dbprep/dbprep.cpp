#include "dbprep/dbprep.h"

#include "platform/system_info.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace dbprep {

bool IsWinNT = false;
std::string GuardianExe;
std::string ServicesFileName;

namespace {

THost* Host = nullptr;
// The program's hidden top-level window, owner of the launches. The platform layer has
// no window of its own to offer, so the owner is no window (the launches ask the shell
// for no user interface, which is all an owner would be for).
constexpr TWindowHandle kOwnerWindow = 0;
constexpr char kCtrlZ = '\x1A';
constexpr std::size_t kCtrlZTail = 128;

THost& TheHost() {
  if (!Host) throw std::logic_error("dbprep used before Startup");
  return *Host;
}

std::string IoMessage(int code) {
  switch (code) {
    case platform::kErrFileNotFound:
      return "File not found";
    case platform::kErrPathNotFound:
      return "Invalid filename";
    case platform::kErrTooManyOpenFiles:
      return "Too many open files";
    case platform::kErrAccessDenied:
      return "File access denied";
    default:
      return "I/O error " + std::to_string(code);
  }
}

// The file is named before the reason: "File not found." alone leaves the reader to
// guess which file.
[[noreturn]] void RaiseIo(int code, const std::string& path) {
  throw EStarterError(EStarterError::TKind::InOut, path + ": " + IoMessage(code));
}

std::string ProgramDirectory() {
  std::string path = TheHost().GetModuleFileName();
  return path.substr(0, path.find_last_of(platform::kPathDelimiter) + 1);
}

// The services file read as lines for the test for the entry: a line ends at CR LF, a
// lone CR or a lone LF (files come with either convention). A Ctrl-Z ends a line too but
// not the text: an entry behind one still counts, or a file with a Ctrl-Z in mid-file
// would get another entry on every run.
class TTextReader {
public:
  explicit TTextReader(const platform::TFile& file) : FFile(file) {}

  bool Eof() { return !Fill(); }

  std::string ReadLine() {
    std::string line;
    while (Fill()) {
      char c = FBuffer[FPos++];
      if (c == kCtrlZ) break;
      if (c == '\n') {
        NoteBreak("\n");
        break;
      }
      if (c == '\r') {
        if (Fill() && FBuffer[FPos] == '\n') {
          ++FPos;
          NoteBreak("\r\n");
        } else {
          NoteBreak("\r");
        }
        break;
      }
      line += c;
    }
    return line;
  }

  // The first line break read; empty when none was.
  const std::string& FirstBreak() const noexcept { return FFirstBreak; }

private:
  void NoteBreak(const char* lineBreak) {
    if (FFirstBreak.empty()) FFirstBreak = lineBreak;
  }
  // True when a byte is available at FPos.
  bool Fill() {
    if (FPos < FBuffer.size()) return true;
    FBuffer.resize(65536);
    std::size_t n = FFile.ReadAt(FOffset, FBuffer.data(), FBuffer.size());
    FBuffer.resize(n);
    FOffset += n;
    FPos = 0;
    return n > 0;
  }

  const platform::TFile& FFile;
  std::string FBuffer;
  std::size_t FPos = 0;
  std::uint64_t FOffset = 0;
  std::string FFirstBreak;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// True when the line's service name (its first field, outside a comment) is gds_db, in
// any case; a name that merely contains it ("mygds_dbx") is another service.
bool NamesService(const std::string& line) {
  const std::size_t end = std::min(line.find(kCommentMark), line.size());
  std::size_t first = 0;
  while (first < end && IsBlank(line[first])) ++first;
  std::size_t last = first;
  while (last < end && !IsBlank(line[last])) ++last;
  const std::string_view name(kServiceName);
  if (last - first != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[first + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// The line break of the appended entry: the file's own (CR LF or LF, from its first
// line break), CR LF for a file without one.
std::string EntryBreak(const std::string& firstBreak) { return firstBreak == "\n" ? "\n" : "\r\n"; }

void AppendEntry(const std::string& path, const std::string& lineBreak) {
  platform::TFile file;
  // The open takes regular files only, so a link is written through only when it leads
  // to one; a link to a device or FIFO is refused.
  if (int err = TheHost().CreateFile(path, platform::TAccess::ReadWrite, platform::TShare::Read, file))
    RaiseIo(err, path);
  std::uint64_t size = file.Size();
  std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, kCtrlZTail));
  std::string last(tail, '\0');
  tail = file.ReadAt(size - tail, last.data(), tail);
  auto ctrlZ = last.find(kCtrlZ);
  if (ctrlZ != std::string::npos) {
    size = size - last.size() + ctrlZ;
    file.Truncate(size);
  }
  // The entry goes on a line of its own: a break before it only when the last line has
  // none, so that no empty line comes before it.
  char lastByte = '\n';
  if (size > 0 && file.ReadAt(size - 1, &lastByte, 1) != 1) lastByte = '\n';
  const bool lineOpen = lastByte != '\n' && lastByte != '\r';
  const std::string text = (lineOpen ? lineBreak : std::string()) + kServicesEntry + lineBreak;
  file.WriteAt(size, text.data(), text.size());
  file.Close();
}

// True when the entry was appended, false when a line already names the service.
bool LookForEntry(const std::string& path) {
  platform::TFile file;
  if (int err = TheHost().CreateFile(path, platform::TAccess::Read, platform::TShare::Read, file)) RaiseIo(err, path);
  TTextReader reader(file);
  for (;;) {
    if (reader.Eof()) {
      file.Close();
      AppendEntry(path, EntryBreak(reader.FirstBreak()));
      return true;
    }
    if (NamesService(reader.ReadLine())) return false;
  }
}

const std::string kKeyForReport = std::string("HKEY_LOCAL_MACHINE") + kRegistryKey;

std::string WithProblem(const std::string& text) {
  const std::string problem = TheHost().RegistryProblem();
  return problem.empty() ? text : text + " (" + problem + ")";
}

std::string WaitReport(int result) {
  switch (result) {
    case 0:
      return "finished";
    case 1:
      return "still running after " + std::to_string(kInstallTimeLimit) + " ms; going on";
    case 2:
      return "the wait for it failed";
    case 3:
      return "could not be launched";
    default:
      return "the wait for it ended without an outcome";
  }
}

// Says on standard error that file did not start, and why.
void ReportLaunchFailure(const std::string& file) {
  std::string problem = TheHost().LaunchProblem();
  if (problem.empty()) problem = "the system gave no reason";
  TheHost().Warn("Cannot start " + file + ": " + problem);
}

std::string LaunchText(const std::string& file, const std::string& parameters, const std::string& directory) {
  return file + " with \"" + parameters + "\" in " + directory;
}

}  // namespace

// ---- TRegistry ----

TRegistry::TRegistry(THost& host, THKey rootKey) : FHost(host), FRootKey(rootKey) {}

TRegistry::~TRegistry() {
  CloseKey();
  // A run that stops between a held flush and its read-back lets the store go here.
  if (FHeld) FHost.RegFlushKey(FRootKey);
}

namespace {
std::string Relative(const std::string& key) { return !key.empty() && key[0] == '\\' ? key.substr(1) : key; }
}  // namespace

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  THKey handle = 0;
  int err = canCreate ? FHost.RegCreateKeyEx(FRootKey, Relative(key), platform::TRegAccess::AllAccess, handle)
                      : FHost.RegOpenKeyEx(FRootKey, Relative(key), platform::TRegAccess::AllAccess, handle);
  if (err != platform::kRegSuccess) return false;
  CloseKey();
  FCurrentKey = handle;
  return true;
}

bool TRegistry::KeyExists(const std::string& key) {
  THKey handle = 0;
  if (FHost.RegOpenKeyEx(FRootKey, Relative(key), platform::TRegAccess::AllAccess, handle) != platform::kRegSuccess)
    return false;
  FHost.RegCloseKey(handle);
  return true;
}

void TRegistry::DeleteTree(THKey parent, const std::string& subKey) {
  THKey key = 0;
  if (FHost.RegOpenKeyEx(parent, subKey, platform::TRegAccess::AllAccess, key) == platform::kRegSuccess) {
    std::uint32_t count = 0;
    std::uint32_t longest = 0;
    if (FHost.RegQueryInfoKey(key, count, longest) == platform::kRegSuccess) {
      for (std::uint32_t i = count; i-- > 0;) {
        std::string name;
        name.reserve(longest + 1);
        if (FHost.RegEnumKeyEx(key, i, name) == platform::kRegSuccess) DeleteTree(key, name);
      }
    }
    FHost.RegCloseKey(key);
  }
  FHost.RegDeleteKey(parent, subKey);
}

bool TRegistry::DeleteKey(const std::string& key) {
  DeleteTree(FRootKey, Relative(key));
  return !KeyExists(key);
}

void TRegistry::Flush(const std::string& key) {
  FHeld = false;
  if (FHost.RegFlushKey(FCurrentKey ? FCurrentKey : FRootKey) == platform::kRegSuccess) return;
  const std::string problem = FHost.RegistryProblem();
  throw EStarterError(EStarterError::TKind::Registry,
                      "Failed to save key '" + key + "'" + (problem.empty() ? "" : ": " + problem));
}

void TRegistry::FlushHeld(const std::string& key) {
  if (FHost.RegFlushKeyHeld(FCurrentKey ? FCurrentKey : FRootKey) == platform::kRegSuccess) {
    FHeld = true;
    return;
  }
  FHeld = false;
  const std::string problem = FHost.RegistryProblem();
  throw EStarterError(EStarterError::TKind::Registry,
                      "Failed to save key '" + key + "'" + (problem.empty() ? "" : ": " + problem));
}

void TRegistry::CloseKey() {
  if (FCurrentKey) FHost.RegCloseKey(FCurrentKey);
  FCurrentKey = 0;
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  if (!FCurrentKey || FHost.RegSetValueEx(FCurrentKey, name, value) != platform::kRegSuccess)
    throw EStarterError(EStarterError::TKind::Registry, "Failed to set data for '" + name + "'");
}

std::string TRegistry::ReadString(const std::string& name) {
  std::uint32_t type = platform::kRegNone;
  std::string data;
  if (!FCurrentKey || FHost.RegQueryValueEx(FCurrentKey, name, type, data) != platform::kRegSuccess) return {};
  if (type != platform::kRegSz && type != platform::kRegExpandSz)
    throw EStarterError(EStarterError::TKind::Registry, "Invalid data type for '" + name + "'");
  return data.substr(0, data.find('\0'));
}

// ---- the run ----

void Startup(THost& host) {
  Host = &host;
  std::uint32_t platformId = 0;
  IsWinNT = host.GetVersionEx(platformId) && platformId == kVerPlatformWin32NT;
  GuardianExe = "ibwatch.exe";
  ServicesFileName = "services";
}

std::string RunningServerWindow() {
  if (TheHost().FindWindow(kServerWindowClass)) return kServerWindowClass;
  if (TheHost().FindWindow(kGuardianWindowClass)) return kGuardianWindowClass;
  return {};
}

bool IsServerRunning() { return !RunningServerWindow().empty(); }

std::string GetWindowsDir() {
  std::vector<char> buffer(1024, '\0');
  TheHost().GetWindowsDirectory(buffer.data(), buffer.size() - 1);
  return std::string(buffer.data());
}

void AddServicesEntry() {
  const std::string d(1, platform::kPathDelimiter);
  const std::string path = IsWinNT ? GetWindowsDir() + d + "system32" + d + "drivers" + d + "etc" + d + ServicesFileName
                                   : GetWindowsDir() + d + ServicesFileName;
  bool appended = false;
  try {
    appended = LookForEntry(path);
  } catch (const platform::TIoError& e) {
    RaiseIo(e.Code(), path);
  }
  TheHost().Report(appended ? "Services file " + path + ": added the gds_db entry."
                            : "Services file " + path + ": already names gds_db; left as it was.");
}

void WriteServerRegistry(TRegistry& registry) {
  THost& host = TheHost();
  // Another user who can swap the store could have us start their program; nothing is
  // written to such a store.
  if (const std::string untrusted = host.RegistryTrustProblem(); !untrusted.empty())
    throw EStarterError(EStarterError::TKind::Registry, "Registry store " + untrusted + "; nothing was written");
  if (registry.KeyExists(kRegistryKey)) {
    host.Report(registry.DeleteKey(kRegistryKey) ? "Registry key " + kKeyForReport + ": deleted the old key."
                                                 : "Registry key " + kKeyForReport + ": could not delete the old key.");
  }
  std::string directory;
  const bool created = registry.OpenKey(kRegistryKey, true);
  if (created) {
    directory = ProgramDirectory();
    registry.WriteString("RootDirectory", directory);
    registry.WriteString("ServerDirectory", directory);
    registry.WriteString("Version", "WI-V6.0.0");
    registry.WriteString("GuardianOptions", "1");
    registry.WriteString("DefaultMode", "-r");
  }
  // The key's new values reach the store before anything else happens; the store stays
  // held until the server root has been read back.
  registry.FlushHeld(kRegistryKey);
  host.Report(created ? "Registry key " + kKeyForReport + ": written, RootDirectory " + directory + "."
                      : WithProblem("Registry key " + kKeyForReport +
                                    ": could be neither created nor opened; nothing written") +
                            ".");
  AddServicesEntry();
}

int RunAndWait(TWindowHandle owner, const std::string& verb, const std::string& file, const std::string& parameters,
               const std::string& directory, int show, std::uint32_t timeLimitMs) {
  TShellExecuteInfo info;
  info.Mask = kLaunchAndWaitMask;
  info.Wnd = owner;
  info.Verb = verb;
  info.File = file;
  info.Parameters = parameters;
  info.Directory = directory;
  info.Show = show;
  if (!TheHost().ShellExecuteEx(info)) return 3;
  int result;
  switch (TheHost().WaitForSingleObject(info.Process, timeLimitMs)) {
    case platform::kWaitObject0:
      result = 0;
      break;
    case platform::kWaitTimeout:
      result = 1;
      break;
    case platform::kWaitFailed:
      result = 2;
      break;
    default:
      result = 4;
      break;
  }
  TheHost().CloseHandle(info.Process);
  return result;
}

bool StartServer() {
  THost& host = TheHost();
  const std::string window = RunningServerWindow();
  if (!window.empty()) {
    host.Report("A window of class " + window + " exists: the server or its guardian is running; nothing done.");
    return true;
  }
  TRegistry registry(host, platform::kHKeyLocalMachine);
  WriteServerRegistry(registry);
  std::string serverRoot;
  if (registry.OpenKey(kRegistryKey, false)) serverRoot = registry.ReadString("RootDirectory");
  // Let the store go before the launches: the installer may want it.
  registry.Flush(kRegistryKey);
  // An empty or relative root would launch whatever lies in the folder we were started
  // from under the installer's or guardian's name.
  if (!platform::IsAbsolutePath(serverRoot)) {
    throw EStarterError(EStarterError::TKind::Registry,
                        serverRoot.empty() ? WithProblem("No server root in 'RootDirectory' of key '" +
                                                         std::string(kRegistryKey) + "'; nothing was started")
                                           : "Server root '" + serverRoot +
                                                 "' in 'RootDirectory' is no absolute path; nothing was started");
  }
  // A launch that fails does not stop the steps after it; it is reported and makes the
  // run's exit code 1, so that a broken installation does not pass for a working one.
  bool allStarted = true;
  if (IsWinNT) {
    const std::string installer = serverRoot + kServiceInstaller;
    // A root with a blank ("C:\Program Files\...") is quoted, or the installer would get
    // it as several arguments.
    const std::string rootArgument = serverRoot.find(' ') == std::string::npos ? serverRoot : "\"" + serverRoot + "\"";
    const std::string installParameters = " install " + rootArgument + " -auto";
    const int installed =
        RunAndWait(kOwnerWindow, kShellVerb, installer, installParameters, serverRoot, kSwHide, kInstallTimeLimit);
    host.Report("Ran " + LaunchText(installer, installParameters, serverRoot) + ": " + WaitReport(installed) + ".");
    if (installed == 3) {
      ReportLaunchFailure(installer);
      allStarted = false;
    }
    const bool started = host.ShellExecute(kOwnerWindow, kShellVerb, installer, " start ", serverRoot, kSwHide);
    host.Report((started ? "Started " : "Could not start ") + LaunchText(installer, " start ", serverRoot) + ".");
    if (!started) {
      ReportLaunchFailure(installer);
      allStarted = false;
    }
  } else {
    const std::string guardian = serverRoot + GuardianExe;
    const bool started = host.ShellExecute(kOwnerWindow, kShellVerb, guardian, " -a", serverRoot, kSwHide);
    host.Report((started ? "Started " : "Could not start ") + LaunchText(guardian, " -a", serverRoot) + ".");
    if (!started) {
      ReportLaunchFailure(guardian);
      allStarted = false;
    }
  }
  return allStarted;
}

std::string LastResortText(const std::exception& error) {
  std::string firstLine = "dbprep stopped by an error";
  if (const auto* starter = dynamic_cast<const EStarterError*>(&error)) {
    firstLine = starter->Kind() == EStarterError::TKind::InOut ? "dbprep stopped by an input/output error"
                                                               : "dbprep stopped by a registry error";
  }
  std::string message = error.what();
  if (message.empty() || message.back() != '.') message += '.';
  return firstLine + "\n" + message;
}

int RunProgram(THost& host) {
  Startup(host);
  try {
    if (!StartServer()) return 1;
  } catch (const std::exception& e) {
    host.MessageBox(LastResortText(e), kErrorBoxTitle);
    return 1;
  }
  return 0;
}

}  // namespace dbprep
