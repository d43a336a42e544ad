#pragma once
// The multi-threaded TCP server under the command server component: listening sockets,
// one thread per accepted connection, line reading and writing, the locked list of live
// connections, and switching off with a bounded wait.
//
// Steps. On each connection's own thread the server calls ConnectStep once, then
// ExecuteStep for as long as it returns true and the connection is open, and finally,
// always, DisconnectStep; then it takes the connection off the list, frees its data slot
// and closes its socket. If ConnectStep raises, ExecuteStep is skipped. The default steps
// only call the events OnConnect, OnExecute and OnDisconnect; a descendant overrides them.
//
// Lifetime. A connection thread holds shared ownership of the connection list and of its
// own TIdPeerThread, so it never touches freed memory. It calls the steps (virtual
// functions of this object) only while the object is alive: destruction waits for
// every step call in progress, except where a step has released the server with
// RunReleased (a long handler). A thread that finds the server destroyed when it comes
// back skips the remaining steps and just ends. A descendant that overrides a step must
// call Shutdown() first thing in its own destructor.
//
// Thread safety: properties and events are set while the server is inactive. Active is
// switched, and the server destroyed, by the application's thread, never from a handler.
// Everything a connection thread uses is safe across connections.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cmdserver/line_connection.h"
#include "cmdserver/timed_mutex.h"
#include "cmdserver/worker_threads.h"
#include "platform/socket.h"

namespace cmdserver {

inline constexpr const char* kCouldNotBind = "Could not bind socket. Address and port are already in use.";
// Stack of a connection thread; the steps keep little on it.
inline constexpr std::size_t kConnectionStackSize = 256 * 1024;
// Connection threads kept waiting for the next connection, and for how long: enough for a
// steady stream of short sessions, gone soon after it stops.
inline constexpr std::size_t kMaxParkedConnectionThreads = 64;
inline constexpr std::chrono::milliseconds kParkedConnectionThreadLinger{2000};
// Connections open at once unless set otherwise: room for a thousand and more idle
// sessions, while the threads (a stack each) stay within a small address space.
inline constexpr std::size_t kDefaultMaxConnections = 2000;
// The one line a connection beyond MaxConnections gets before it is closed.
inline constexpr const char* kTooManyConnections = "421 Too many connections, try again later.";
// Connections one address may hold before login unless set otherwise (0: no limit).
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 8;
// The last line of a connection still before login when the server is switched off.
inline constexpr const char* kServerStopping = "421 Server stopping, closing the connection.";
// Replies a peer may leave unread before its connection is closed: what one connection
// can make the system hold for it stays small.
inline constexpr std::size_t kMaxUnsentReplies = 64 * 1024;
// TCP keepalive of every accepted connection, so that a peer gone without a word (a
// machine switched off, a cable pulled) does not hold its place for ever.
inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;
// Handles the process needs besides its connections (standard streams, listeners, the
// reserve for refusals, the files of an import run): kept out of MaxConnections when it
// is fitted to the open-file limit.
inline constexpr std::size_t kHandlesBesideConnections = 64;

// The connections that fit an open-file limit beside the handles the process needs
// otherwise (at least 1).
std::size_t ConnectionsWithin(std::size_t openFileLimit) noexcept;

// The plain root object: what a data slot holds.
class TObject {
public:
  virtual ~TObject() = default;
};

// Switching on failed: a binding could not be bound. The text is kCouldNotBind when the
// address and port are in use, "Could not bind socket. " and the system's reason otherwise.
class TBindFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An accepted socket as a line connection.
class TConnection : public TLineConnection {
public:
  explicit TConnection(platform::TSocket socket) : FSocket(std::move(socket)) {}

  std::string ReadLn() override;
  void WriteLn(const std::string& text) override;
  void Disconnect() noexcept override;
  void EndWith(const std::string& text) noexcept override;
  bool DisconnectedHere() const noexcept override { return FDisconnected; }
  bool Connected() override;
  void Close() noexcept override { FSocket.Close(); }
  std::string PeerAddress() const override { return FSocket.PeerAddress(); }

private:
  platform::TSocket FSocket;
  TLineBuffer FBuffer;  // bytes received and not yet returned
  std::atomic<bool> FDisconnected{false};
  TTimedMutex FWriteMutex;  // one line at a time: the owner's replies, another's last line
};

struct TServerCore;

// A connection's thread object: its connection and its data slot, handed to every event.
class TIdPeerThread : public std::enable_shared_from_this<TIdPeerThread> {
public:
  TIdPeerThread(std::shared_ptr<TServerCore> core, std::unique_ptr<TLineConnection> connection);
  TIdPeerThread(const TIdPeerThread&) = delete;
  TIdPeerThread& operator=(const TIdPeerThread&) = delete;
  ~TIdPeerThread();

