#pragma once
// TCP stream sockets: a listening socket, its accepted connections, and client connects.
//
// Contract: a TSocket owns one connected stream socket. Shutdown() may be called from any
// thread while another thread is blocked in Read or Write on the same socket: the blocked
// call returns (Read with 0, Write with TSocketError) and the handle itself stays valid
// until Close() or destruction, so no other thread can ever see it reused. Writes never
// raise a signal on a peer that has gone.
//
// Thread safety: one thread reads and writes a TSocket; Shutdown() is safe from any thread.
// A TListener's Accept runs on one thread; its Shutdown() is safe from any thread.

#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A socket call that failed; Code() is a kErr* number of platform/error.h (0 when none
// applies).
class TSocketError : public TPlatformError {
public:
  using TPlatformError::TPlatformError;
};

// Binding the listening address failed (address in use, no permission, no such address).
class TBindError : public TSocketError {
public:
  TBindError(const std::string& message, int code, bool addressInUse = false)
      : TSocketError(message, code), FAddressInUse(addressInUse) {}
  // True when another socket holds the address and port (Code() is then
  // kErrAddressInUse, or kErrAccessDenied where the system refuses a port that another
  // socket holds for its exclusive use).
  bool AddressInUse() const noexcept { return FAddressInUse; }

private:
  bool FAddressInUse;
};

class TSocket {
public:
  TSocket() noexcept = default;
  TSocket(TSocket&& other) noexcept;
  TSocket& operator=(TSocket&& other) noexcept;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  ~TSocket();

  bool IsOpen() const noexcept { return FHandle >= 0; }
  // Reads up to count bytes, blocking until at least one arrives. Returns 0 when the peer
  // has closed its side or the socket was shut down; raises TSocketError on other failures.
  std::size_t Read(void* buffer, std::size_t count);
  // Without blocking: true when the peer has closed its side (or the connection broke)
  // and no unread byte is waiting.
  bool PeerClosed();
  // Sends all count bytes (one send call unless the kernel takes them in parts), or
  // raises TSocketError. With a send limit set, see SetSendLimit.
  void Write(const void* buffer, std::size_t count);
  // Bounds what a peer that reads nothing can make this side hold: the system's send
  // queue is kept to about bytes, and a Write raises TSocketError (kErrConnectionAborted)
  // instead of waiting once the bytes not yet sent, its own and those queued before,
  // would pass bytes. Below that a Write waits for the peer as usual.
  void SetSendLimit(std::size_t bytes);
  // Sends what the system takes at once, never waiting: true when all count bytes went.
  // For a last line before closing, from any thread that owns no other write on it.
  bool WriteNow(const void* buffer, std::size_t count) noexcept;
  // Probes an idle connection, so that a peer gone without a word is noticed: the first
  // probe after idleSeconds of silence, then one every intervalSeconds; after probes
  // unanswered ones the connection counts as broken and a waiting Read or Write fails.
  // Best effort: a setting the system lacks stays the system's own.
  void SetKeepAlive(int idleSeconds, int intervalSeconds, int probes) noexcept;
  // Makes a Read that waits longer than milliseconds fail with TSocketError (0: never).
  void SetReadTimeout(int milliseconds);
  // Waits at most milliseconds for a byte to read, the peer's end, or a Shutdown; true
  // when one of those came (a Read then does not block), false when the time ran out.
  bool WaitReadable(int milliseconds);
  // The peer's numeric address ("192.0.2.7", "::1"), or "" when it cannot be told.
  std::string PeerAddress() const;
  // Ends both directions; unblocks a Read or Write in progress on another thread.
  void Shutdown() noexcept;
  // Ends the sending direction only: the peer reads the end, we can still read.
  void ShutdownSending() noexcept;
  // Discards unread input (so that the peer is not reset) and releases the handle.
  void Close() noexcept;

private:
  friend class TListener;
  friend TSocket Connect(const std::string& host, int port, int timeoutMilliseconds, const std::string& localAddress);
  explicit TSocket(int handle) noexcept : FHandle(handle) {}
  int FHandle = -1;
  std::size_t FSendLimit = 0;  // 0: none
};

class TListener {
public:
  TListener() noexcept = default;
  TListener(TListener&& other) noexcept;
  TListener& operator=(TListener&& other) noexcept;
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;
  ~TListener();

  // Listens on a numeric IPv4 or IPv6 address ("" or "0.0.0.0": every local IPv4
  // interface; "::" every interface) and port (0: any free port), with address reuse on.
  // backlog is clamped by the system to its own maximum. Raises TBindError when the
  // address cannot be bound, TSocketError on other failures.
  static TListener Listen(const std::string& address, int port, int backlog);

  bool IsOpen() const noexcept { return FHandle >= 0; }
  // The port actually bound (useful after listening on port 0).
  int Port() const;
  enum class TAcceptResult { Accepted, OverLimit, Failed, ShutDown };
  // Blocks until a connection arrives (Accepted, out holds it), the listener was shut down
  // (ShutDown), or accepting failed for a reason that may pass (Failed).
  // OverLimit: a connection came while the process had no handle free; the listener took
  // it with a handle it keeps in reserve for this, so out holds it. Send it a short
  // refusal and close it: the next Accept takes the reserve back.
  TAcceptResult Accept(TSocket& out);
  // Stops listening; unblocks an Accept in progress on another thread.
  void Shutdown() noexcept;
  void Close() noexcept;

private:
  int FHandle = -1;
  int FWakeRead = -1;  // Shutdown() writes to FWakeWrite so that a waiting Accept returns
  int FWakeWrite = -1;
  int FReserve = -1;  // a handle held so that one connection can still be refused
};

// Connects to host (a name, or a numeric IPv4 or IPv6 address) at port, from
// localAddress when one is given (a numeric address of this host, of the same family).
// Raises TSocketError, also when the connection is not made within timeoutMilliseconds
// (0: the system's own limit).
TSocket Connect(const std::string& host, int port, int timeoutMilliseconds = 0,
                const std::string& localAddress = std::string());

// The longest queue of connections waiting to be accepted that the system allows.
int MaxListenQueue() noexcept;

// Raises this process's limit of open handles to at least count (up to the hard limit).
// Returns the limit now in force.
std::size_t RaiseOpenFileLimit(std::size_t count);
// Raises this process's limit of open handles as far as it may go (the soft limit to the
// hard one). Returns the limit now in force; SIZE_MAX where there is none to speak of.
std::size_t RaiseOpenFileLimitToMaximum();

}  // namespace platform
