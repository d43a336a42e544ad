#include "cmdserver/tcp_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

#include <sodium.h>

#include "platform/thread.h"

namespace cmdserver {

// What the server and its connection threads share. Outlives the server object for as
// long as a connection thread still runs.
struct TServerCore {
  std::mutex FListMutex;
  std::condition_variable FListEmpty;
  std::vector<std::shared_ptr<TIdPeerThread>> FList;
  // Under FListMutex: the connections before login of each address, oldest first, and
  // how many of the list have been closed to make room and not yet ended.
  std::map<std::string, std::deque<TIdPeerThread*>> FBeforeLogin;
  std::size_t FEvicted = 0;
  std::uint64_t FTaken = 0;  // connections counted so far, for their order

  // The bookkeeping of connections before login, under FListMutex.
  void CountBeforeLogin(TIdPeerThread& thread);
  void UncountBeforeLogin(TIdPeerThread& thread);
  // Takes one connection out of the list, under FListMutex.
  void Remove(const std::shared_ptr<TIdPeerThread>& thread);

  std::mutex FOwnerMutex;
  std::condition_variable FOwnerIdle;
  TIdTCPServer* FOwner = nullptr;  // null once the server object is going away
  int FCalls = 0;                  // connection threads inside a step right now
};

namespace {
constexpr std::size_t kReadChunk = 4096;
// How long a last line from another thread waits for a reply being sent.
constexpr std::chrono::milliseconds kLastLineWait{20};
}  // namespace

void TServerCore::CountBeforeLogin(TIdPeerThread& thread) {
  thread.FTakenAs = ++FTaken;
  FBeforeLogin[thread.PeerAddress()].push_back(&thread);
  thread.FBeforeLogin = true;
}

void TServerCore::UncountBeforeLogin(TIdPeerThread& thread) {
  if (!thread.FBeforeLogin) return;
  thread.FBeforeLogin = false;
  auto found = FBeforeLogin.find(thread.PeerAddress());
  if (found == FBeforeLogin.end()) return;
  auto& held = found->second;
  if (auto at = std::find(held.begin(), held.end(), &thread); at != held.end()) held.erase(at);
  if (held.empty()) FBeforeLogin.erase(found);
}

// Short sessions come and go at the list's end while thousands of long ones stay in
// front: searched from the back, so the lock is held for the few entries after it, not
// for the whole list.
void TServerCore::Remove(const std::shared_ptr<TIdPeerThread>& thread) {
  UncountBeforeLogin(*thread);
  if (thread->FEvicted) {
    thread->FEvicted = false;
    --FEvicted;
  }
  const auto found = std::find(FList.rbegin(), FList.rend(), thread);
  if (found != FList.rend()) FList.erase(std::next(found).base());
  if (FList.empty()) FListEmpty.notify_all();
}

// ---- TConnection ----

std::string TConnection::ReadLn() {
  std::string line;
  for (;;) {
    if (FDisconnected) {
      FBuffer.Clear();
      throw TConnectionError(kConnectionClosedGracefully);
    }
    if (FBuffer.TakeLine(line, MaxLineLength())) return line;
    if (auto deadline = ReadDeadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now());
      if (left.count() <= 0 || !FSocket.WaitReadable(static_cast<int>(left.count()))) {
        throw TReadDeadlinePassed();
      }
    }
    char chunk[kReadChunk];
    std::size_t n;
    try {
      n = FSocket.Read(chunk, sizeof chunk);
    } catch (const platform::TSocketError& e) {
      Disconnect();
      throw TConnectionError(e.what());
    }
    if (n == 0) {
      // The peer is gone: the connection is closed here too, so nothing more is sent,
      // and bytes after the last LF never form a line.
      Disconnect();
      FBuffer.Clear();
      throw TConnectionError(kConnectionClosedGracefully);
    }
    FBuffer.Append(chunk, n);
    sodium_memzero(chunk, n);
  }
}

void TConnection::WriteLn(const std::string& text) {
  if (FDisconnected) throw TConnectionError(kConnectionClosedGracefully);
  std::string out;
  out.reserve(text.size() + 2);
  out.append(text).append("\r\n");
  std::lock_guard lock(FWriteMutex);
  try {
    FSocket.Write(out.data(), out.size());
  } catch (const platform::TSocketError&) {
    // A peer that leaves too much unread is not waited for: it is closed here.
    Disconnect();
    throw TConnectionError(kConnectionClosedGracefully);
  }
}

void TConnection::Disconnect() noexcept {
  FDisconnected = true;
  FSocket.Shutdown();
}

void TConnection::EndWith(const std::string& text) noexcept {
  {
    // A reply being sent is let finish (a line before login is short and goes out at
    // once); one still waiting for the peer after that is not waited for: the line would
    // be cut into it, and the shutdown below ends that write.
    std::unique_lock lock(FWriteMutex, kLastLineWait);
    if (lock.owns_lock() && !FDisconnected) {
      try {
        const std::string out = text + "\r\n";
        FSocket.WriteNow(out.data(), out.size());
      } catch (...) {
      }
    }
  }
  Disconnect();
}

