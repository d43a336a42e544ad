/*
 * Wraps TCP sockets for both ends of a connection. TListener::Listen binds a numeric address and
 * Accept hands out connected TSocket objects, while Connect resolves a host and tries its
 * addresses in turn until one answers. Each object owns its descriptors, with -1 for none, so
 * moving transfers them and destruction closes them. A listener also holds a pipe that lets
 * Shutdown wake a waiting Accept, and a reserve descriptor for the moment the process runs out of
 * them. Failures mostly surface as TSocketError or TBindError built from errno, but the noexcept
 * calls stay silent or return false. Two functions at the end raise the process's limit on open
 * files.
 */
#include "platform/socket.h"

#include "platform/common/socket_address.h"
#include "platform/posix/error_number.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace platform {
namespace {

// The exception's text and number for a failed call's errno. A receive that timed out
// reports EAGAIN, which is no lock here.
std::string Text(const std::string& what, int err) { return posix::ErrnoText(what, err); }
int Number(int err) { return err == EAGAIN ? kErrTimedOut : posix::ErrorNumber(err); }

// Resetting the handle to -1 makes a second call harmless; otherwise it could close a descriptor
// number the system had since given to something else.
void CloseHandle(int& handle) noexcept {
  if (handle >= 0) {
    ::close(handle);
    handle = -1;
  }
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged. A failure is ignored: the connection works without it.
void NoDelay(int handle) noexcept {
  int one = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// ---- TSocket ----

TSocket::TSocket(TSocket&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FSendLimit(std::exchange(other.FSendLimit, 0)) {}

TSocket& TSocket::operator=(TSocket&& other) noexcept {
  // Without this test a self-move would close the very connection it is meant to keep.
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, -1);
    FSendLimit = std::exchange(other.FSendLimit, 0);
  }
  return *this;
}

TSocket::~TSocket() { Close(); }

// Returns 0 at the end of the stream and also for a socket with no handle, so callers need one
// test for both. It may return fewer bytes than asked for; a caller wanting a full record must
// loop.
std::size_t TSocket::Read(void* buffer, std::size_t count) {
  if (FHandle < 0) return 0;
  for (;;) {
    ssize_t n = ::recv(FHandle, buffer, count, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A shut-down socket reads as closed whatever the kernel reports.
    if (errno == EINVAL || errno == ENOTCONN) return 0;
    // After SetReadTimeout, an expired wait arrives here as EAGAIN, and Number turns it into
    // kErrTimedOut.
    throw TSocketError(Text("Socket read failed", errno), Number(errno));
  }
}

bool TSocket::PeerClosed() {
  if (FHandle < 0) return true;
  char byte;
  for (;;) {
    // MSG_PEEK leaves the byte queued for the next Read, and MSG_DONTWAIT keeps the check from
    // blocking. Input still unread therefore gives false even if the peer has already finished
    // sending.
    ssize_t n = ::recv(FHandle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Having nothing to read yet means the connection is still up; other errors count as closed.
    return !(errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Returns only once the system has taken all the bytes. After an exception some of them may
// already have gone out, so the message cannot simply be sent again on this socket.
void TSocket::Write(const void* buffer, std::size_t count) {
  if (FHandle < 0) throw TSocketError("Socket is closed", kErrInvalidHandle);
  const char* p = static_cast<const char*>(buffer);
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
  // that would end the process. With a send limit the call must not block inside send, or the
  // backlog check below would never run.
  const int flags = MSG_NOSIGNAL | (FSendLimit > 0 ? MSG_DONTWAIT : 0);
  while (count > 0) {
    ssize_t n = ::send(FHandle, p, count, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (FSendLimit > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The system's queue is full: bytes it has not sent yet, and ours.
        int queued = 0;
        if (::ioctl(FHandle, SIOCOUTQNSD, &queued) != 0) queued = 0;
        // With a limit of 65536, 50000 bytes left to send and 20000 queued make 70000, so the peer
        // is given up. With 10000 queued the sum is 60000 and the loop waits for room.
        if (count + static_cast<std::size_t>(queued) > FSendLimit)
          throw TSocketError("Socket write failed: the peer reads too little", kErrConnectionAborted);
        pollfd fd{FHandle, POLLOUT, 0};
        ::poll(&fd, 1, -1);
        continue;
      }
      throw TSocketError(Text("Socket write failed", errno), Number(errno));
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
}

// Zero removes the limit, and Write then blocks in send as usual, but a send buffer size set
// earlier stays. The limit is stored last, so a refused setsockopt leaves the old one in force.
void TSocket::SetSendLimit(std::size_t bytes) {
  if (FHandle < 0) throw TSocketError("Socket is closed", kErrInvalidHandle);
  // A fixed send buffer also ends the system's growing of it for this socket.
  int size = bytes > 0x40000000u ? 0x40000000 : static_cast<int>(bytes);
  if (bytes > 0 && ::setsockopt(FHandle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    throw TSocketError(Text("setsockopt", errno), Number(errno));
  FSendLimit = bytes;
}

// Sends without ever waiting. False can mean that part of the data has already gone out, and the
// caller is not told how much, so the stream should not be continued after it.
bool TSocket::WriteNow(const void* buffer, std::size_t count) noexcept {
  if (FHandle < 0) return false;
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = ::send(FHandle, p, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

void TSocket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probes) noexcept {
  if (FHandle < 0) return;
  int one = 1;
  ::setsockopt(FHandle, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(FHandle, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(FHandle, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  ::setsockopt(FHandle, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Ends both directions but keeps the descriptor, so a Read blocked in another thread returns while
// the number cannot be reused for a different connection. Close still has to follow.
void TSocket::Shutdown() noexcept {
  if (FHandle >= 0) ::shutdown(FHandle, SHUT_RDWR);
}

void TSocket::SetReadTimeout(int milliseconds) {
  timeval tv{};
  // The time is split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
  // us. Zero switches the timeout off, so reads wait without end.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  if (FHandle < 0 || ::setsockopt(FHandle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    throw TSocketError(Text("setsockopt", errno), Number(errno));
  }
}

bool TSocket::WaitReadable(int milliseconds) {
  if (FHandle < 0) return true;
  pollfd fd{FHandle, POLLIN, 0};
  for (;;) {
    // poll takes a negative time as "wait for ever", so it is turned into 0, a check that returns
    // at once.
    int n = ::poll(&fd, 1, milliseconds < 0 ? 0 : milliseconds);
    // A hang-up or socket error also counts as readable, because the next Read will then return
    // without waiting.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the Read that follows reports the failure
  }
}

std::string TSocket::PeerAddress() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (FHandle < 0 || ::getpeername(FHandle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  // inet_ntop wants the bare address, not the whole sockaddr, and it lies at a different offset in
  // each family.
  const void* raw = sa.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&sa)->sin_addr);
  if (::inet_ntop(sa.ss_family, raw, text, sizeof text) == nullptr) return {};
  return text;
}

// The peer sees the end of our data while we can still read its answer.
void TSocket::ShutdownSending() noexcept {
  if (FHandle >= 0) ::shutdown(FHandle, SHUT_WR);
}

void TSocket::Close() noexcept {
  if (FHandle < 0) return;
  // Unread input at close makes the kernel answer with a reset, which can cost the peer
  // the last reply it has not read yet.
  char sink[4096];
  // At most 16 reads of 4096 bytes, 65536 in all, so a peer that keeps sending cannot hold up the
  // close. MSG_DONTWAIT ends the loop as soon as nothing is queued.
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(FHandle, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  CloseHandle(FHandle);
}

// ---- TListener ----

TListener::TListener(TListener&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)),
      FWakeRead(std::exchange(other.FWakeRead, -1)),
      FWakeWrite(std::exchange(other.FWakeWrite, -1)),
      FReserve(std::exchange(other.FReserve, -1)) {}

TListener& TListener::operator=(TListener&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, -1);
    FWakeRead = std::exchange(other.FWakeRead, -1);
    FWakeWrite = std::exchange(other.FWakeWrite, -1);
    FReserve = std::exchange(other.FReserve, -1);
  }
  return *this;
}

TListener::~TListener() { Close(); }

TListener TListener::Listen(const std::string& address, int port, int backlog) {
  TSocketAddress bound;
  if (!ListenAddress(address, port, bound)) {
    throw TBindError("Not a numeric IPv4 or IPv6 address: " + address, kErrInvalidParameter);
  }
  // From here on result owns what is opened, so each throw below closes the descriptors made so
  // far.
  TListener result;
  result.FHandle = ::socket(bound.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (result.FHandle < 0) throw TSocketError(Text("socket", errno), Number(errno));
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(result.FHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(result.FHandle, bound.Get(), static_cast<socklen_t>(bound.Length)) != 0) {
    // errno is saved first, since building the message may change it before the later arguments
    // read it.
    int code = errno;
    throw TBindError(Text("bind", code), Number(code), code == EADDRINUSE);
  }
  if (::listen(result.FHandle, backlog) != 0) {
    int code = errno;
    throw TBindError(Text("listen", code), Number(code), code == EADDRINUSE);
  }
  int pipeEnds[2];
  // O_NONBLOCK keeps Shutdown from hanging on a full pipe.
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw TSocketError(Text("pipe", errno), Number(errno));
  }
  result.FWakeRead = pipeEnds[0];
  result.FWakeWrite = pipeEnds[1];
  // The reserve is merely a duplicate of the pipe's read end. It is never read from; it holds a
  // place in the descriptor table that Accept can free when the table is full.
  result.FReserve = ::fcntl(result.FWakeRead, F_DUPFD_CLOEXEC, 0);
  return result;
}

int TListener::Port() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (FHandle < 0 || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 0;
  }
  // sin_port and sin6_port lie at the same offset, so the IPv4 view serves both families. When the
  // bind asked for port 0, this gives the port the system chose.
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// Waits for a connection or for Shutdown. On OverLimit, out holds a real connection sitting in the
// reserve's place: the caller should answer briefly and close it before calling again, or the
// reserve cannot be made anew.
TListener::TAcceptResult TListener::Accept(TSocket& out) {
  // The connection refused last time has been closed: its handle is the reserve again.
  if (FReserve < 0 && FWakeRead >= 0) FReserve = ::fcntl(FWakeRead, F_DUPFD_CLOEXEC, 0);
  for (;;) {
    pollfd fds[2] = {{FWakeRead, POLLIN, 0}, {FHandle, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TAcceptResult::Failed;
    }
    // The pipe is looked at first, so a shutdown wins over connections still waiting. The byte is
    // never read out, and every later Accept returns ShutDown too.
    if (fds[0].revents != 0) return TAcceptResult::ShutDown;
    if (fds[1].revents == 0) continue;
    int handle = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle < 0 && (errno == EMFILE || errno == ENFILE) && FReserve >= 0) {
      // No handle free: give up the reserve for this one, so that it hears why.
      CloseHandle(FReserve);
      handle = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
      if (handle >= 0) {
        out = TSocket(handle);
        return TAcceptResult::OverLimit;
      }
    }
    if (handle < 0) {
      // The client may have gone between poll and accept; that concerns one connection, not the
      // listener, so waiting goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return TAcceptResult::Failed;
    }
    NoDelay(handle);
    out = TSocket(handle);
    return TAcceptResult::Accepted;
  }
}

// Only wakes Accept and leaves the descriptors open, because another thread may still be polling
// them. Close belongs after that thread has left Accept.
void TListener::Shutdown() noexcept {
  if (FWakeWrite >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(FWakeWrite, &byte, 1);
  }
}

void TListener::Close() noexcept {
  CloseHandle(FHandle);
  CloseHandle(FWakeRead);
  CloseHandle(FWakeWrite);
  CloseHandle(FReserve);
}

// ---- client side ----

namespace {

// connect() on a fresh handle, waiting at most timeoutMilliseconds (0: as long as the
// system tries). Returns 0 or the error number.
int ConnectWithin(int handle, const sockaddr* address, socklen_t length, int timeoutMilliseconds) {
  if (timeoutMilliseconds <= 0) {
    int r;
    do {
      r = ::connect(handle, address, length);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
  }
  // The old flags are put back at the end, so the socket handed to the caller blocks again as Read
  // and Write expect.
  int flags = ::fcntl(handle, F_GETFL);
  ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  if (::connect(handle, address, length) != 0) {
    result = errno;
    // An interrupted connect carries on in the background just as one in progress does, so both
    // wait for the outcome in poll.
    if (result == EINPROGRESS || result == EINTR) {
      pollfd fd{handle, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&fd, 1, timeoutMilliseconds);
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        result = ETIMEDOUT;
      } else if (n < 0) {
        result = errno;
      } else {
        socklen_t size = sizeof result;
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the error number, such as ECONNREFUSED.
        if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
      }
    }
  }
  ::fcntl(handle, F_SETFL, flags);
  return result;
}

// Binds a client socket of family to the numeric localAddress (any port). Returns 0 or
// the error number.
int BindLocal(int handle, int family, const std::string& localAddress) {
  TSocketAddress local;
  if (!LocalAddress(family, localAddress, local)) return EAFNOSUPPORT;
  return ::bind(handle, local.Get(), static_cast<socklen_t>(local.Length)) == 0 ? 0 : errno;
}

}  // namespace

// The timeout applies to each address, not to the whole call: with three silent addresses and 5000
// ms it can take 15 seconds, plus the name lookup.
TSocket Connect(const std::string& host, int port, int timeoutMilliseconds, const std::string& localAddress) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // getaddrinfo returns codes of its own, so the text comes from gai_strerror and not from errno.
  if (rc != 0) throw TSocketError("Cannot resolve " + host + ": " + ::gai_strerror(rc), kErrHostNotFound);
  int lastError = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int handle = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (handle < 0) {
      lastError = errno;
      continue;
    }
    // A local address that does not fit this candidate's family gives an error here, and the loop
    // moves on to the next candidate.
    int error = localAddress.empty() ? 0 : BindLocal(handle, a->ai_family, localAddress);
    if (error == 0) error = ConnectWithin(handle, a->ai_addr, a->ai_addrlen, timeoutMilliseconds);
    if (error == 0) {
      ::freeaddrinfo(found);
      NoDelay(handle);
      return TSocket(handle);
    }
    lastError = error;
    ::close(handle);
  }
  ::freeaddrinfo(found);
  // Only the last candidate's failure is reported; earlier ones are overwritten.
  throw TSocketError(Text("Cannot connect to " + host + ":" + service, lastError), Number(lastError));
}

int MaxListenQueue() noexcept { return SOMAXCONN; }

// Returns the soft limit in force afterwards, 0 if it cannot be read, and SIZE_MAX for "no limit".
std::size_t RaiseOpenFileLimitToMaximum() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Where the hard limit is "none", the kernel still caps it (nr_open): go down to that.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && lim.rlim_max == RLIM_INFINITY) {
      for (rlim_t n = rlim_t{1} << 30; n > lim.rlim_cur; n /= 2) {
        raised.rlim_cur = n;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) break;
      }
    }
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// Never lowers the limit, and the result may be below count, so callers must check it.
std::size_t RaiseOpenFileLimit(std::size_t count) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < count) {
    // With a soft limit of 1024 and a hard limit of 4096, a count of 2000 gives 2000, while 10000
    // gives 4096.
    lim.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= count) ? count : lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace platform