  TLineConnection& Connection() noexcept { return *FConnection; }
  // The peer's numeric address as it was when the connection was taken.
  const std::string& PeerAddress() const noexcept { return FPeerAddress; }
  // The data slot. Reading it is for the connection's own thread (others go through the
  // locked list). Setting and freeing take the list lock, so that a visitor of the list
  // sees either the object or an empty slot; so never call them while holding LockList().
  TObject* Data() const noexcept { return FData.get(); }
  void SetData(std::unique_ptr<TObject> data);
  void FreeData();

private:
  friend class TIdTCPServer;
  friend struct TServerCore;
  std::shared_ptr<TServerCore> FCore;
  std::unique_ptr<TLineConnection> FConnection;
  std::unique_ptr<TObject> FData;
  std::string FPeerAddress;
  // Under the list lock: still before login (counted for its address), and closed to
  // make room for another (no longer counted against MaxConnections).
  bool FBeforeLogin = false;
  bool FEvicted = false;
  std::uint64_t FTakenAs = 0;  // under the list lock: the order of acceptance
};

using TIdServerThreadEvent = std::function<void(TIdPeerThread& AThread)>;

// One address and port to listen on. IP "" or "0.0.0.0" means every local interface.
struct TIdSocketHandle {
  std::string IP;
  int Port = 0;
};

// The live-connection list, held locked for as long as this object lives. Entries are in
// the order of acceptance. Do not send or wait on anything while holding it.
class TLockedThreadList {
public:
  TLockedThreadList(std::mutex& mutex, const std::vector<std::shared_ptr<TIdPeerThread>>& list)
      : FLock(mutex), FList(list) {}
  std::size_t Count() const noexcept { return FList.size(); }
  TIdPeerThread& operator[](std::size_t index) const { return *FList[index]; }

private:
  std::unique_lock<std::mutex> FLock;
  const std::vector<std::shared_ptr<TIdPeerThread>>& FList;
};

// Raised by RunReleased when the server was destroyed while the call ran; the connection
// thread then ends without touching the server. Deliberately not a std::exception, so that
// handlers' catch blocks let it through.
struct TServerGone {};

class TIdTCPServer {
public:
  TIdTCPServer();
  TIdTCPServer(const TIdTCPServer&) = delete;
  TIdTCPServer& operator=(const TIdTCPServer&) = delete;
  virtual ~TIdTCPServer();

  bool Active() const noexcept { return FActive; }
  // On: listens on every binding (adding the any-address at DefaultPort when there is
  // none); raises TBindFailed and stays off when a binding cannot be bound. Off: stops
  // listening, closes every live connection (one still before login gets
  // kServerStopping first, if it takes it at once), then looks every 250 ms, at most
  // TerminateWaitTime / 250 times, whether the list has emptied.
  void SetActive(bool value);
  std::vector<TIdSocketHandle>& Bindings() noexcept { return FBindings; }
  // Port actually listened on by binding index while active (0 otherwise).
  int BoundPort(std::size_t index = 0) const;
  int DefaultPort() const noexcept { return FDefaultPort; }
  void SetDefaultPort(int value) noexcept { FDefaultPort = value; }
  // Connections the system may hold ready for accepting: the system's maximum unless set
  // before switching on. A short queue drops the handshakes of a burst of clients, which
  // then wait for the system's retries, seconds each.
  int ListenQueue() const noexcept { return FListenQueue; }
  void SetListenQueue(int value) noexcept { FListenQueue = value; }
  // Connections open at once (kDefaultMaxConnections unless set before switching on).
  // When they are all taken, a new one is served if its address holds fewer connections
  // before login than the address holding most: that address's oldest one before login
  // (of several holding as many, the one whose oldest is oldest) gets kTooManyConnections
  // and is closed. Otherwise the new one gets that line and is
  // closed at once; the others go on.
  std::size_t MaxConnections() const noexcept { return FMaxConnections; }
  void SetMaxConnections(std::size_t value) noexcept { FMaxConnections = value; }
  // Connections one address may hold before login (0: no limit; none unless set before
  // switching on). One more from it gets kTooManyConnections and is closed at once.
  // A connection counts as before login until a step calls SetLoggedIn for it.
  std::size_t MaxConnectionsPerAddress() const noexcept { return FMaxConnectionsPerAddress; }
  void SetMaxConnectionsPerAddress(std::size_t value) noexcept { FMaxConnectionsPerAddress = value; }
  int TerminateWaitTime() const noexcept { return FTerminateWaitTime; }
  void SetTerminateWaitTime(int milliseconds) noexcept { FTerminateWaitTime = milliseconds; }

