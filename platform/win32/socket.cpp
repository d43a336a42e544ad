// Win32 backend of platform/socket.h over Winsock 2.
//
// Handles: a SOCKET is a kernel handle, and the system keeps those within 32 bits (so
// that 32- and 64-bit programs can share them), so it fits the header's int.
// Shutdown from another thread: shutdown() alone does not wake a receive that is already
// waiting, so Shutdown also cancels the I/O in progress on the handle (CancelIoEx); the
// waiting call then fails with an "aborted" code, which Read takes for the end.
// A listener waits in select() on its socket and on a loopback datagram socket of its
// own, to which Shutdown sends one byte.
// Address reuse: SO_REUSEADDR on this system would let a second listener take a port
// that another one listens on, so listeners ask for exclusive use instead; a port held
// that way refuses another bind with WSAEACCES, which counts as "address in use" too.
// No signal is raised on a peer that has gone: this system has none.
#include "platform/socket.h"

// winsock2.h before windows.h, and both before the headers that build on them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <mstcpip.h>

#include "platform/common/socket_address.h"

#include <cstdint>
#include <mutex>
#include <utility>

namespace platform {
namespace {

constexpr int kNoHandle = -1;

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // A failure here shows in the first socket call's error.
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET Sock(int handle) { return static_cast<SOCKET>(static_cast<std::intptr_t>(handle)); }
int Handle(SOCKET socket) { return socket == INVALID_SOCKET ? kNoHandle : static_cast<int>(socket); }

[[noreturn]] void Raise(const std::string& what, int code) { throw TSocketError(ErrorText(what, code), code); }

void CloseSocket(int& handle) noexcept {
  if (handle != kNoHandle) {
    ::closesocket(Sock(handle));
    handle = kNoHandle;
  }
}

void NoDelay(SOCKET socket) noexcept {
  BOOL one = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int Chunk(std::size_t count) { return count > 0x40000000u ? 0x40000000 : static_cast<int>(count); }

// The codes with which a receive on a socket that was shut down (or whose wait was
// cancelled by Shutdown) ends.
bool EndedByShutdown(int code) {
  return code == WSAESHUTDOWN || code == WSAEINTR || code == WSA_OPERATION_ABORTED || code == WSAENOTCONN ||
         code == WSAEINVAL || code == ERROR_OPERATION_ABORTED;
}

}  // namespace

// ---- TSocket ----

TSocket::TSocket(TSocket&& other) noexcept
    : FHandle(std::exchange(other.FHandle, kNoHandle)), FSendLimit(std::exchange(other.FSendLimit, 0)) {}

TSocket& TSocket::operator=(TSocket&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, kNoHandle);
    FSendLimit = std::exchange(other.FSendLimit, 0);
  }
  return *this;
}

TSocket::~TSocket() { Close(); }

