#pragma once
// dbprep: makes the InterBase 6 server in the program's own directory the machine's
// InterBase installation and starts it, unless a server or its guardian already runs.
//
// The run, in order: leave at once when a server or guardian window exists; replace the
// registry key with the five values that point at our directory; make sure the
// services file names gds_db; read the server root back from the key; then install and
// start the service (NT family) or start the guardian (9x). Everything runs on one
// thread; the only wait is the install's, bounded by kInstallTimeLimit.
//
// Errors are EStarterError exceptions with the message that the last-resort report
// shows; nothing in the run catches them.
//
// Nothing is ever launched by a relative or empty path: when the server root read back
// from the registry is not an absolute path (the key could not be written or read), the
// run stops with the last-resort report instead of starting whatever program of that
// name lies in the folder dbprep was started from. The registry step's changes reach the
// store before the services step. With the POSIX file store they reach it as one whole,
// so a run that stops inside the registry step leaves the store as it was; on Windows
// each value reaches the registry as it is written. The store is held from the write
// through the services step to the read-back of the server root, so the root read is
// the one written; and a store that another user could change (see
// platform::TRegistryStore::Trusted) ends the run before anything is written.

#include "dbprep/host.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace dbprep {

inline constexpr char kRegistryKey[] = "\\Software\\Borland\\Interbase\\CurrentVersion";
inline constexpr char kServerWindowClass[] = "IB_Server";
inline constexpr char kGuardianWindowClass[] = "IB_Guard";
inline constexpr char kServicesEntry[] = "gds_db          3050/tcp";
inline constexpr char kServiceName[] = "gds_db";
inline constexpr char kCommentMark = '#';
inline constexpr char kServiceInstaller[] = "instsvc.exe";
inline constexpr char kShellVerb[] = "Open";
inline constexpr int kSwHide = 0;
inline constexpr std::uint32_t kInstallTimeLimit = 10000;
// SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT | SEE_MASK_FLAG_NO_UI
inline constexpr std::uint32_t kLaunchAndWaitMask = 0x540;
inline constexpr char kErrorBoxTitle[] = "Application Error";
inline constexpr std::uint32_t kVerPlatformWin32NT = 2;

// Program-wide values, set by Startup and never changed afterwards.
extern bool IsWinNT;
extern std::string GuardianExe;       // "ibwatch.exe"
extern std::string ServicesFileName;  // "services"

class EStarterError : public std::runtime_error {
public:
  enum class TKind { InOut, Registry };
  EStarterError(TKind kind, const std::string& message) : std::runtime_error(message), FKind(kind) {}
  TKind Kind() const noexcept { return FKind; }

private:
  TKind FKind;
};

// The registry accessor of one run: a root key, KEY_ALL_ACCESS at every open and
// create, and at most one open key, closed (never flushed) when another is opened and
// when the accessor goes.
class TRegistry {
public:
  TRegistry(THost& host, THKey rootKey);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // key may start with '\' (absolute under the root key). False when it did not open.
  bool OpenKey(const std::string& key, bool canCreate);
  bool KeyExists(const std::string& key);
  // Deletes the key and everything below it, subkeys from the highest index down.
  bool DeleteKey(const std::string& key);
  void CloseKey();
  // Makes the changes so far reach the store and lets it go; raises "Failed to save key
  // '<key>'" (with the store's reason) when they cannot.
  void Flush(const std::string& key);
  // The same, but the store stays held until Flush (or the accessor goes), so that
  // nobody can change it between a write and its read-back.
  void FlushHeld(const std::string& key);
  // Raises "Failed to set data for '<name>'".
  void WriteString(const std::string& name, const std::string& value);
  // Empty when the value is absent; raises "Invalid data type for '<name>'" when it is
  // no string value. The text runs to its first NUL.
  std::string ReadString(const std::string& name);

private:
  void DeleteTree(THKey parent, const std::string& subKey);

  THost& FHost;
  THKey FRootKey;
  THKey FCurrentKey = 0;
  bool FHeld = false;  // FlushHeld kept the store
};

// Start-up: the version query and the program-wide values. host serves every later call.
void Startup(THost& host);

// True when the server runs already or every launch started; false when one did not
// (each such launch is reported through THost::Warn).
bool StartServer();
bool IsServerRunning();
// The class of the running server's or guardian's window; empty when none runs.
std::string RunningServerWindow();
void WriteServerRegistry(TRegistry& registry);
void AddServicesEntry();
std::string GetWindowsDir();
int RunAndWait(TWindowHandle owner, const std::string& verb, const std::string& file, const std::string& parameters,
               const std::string& directory, int show, std::uint32_t timeLimitMs);

// The text of the last-resort report: a line that names the error, then its message
// ending in a full stop.
std::string LastResortText(const std::exception& error);

// The whole program: start-up, the run, and the last-resort report when an error ends
// it. Gives the exit code: 1 after the last-resort report or a launch that did not
// start, 0 otherwise.
int RunProgram(THost& host);

}  // namespace dbprep
