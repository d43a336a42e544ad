// Placeholders for the Windows backends that another branch writes (sockets, threads,
// registry, system info, window lookup, launches, child processes, text codec), so that
// the Windows build links until that branch is merged. Every placeholder fails the way
// its header allows for a failure; none of them pretends to work. This file goes away
// with the merge.
#include <winsock2.h>
#include <windows.h>

#include <thread>

#include "platform/child_process.h"
#include "platform/launch.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "platform/system_info.h"
#include "platform/text_codec.h"
#include "platform/thread.h"
#include "platform/windows_lookup.h"

// windows.h names its ANSI/wide pairs by macros that would rename ours.
#undef GetModuleFileName
#undef GetWindowsDirectory

namespace platform {

namespace {
// The [[noreturn]] mark lets Read and Connect, which must yield a value, consist of this call
// alone without a return statement.
[[noreturn]] void NoSockets() { throw TSocketError("sockets are not built for Windows yet", WSAEAFNOSUPPORT); }
}  // namespace

// The source is set to -1, the same value Close writes, so only one of the two objects holds the
// handle number afterwards.
TSocket::TSocket(TSocket&& other) noexcept : FHandle(other.FHandle) { other.FHandle = -1; }
// Swapping closes nothing: the target's former handle number passes to other, and assigning an
// object to itself changes nothing.
TSocket& TSocket::operator=(TSocket&& other) noexcept {
  std::swap(FHandle, other.FHandle);
  return *this;
}
// Nothing among these placeholders opens a socket, so there is none to release here.
TSocket::~TSocket() = default;
std::size_t TSocket::Read(void*, std::size_t) { NoSockets(); }
bool TSocket::PeerClosed() { return true; }
void TSocket::Write(const void*, std::size_t) { NoSockets(); }
void TSocket::SetReadTimeout(int) {}
// Answers at once, whatever the time limit, so a caller goes straight on to Read, which throws.
bool TSocket::WaitReadable(int) { return true; }
std::string TSocket::PeerAddress() const { return {}; }
void TSocket::Shutdown() noexcept {}
void TSocket::ShutdownSending() noexcept {}
void TSocket::Close() noexcept { FHandle = -1; }

TListener::TListener(TListener&& other) noexcept : FHandle(other.FHandle) { other.FHandle = -1; }
TListener& TListener::operator=(TListener&& other) noexcept {
  std::swap(FHandle, other.FHandle);
  return *this;
}
TListener::~TListener() = default;
// Throws TBindError rather than going through NoSockets, so code that handles a failed bind
// catches this as well.
TListener TListener::Listen(const std::string&, int, int) {
  throw TBindError("sockets are not built for Windows yet", WSAEAFNOSUPPORT);
}
int TListener::Port() const { return 0; }
// ShutDown comes back without any waiting and the socket argument stays as it was, so a loop that
// accepts until shutdown ends on its first turn.
TListener::TAcceptResult TListener::Accept(TSocket&) { return TAcceptResult::ShutDown; }
void TListener::Shutdown() noexcept {}
void TListener::Close() noexcept { FHandle = -1; }
TSocket Connect(const std::string&, int, int) { NoSockets(); }
int MaxListenQueue() noexcept { return SOMAXCONN; }
std::size_t RaiseOpenFileLimit(std::size_t count) { return count; }

// This one does real work; only the second argument is ignored. The try block covers starting the
// thread, where std::system_error becomes TThreadStartError. An exception thrown by body is raised
// on the new thread, out of reach of this catch, and ends the process through std::terminate.
void StartDetachedThread(std::function<void()> body, std::size_t) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    throw TThreadStartError(e.what());
  }
}