bool TConnection::Connected() {
  if (FDisconnected) return false;
  if (FBuffer.HasLine()) return true;
  return !FSocket.PeerClosed();
}

// ---- TIdPeerThread ----

TIdPeerThread::TIdPeerThread(std::shared_ptr<TServerCore> core, std::unique_ptr<TLineConnection> connection)
    : FCore(std::move(core)), FConnection(std::move(connection)), FPeerAddress(FConnection->PeerAddress()) {}

TIdPeerThread::~TIdPeerThread() = default;

void TIdPeerThread::SetData(std::unique_ptr<TObject> data) {
  {
    std::lock_guard lock(FCore->FListMutex);
    FData.swap(data);
  }
  // data now holds the previous object, freed here, outside the lock.
}

void TIdPeerThread::FreeData() { SetData(nullptr); }

// ---- TIdTCPServer ----

TIdTCPServer::TIdTCPServer() : FCore(std::make_shared<TServerCore>()) { FCore->FOwner = this; }

TIdTCPServer::~TIdTCPServer() { Shutdown(); }

void TIdTCPServer::Shutdown() {
  SetActive(false);
  FWorkers.Close();
  std::unique_lock lock(FCore->FOwnerMutex);
  FCore->FOwner = nullptr;
  FCore->FOwnerIdle.wait(lock, [&] { return FCore->FCalls == 0; });
}

TLockedThreadList TIdTCPServer::LockList() const { return TLockedThreadList(FCore->FListMutex, FCore->FList); }

int TIdTCPServer::BoundPort(std::size_t index) const {
  return index < FListeners.size() ? FListeners[index].Port() : 0;
}

void TIdTCPServer::SetActive(bool value) {
  if (value == FActive) return;
  if (value) {
    if (FBindings.empty()) FBindings.push_back({"0.0.0.0", FDefaultPort});
    std::vector<platform::TListener> listeners;
    for (const auto& binding : FBindings) {
      std::string address = binding.IP == "0.0.0.0" ? std::string() : binding.IP;
      try {
        listeners.push_back(platform::TListener::Listen(address, binding.Port, FListenQueue));
      } catch (const platform::TBindError& e) {
        if (e.AddressInUse()) throw TBindFailed(kCouldNotBind);
        throw TBindFailed(std::string("Could not bind socket. ") + e.what());
      } catch (const platform::TSocketError& e) {
        throw TBindFailed(std::string("Could not bind socket. ") + e.what());
      }
    }
    FListeners = std::move(listeners);
    FActive = true;
    for (std::size_t i = 0; i < FListeners.size(); ++i) {
      FListenThreads.emplace_back([this, i] { ListenLoop(i); });
    }
    return;
  }

  for (auto& listener : FListeners) listener.Shutdown();
  for (auto& thread : FListenThreads) thread.join();
  FListenThreads.clear();
  FListeners.clear();
  FActive = false;

  std::unique_lock lock(FCore->FListMutex);
  // Logins waiting for their check hear why they end, at once.
  for (auto& entry : FCore->FList) {
    if (entry->FBeforeLogin) {
      entry->Connection().EndWith(kServerStopping);
    } else {
      entry->Connection().Disconnect();
    }
  }
  int looks = FTerminateWaitTime / 250;
  if (looks > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250) * looks;
    FCore->FListEmpty.wait_until(lock, deadline, [&] { return FCore->FList.empty(); });
  }
}