  // The live-connection list, locked until the returned object goes.
  TLockedThreadList LockList() const;

  // Switches off and waits for the step calls in progress; later, connection threads no
  // longer call into this object. Called by the destructors; idempotent.
  void Shutdown();

  // Serves one connection on the calling thread, as an accepted one is served on its own:
  // it is in the live-connection list while its steps run. Returns when it has ended.
  // For driving the dialogue without sockets (tests, fuzzing); the server may be inactive.
  void ServeConnection(std::unique_ptr<TLineConnection> connection);

  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnExecute;
  TIdServerThreadEvent OnDisconnect;

protected:
  // The connection has logged in: it no longer counts against its address's limit and
  // is never closed to make room for another.
  static void SetLoggedIn(TIdPeerThread& AThread);

  virtual void ConnectStep(TIdPeerThread& AThread);
  // Default: runs OnExecute and returns true when it is assigned, false when it is not.
  virtual bool ExecuteStep(TIdPeerThread& AThread);
  virtual void DisconnectStep(TIdPeerThread& AThread);

  // Runs a connection's body on a thread of its own (a parked one when there is one);
  // raises platform::TThreadStartError when it cannot.
  virtual void StartConnectionThread(std::function<void()> body);

  // Runs call with the server released: this object may be destroyed meanwhile, so call
  // must not touch it (copy what it needs first). Raises TServerGone afterwards if it was
  // destroyed; otherwise returns call's result or lets its exception through.
  template <class F>
  static auto RunReleased(TIdPeerThread& AThread, F&& call) -> decltype(call());

private:
  static void Release(TServerCore& core) noexcept;
  static bool Reenter(TServerCore& core) noexcept;
  void ListenLoop(std::size_t index);
  // Takes an accepted socket: refuses it beyond MaxConnections, else starts its thread.
  void TakeConnection(platform::TSocket socket);
  static void RunConnection(std::shared_ptr<TServerCore> core, std::shared_ptr<TIdPeerThread> thread);

  std::shared_ptr<TServerCore> FCore;
  std::vector<TIdSocketHandle> FBindings;
  std::vector<platform::TListener> FListeners;
  std::vector<std::thread> FListenThreads;
  bool FActive = false;
  int FDefaultPort = 0;
  int FTerminateWaitTime = 5000;
  int FListenQueue = platform::MaxListenQueue();
  std::size_t FMaxConnections = kDefaultMaxConnections;
  std::size_t FMaxConnectionsPerAddress = 0;
  TWorkerThreads FWorkers{kConnectionStackSize, kMaxParkedConnectionThreads, kParkedConnectionThreadLinger};
};

template <class F>
auto TIdTCPServer::RunReleased(TIdPeerThread& AThread, F&& call) -> decltype(call()) {
  TServerCore& core = *AThread.FCore;
  Release(core);
  if constexpr (std::is_void_v<decltype(call())>) {
    try {
      call();
    } catch (...) {
      if (!Reenter(core)) throw TServerGone{};
      throw;
    }
    if (!Reenter(core)) throw TServerGone{};
  } else {
    try {
      auto result = call();
      if (!Reenter(core)) throw TServerGone{};
      return result;
    } catch (const TServerGone&) {
      throw;
    } catch (...) {
      if (!Reenter(core)) throw TServerGone{};
      throw;
    }
  }
}

}  // namespace cmdserver