std::string DefaultRegistryPath() { return {}; }
bool NormalizeRegistryText(const std::string&, std::string&, std::string& problem) {
  problem = "the registry store is not built for Windows yet";
  return false;
}
void SetRegistryReadCall(TRegistryReadCall) {}
// Empty, but defined ahead of the constructor and destructor, because the smart pointer that owns
// the batch needs a complete type to delete it.
struct TRegistryStore::TBatch {};
// Construction succeeds and records the problem text straight away; the failure shows as a code
// from the calls below.
TRegistryStore::TRegistryStore(std::string path) : FPath(std::move(path)), FProblem("not built for Windows yet") {}
TRegistryStore::~TRegistryStore() = default;
// This and the other key and value calls leave their output arguments untouched, so a caller must
// check the code before reading them.
int TRegistryStore::OpenKey(THKey, const std::string&, TRegAccess, THKey&) { return kRegIoFailed; }
int TRegistryStore::CreateKey(THKey, const std::string&, TRegAccess, THKey&) { return kRegIoFailed; }
int TRegistryStore::QueryInfoKey(THKey, std::uint32_t&, std::uint32_t&) { return kRegIoFailed; }
int TRegistryStore::EnumKey(THKey, std::uint32_t, std::string&) { return kRegIoFailed; }
int TRegistryStore::DeleteKey(THKey, const std::string&) { return kRegIoFailed; }
int TRegistryStore::SetValue(THKey, const std::string&, std::uint32_t, const std::string&) { return kRegIoFailed; }
int TRegistryStore::QueryValue(THKey, const std::string&, std::uint32_t&, std::string&) { return kRegIoFailed; }
int TRegistryStore::EnumValue(THKey, std::uint32_t, std::string&, std::uint32_t&, std::string&) { return kRegIoFailed; }
int TRegistryStore::CloseKey(THKey) { return kRegIoFailed; }
int TRegistryStore::Commit() { return kRegIoFailed; }
// SetValue and CreateKey store nothing, so no change can be waiting for Commit.
bool TRegistryStore::HasChanges() const noexcept { return false; }
bool TRegistryStore::Writable() const { return false; }

bool GetPlatformId(std::uint32_t&) { return false; }
std::string GetModuleFileName() { return {}; }
// A length of 0 comes with an unwritten buffer, without even a terminator, so the result must be
// tested before the buffer is read.
std::size_t GetWindowsDirectory(char*, std::size_t) { return 0; }
bool IsReadOnlyFile(const std::string&) { return false; }
void ShowErrorBox(const std::string&, const std::string&) {}

bool TopLevelWindowExists(const std::string&) { return false; }

bool IsAbsolutePath(const std::string&) { return false; }
std::vector<std::string> SplitParameters(const std::string&) { return {}; }
bool LaunchWithHandle(const std::string&, const std::string&, const std::string&, TProcessHandle&) { return false; }
bool LaunchDetached(const std::string&, const std::string&, const std::string&) { return false; }
// Fails immediately instead of waiting out the time limit.
std::uint32_t WaitForProcess(TProcessHandle, std::uint32_t) { return kWaitFailed; }
void CloseProcess(TProcessHandle) {}

TChildProcess::TChildProcess(TChildProcess&& other) noexcept : FId(other.FId), FOutput(other.FOutput) {
  other.FId = -1;
}
// The id and the output are exchanged together so that they stay a pair.
TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  std::swap(FId, other.FId);
  std::swap(FOutput, other.FOutput);
  return *this;
}
TChildProcess::~TChildProcess() = default;
TChildProcess TChildProcess::Start(const std::vector<std::string>&) {
  throw TChildProcessError("child processes are not built for Windows yet");
}
// A loop that reads lines until false stops at once, with its string unchanged.
bool TChildProcess::ReadLine(std::string&) { return false; }
TProcessStatus TChildProcess::Status() const { return {}; }
int TChildProcess::Stop() { return -1; }
int TChildProcess::Wait() { return -1; }

// The bytes come back unconverted. ASCII is the same in GBK and UTF-8, so "A" (0x41) is right
// either way, while other characters keep their GBK bytes.
std::string GbkToUtf8(const std::string& gbk) { return gbk; }
std::string DisplayToUtf8(const std::string& text) { return text; }
bool IsUtf8(const std::string&) { return false; }
std::string Utf8ToGbk(const std::string& utf8) { return utf8; }

}  // namespace platform