void TIdTCPServer::ListenLoop(std::size_t index) {
  platform::TListener& listener = FListeners[index];
  for (;;) {
    platform::TSocket socket;
    auto result = listener.Accept(socket);
    if (result == platform::TListener::TAcceptResult::ShutDown) return;
    if (result == platform::TListener::TAcceptResult::OverLimit) {
      // Taken with the reserve handle: it hears why, and the handle is free again.
      TConnection refused(std::move(socket));
      refused.EndWith(kTooManyConnections);
      refused.Close();
      continue;
    }
    if (result == platform::TListener::TAcceptResult::Failed) {
      // Out of handles, most likely: let connections end before trying again.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    try {
      TakeConnection(std::move(socket));
    } catch (...) {
      // Out of memory for the connection's own objects: the socket has been closed on
      // the way out; keep listening, giving ending connections a moment to free theirs.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void TIdTCPServer::TakeConnection(platform::TSocket socket) {
  socket.SetKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
  try {
    socket.SetSendLimit(kMaxUnsentReplies);
  } catch (const platform::TSocketError&) {
    return;  // the socket is no longer usable
  }
  auto thread = std::make_shared<TIdPeerThread>(FCore, std::make_unique<TConnection>(std::move(socket)));
  bool taken = false;
  {
    std::lock_guard lock(FCore->FListMutex);
    TServerCore& core = *FCore;
    const auto mine = core.FBeforeLogin.find(thread->PeerAddress());
    const std::size_t held = mine == core.FBeforeLogin.end() ? 0 : mine->second.size();
    if (FMaxConnectionsPerAddress == 0 || held < FMaxConnectionsPerAddress) {
      if (core.FList.size() - core.FEvicted < FMaxConnections) {
        taken = true;
      } else {
        // Full: the address holding most before login gives up its oldest one, unless
        // that is this address (or one holding as few): then the newcomer goes. Of
        // addresses holding as many, the oldest connection goes, so that one just taken
        // (an operator's, say) is not the first to make room again.
        auto most = core.FBeforeLogin.end();
        for (auto it = core.FBeforeLogin.begin(); it != core.FBeforeLogin.end(); ++it) {
          if (most == core.FBeforeLogin.end() || it->second.size() > most->second.size() ||
              (it->second.size() == most->second.size() &&
               it->second.front()->FTakenAs < most->second.front()->FTakenAs))
            most = it;
        }
        if (most != core.FBeforeLogin.end() && most->second.size() > held) {
          TIdPeerThread& oldest = *most->second.front();
          core.UncountBeforeLogin(oldest);  // may erase most
          oldest.FEvicted = true;
          ++core.FEvicted;
          // Under the lock, so that its socket is still open; EndWith never waits.
          oldest.Connection().EndWith(kTooManyConnections);
          taken = true;
        }
      }
    }
    if (taken) {
      core.FList.push_back(thread);
      core.CountBeforeLogin(*thread);
    }
  }
  if (!taken) {
    // A fresh socket's send buffer is empty, so this short line goes out at once.
    thread->Connection().EndWith(kTooManyConnections);
    thread->Connection().Close();
    return;
  }
  try {
    StartConnectionThread([core = FCore, thread] { RunConnection(core, thread); });
  } catch (...) {
    // No thread for it: drop this connection, keep listening.
    {
      std::lock_guard lock(FCore->FListMutex);
      FCore->Remove(thread);
    }
    thread->Connection().Disconnect();
    thread->Connection().Close();
  }
}

void TIdTCPServer::ServeConnection(std::unique_ptr<TLineConnection> connection) {
  auto thread = std::make_shared<TIdPeerThread>(FCore, std::move(connection));
  {
    std::lock_guard lock(FCore->FListMutex);
    FCore->FList.push_back(thread);
    FCore->CountBeforeLogin(*thread);
  }
  RunConnection(FCore, thread);
}

void TIdTCPServer::StartConnectionThread(std::function<void()> body) { FWorkers.Run(std::move(body)); }

void TIdTCPServer::Release(TServerCore& core) noexcept {
  std::lock_guard lock(core.FOwnerMutex);
  if (--core.FCalls == 0) core.FOwnerIdle.notify_all();
}

bool TIdTCPServer::Reenter(TServerCore& core) noexcept {
  std::lock_guard lock(core.FOwnerMutex);
  if (core.FOwner == nullptr) return false;
  ++core.FCalls;
  return true;
}

void TIdTCPServer::RunConnection(std::shared_ptr<TServerCore> core, std::shared_ptr<TIdPeerThread> thread) {
  TIdTCPServer* owner = nullptr;
  {
    std::lock_guard lock(core->FOwnerMutex);
    owner = core->FOwner;
    if (owner != nullptr) ++core->FCalls;
  }
  if (owner != nullptr) {
    bool held = true;
    try {
      bool connected = true;
      try {
        owner->ConnectStep(*thread);
      } catch (const TServerGone&) {
        throw;
      } catch (...) {
        connected = false;
      }
      if (connected) {
        try {
          while (owner->ExecuteStep(*thread) && thread->Connection().Connected()) {
          }
        } catch (const TServerGone&) {
          throw;
        } catch (...) {
        }
      }
      try {
        owner->DisconnectStep(*thread);
      } catch (const TServerGone&) {
        throw;
      } catch (...) {
      }
    } catch (const TServerGone&) {
      held = false;
    }
    if (held) Release(*core);
  }

  thread->Connection().Disconnect();
  {
    std::lock_guard lock(core->FListMutex);
    core->Remove(thread);
  }
  thread->FreeData();
  thread->Connection().Close();
}

void TIdTCPServer::SetLoggedIn(TIdPeerThread& AThread) {
  std::lock_guard lock(AThread.FCore->FListMutex);
  AThread.FCore->UncountBeforeLogin(AThread);
}

std::size_t ConnectionsWithin(std::size_t openFileLimit) noexcept {
  return openFileLimit > kHandlesBesideConnections + 1 ? openFileLimit - kHandlesBesideConnections : 1;
}

void TIdTCPServer::ConnectStep(TIdPeerThread& AThread) {
  if (OnConnect) OnConnect(AThread);
}

bool TIdTCPServer::ExecuteStep(TIdPeerThread& AThread) {
  if (!OnExecute) return false;
  OnExecute(AThread);
  return true;
}

void TIdTCPServer::DisconnectStep(TIdPeerThread& AThread) {
  if (OnDisconnect) OnDisconnect(AThread);
}

}  // namespace cmdserver