std::size_t TSocket::Read(void* buffer, std::size_t count) {
  if (FHandle == kNoHandle) return 0;
  // The read timeout is kept in the socket (SO_RCVTIMEO) but enforced here: not every
  // Winsock ends a blocking receive when it passes.
  DWORD timeout = 0;
  int size = sizeof timeout;
  if (::getsockopt(Sock(FHandle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &size) == 0 &&
      timeout > 0 && !WaitReadable(static_cast<int>(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout)))
    Raise("Socket read failed", WSAETIMEDOUT);
  const int n = ::recv(Sock(FHandle), static_cast<char*>(buffer), Chunk(count), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int code = ::WSAGetLastError();
  if (EndedByShutdown(code)) return 0;
  Raise("Socket read failed", code);
}

bool TSocket::PeerClosed() {
  if (FHandle == kNoHandle) return true;
  if (!WaitReadable(0)) return false;
  char byte;
  const int n = ::recv(Sock(FHandle), &byte, 1, MSG_PEEK);
  if (n > 0) return false;
  return true;
}

void TSocket::Write(const void* buffer, std::size_t count) {
  if (FHandle == kNoHandle) throw TSocketError("Socket is closed", kErrInvalidHandle);
  const char* p = static_cast<const char*>(buffer);
  if (FSendLimit == 0) {
    while (count > 0) {
      const int n = ::send(Sock(FHandle), p, Chunk(count), 0);
      if (n == SOCKET_ERROR) Raise("Socket write failed", ::WSAGetLastError());
      p += n;
      count -= static_cast<std::size_t>(n);
    }
    return;
  }
  // With a limit the socket sends without blocking for the call. The system keeps no
  // count of its unsent bytes that we could ask for, but it takes a send whole while its
  // queue (SO_SNDBUF, set to the limit) is not full: a send it refuses finds the queue at
  // the limit already, and our bytes would pass it.
  u_long mode = 1;
  ::ioctlsocket(Sock(FHandle), FIONBIO, &mode);
  int failure = 0;
  while (count > 0 && failure == 0) {
    const int n = ::send(Sock(FHandle), p, Chunk(count), 0);
    if (n != SOCKET_ERROR) {
      p += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    failure = ::WSAGetLastError();
  }
  mode = 0;
  ::ioctlsocket(Sock(FHandle), FIONBIO, &mode);
  if (failure == WSAEWOULDBLOCK)
    throw TSocketError("Socket write failed: the peer reads too little", kErrConnectionAborted);
  if (failure != 0) Raise("Socket write failed", failure);
}

void TSocket::SetSendLimit(std::size_t bytes) {
  if (FHandle == kNoHandle) throw TSocketError("Socket is closed", kErrInvalidHandle);
  const int size = bytes > 0x40000000u ? 0x40000000 : static_cast<int>(bytes);
  if (bytes > 0 &&
      ::setsockopt(Sock(FHandle), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) != 0)
    Raise("setsockopt", ::WSAGetLastError());
  FSendLimit = bytes;
}

bool TSocket::WriteNow(const void* buffer, std::size_t count) noexcept {
  if (FHandle == kNoHandle) return false;
  u_long mode = 1;
  ::ioctlsocket(Sock(FHandle), FIONBIO, &mode);
  const char* p = static_cast<const char*>(buffer);
  bool sent = true;
  while (count > 0) {
    const int n = ::send(Sock(FHandle), p, Chunk(count), 0);
    if (n == SOCKET_ERROR || n == 0) {
      sent = false;
      break;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  mode = 0;
  ::ioctlsocket(Sock(FHandle), FIONBIO, &mode);
  return sent;
}

void TSocket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probes) noexcept {
  if (FHandle == kNoHandle) return;
  // Idle time and interval in one call; the probe count where the system takes it.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(Sock(FHandle), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  // TCP_KEEPCNT (16) is known from Windows 10 1703 on; earlier ones refuse it and keep 10.
  constexpr int kKeepCount = 16;
  DWORD count = static_cast<DWORD>(probes);
  ::setsockopt(Sock(FHandle), IPPROTO_TCP, kKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
}

void TSocket::Shutdown() noexcept {
  if (FHandle == kNoHandle) return;
  ::shutdown(Sock(FHandle), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(Sock(FHandle)), nullptr);
}

void TSocket::SetReadTimeout(int milliseconds) {
  const DWORD value = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  if (FHandle == kNoHandle) throw TSocketError("Socket is closed", kErrInvalidHandle);
  if (::setsockopt(Sock(FHandle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    Raise("setsockopt", ::WSAGetLastError());
}

bool TSocket::WaitReadable(int milliseconds) {
  if (FHandle == kNoHandle) return true;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Sock(FHandle), &readable);
  fd_set failed = readable;
  const int ms = milliseconds < 0 ? 0 : milliseconds;
  // select() takes the time in seconds and microseconds.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  const int n = ::select(0, &readable, nullptr, &failed, &limit);
  // An error: the Read that follows reports it.
  return n != 0;
}

std::string TSocket::PeerAddress() const {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (FHandle == kNoHandle || ::getpeername(Sock(FHandle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = sa.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&sa)->sin_addr);
  if (::inet_ntop(sa.ss_family, raw, text, sizeof text) == nullptr) return {};
  return text;
}

void TSocket::ShutdownSending() noexcept {
  if (FHandle != kNoHandle) ::shutdown(Sock(FHandle), SD_SEND);
}

void TSocket::Close() noexcept {
  if (FHandle == kNoHandle) return;
  // Unread input at close makes the system answer with a reset, which can cost the peer
  // the last reply it has not read yet.
  char sink[4096];
  for (int i = 0; i < 16 && WaitReadable(0); ++i) {
    if (::recv(Sock(FHandle), sink, sizeof sink, 0) <= 0) break;
  }
  CloseSocket(FHandle);
}

// ---- TListener ----

TListener::TListener(TListener&& other) noexcept
    : FHandle(std::exchange(other.FHandle, kNoHandle)),
      FWakeRead(std::exchange(other.FWakeRead, kNoHandle)),
      FWakeWrite(std::exchange(other.FWakeWrite, kNoHandle)),
      FReserve(std::exchange(other.FReserve, kNoHandle)) {}

TListener& TListener::operator=(TListener&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, kNoHandle);
    FWakeRead = std::exchange(other.FWakeRead, kNoHandle);
    FWakeWrite = std::exchange(other.FWakeWrite, kNoHandle);
    FReserve = std::exchange(other.FReserve, kNoHandle);
  }
  return *this;
}

TListener::~TListener() { Close(); }

TListener TListener::Listen(const std::string& address, int port, int backlog) {
  StartWinsock();
  TSocketAddress bound;
  if (!ListenAddress(address, port, bound)) {
    throw TBindError("Not a numeric IPv4 or IPv6 address: " + address, kErrInvalidParameter);
  }
  TListener result;
  SOCKET listener = ::WSASocketW(bound.Family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) Raise("socket", ::WSAGetLastError());
  result.FHandle = Handle(listener);
  BOOL one = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(listener, bound.Get(), static_cast<int>(bound.Length)) != 0) {
    const int code = ::WSAGetLastError();
    throw TBindError(ErrorText("bind", code), code, code == WSAEADDRINUSE || code == WSAEACCES);
  }
  if (::listen(listener, backlog < 1 ? 1 : backlog) != 0) {
    const int code = ::WSAGetLastError();
    throw TBindError(ErrorText("listen", code), code, code == WSAEADDRINUSE);
  }
  // The wake socket: a datagram socket on loopback; Shutdown sends to its own address.
  SOCKET wake = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (wake == INVALID_SOCKET) Raise("socket", ::WSAGetLastError());
  result.FWakeRead = Handle(wake);
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int loopLength = sizeof loop;
  if (::bind(wake, reinterpret_cast<sockaddr*>(&loop), sizeof loop) != 0 ||
      ::getsockname(wake, reinterpret_cast<sockaddr*>(&loop), &loopLength) != 0 ||
      ::connect(wake, reinterpret_cast<sockaddr*>(&loop), sizeof loop) != 0)
    Raise("wake socket", ::WSAGetLastError());
  return result;
}

int TListener::Port() const {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (FHandle == kNoHandle || ::getsockname(Sock(FHandle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

TListener::TAcceptResult TListener::Accept(TSocket& out) {
  if (FHandle == kNoHandle) return TAcceptResult::ShutDown;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Sock(FHandle), &readable);
    FD_SET(Sock(FWakeRead), &readable);
    const int n = ::select(0, &readable, nullptr, nullptr, nullptr);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return TAcceptResult::Failed;
    }
    if (FD_ISSET(Sock(FWakeRead), &readable)) return TAcceptResult::ShutDown;
    if (!FD_ISSET(Sock(FHandle), &readable)) continue;
    SOCKET accepted = ::accept(Sock(FHandle), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
      const int code = ::WSAGetLastError();
      if (code == WSAEINTR || code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAECONNABORTED) continue;
      return TAcceptResult::Failed;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    NoDelay(accepted);
    out = TSocket(Handle(accepted));
    return TAcceptResult::Accepted;
  }
}

void TListener::Shutdown() noexcept {
  // The datagram stays unread, so every later Accept sees it too.
  if (FWakeRead != kNoHandle) ::send(Sock(FWakeRead), "x", 1, 0);
}

void TListener::Close() noexcept {
  CloseSocket(FHandle);
  CloseSocket(FWakeRead);
  CloseSocket(FWakeWrite);
}

// ---- client side ----

namespace {

// connect() on a fresh socket, waiting at most timeoutMilliseconds (0: as long as the
// system tries). Returns 0 or the error code.
int ConnectWithin(SOCKET socket, const sockaddr* address, int length, int timeoutMilliseconds) {
  if (timeoutMilliseconds <= 0) return ::connect(socket, address, length) == 0 ? 0 : ::WSAGetLastError();
  u_long nonBlocking = 1;
  ::ioctlsocket(socket, FIONBIO, &nonBlocking);
  int result = 0;
  if (::connect(socket, address, length) != 0) {
    result = ::WSAGetLastError();
    if (result == WSAEWOULDBLOCK) {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(socket, &writable);
      fd_set failed = writable;
      timeval limit{timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000};
      const int n = ::select(0, nullptr, &writable, &failed, &limit);
      if (n == 0) {
        result = WSAETIMEDOUT;
      } else if (n == SOCKET_ERROR) {
        result = ::WSAGetLastError();
      } else {
        // A failed connect shows in the exception set, with its code in SO_ERROR.
        int error = 0;
        int size = sizeof error;
        result = ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0
                     ? ::WSAGetLastError()
                     : error;
        if (result == 0 && FD_ISSET(socket, &failed)) result = WSAECONNREFUSED;
      }
    }
  }
  nonBlocking = 0;
  ::ioctlsocket(socket, FIONBIO, &nonBlocking);
  return result;
}

// Binds a client socket of family to the numeric localAddress (any port). Returns 0 or
// the error code.
int BindLocal(SOCKET socket, int family, const std::string& localAddress) {
  TSocketAddress local;
  if (!LocalAddress(family, localAddress, local)) return WSAEAFNOSUPPORT;
  return ::bind(socket, local.Get(), static_cast<int>(local.Length)) == 0 ? 0 : ::WSAGetLastError();
}

}  // namespace

TSocket Connect(const std::string& host, int port, int timeoutMilliseconds, const std::string& localAddress) {
  StartWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    Raise("Cannot resolve " + host, rc);
  int lastError = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    SOCKET socket = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
      lastError = ::WSAGetLastError();
      continue;
    }
    int error = localAddress.empty() ? 0 : BindLocal(socket, a->ai_family, localAddress);
    if (error == 0) error = ConnectWithin(socket, a->ai_addr, static_cast<int>(a->ai_addrlen), timeoutMilliseconds);
    if (error == 0) {
      ::freeaddrinfo(found);
      NoDelay(socket);
      return TSocket(Handle(socket));
    }
    lastError = error;
    ::closesocket(socket);
  }
  ::freeaddrinfo(found);
  Raise("Cannot connect to " + host + ":" + service, lastError);
}

int MaxListenQueue() noexcept { return SOMAXCONN; }

// The system sets no per-process limit on sockets below its handle limit, so a listener
// here keeps no reserve and never answers OverLimit.
std::size_t RaiseOpenFileLimit(std::size_t) {
  constexpr std::size_t kHandleLimit = std::size_t{1} << 24;
  return kHandleLimit;
}

std::size_t RaiseOpenFileLimitToMaximum() { return RaiseOpenFileLimit(0); }

}  // namespace platform
