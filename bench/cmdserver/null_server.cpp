/*
 * Forks a child process that answers a login dialogue from one epoll loop, and kills it on
 * request. The parent binds and listens before the fork, so the port is known and connects can
 * queue before the child first runs. The child keeps each connection's unfinished input under its
 * descriptor and picks the reply by a line's first word, checking no name or password.
 */
#include "null_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace bench {
namespace {

struct TPeer {
  int Step = 0;  // replies sent after the greeting
  std::string Buffer;
};

// Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default ends
// the process.
void Reply(int fd, const char* line) { send(fd, line, std::strlen(line), MSG_NOSIGNAL); }

[[noreturn]] void Serve(int listener) {
  const int epoll = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::unordered_map<int, TPeer> peers;
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        int peer;
        // The listener is non-blocking, so this takes the waiting connects and ends when accept4
        // fails, rather than stalling the other peers.
        while ((peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          event.data.fd = peer;
          epoll_ctl(epoll, EPOLL_CTL_ADD, peer, &event);
          peers[peer] = {};
          Reply(peer, "220 null server\r\n");
        }
        continue;
      }
      TPeer& p = peers[fd];
      char chunk[512];
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        close(fd);
        peers.erase(fd);
        continue;
      }
      p.Buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t lf;
      bool closed = false;
      // Test closed first: QUIT erases the entry p refers to.
      while (!closed && (lf = p.Buffer.find('\n')) != std::string::npos) {
        // "USER bench" gives "USER"; a bare "QUIT\r\n" has no space and gives "QUIT\r", hence the
        // prefix test below.
        const std::string word = p.Buffer.substr(0, std::min(p.Buffer.find(' '), lf));
        p.Buffer.erase(0, lf + 1);
        if (word.rfind("QUIT", 0) == 0) {
          Reply(fd, "221 bye\r\n");
          close(fd);
          peers.erase(fd);
          closed = true;
        } else if (word == "USER") {
          Reply(fd, "331 Password required\r\n");
        } else if (word == "PASS") {
          Reply(fd, "230 User logged in.\r\n");
        } else {
          Reply(fd, "257 0\r\n");
        }
      }
    }
  }
}

}  // namespace

TNullServer StartNullServer() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("null server: ") + std::strerror(errno));
  }
  TNullServer server;
  server.Port = ntohs(address.sin_port);
  server.Pid = fork();
  if (server.Pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (server.Pid == 0) Serve(listener);
  close(listener);
  return server;
}

void StopNullServer(TNullServer& server) {
  // A pid of -1 passed to kill would signal every process it may; this also makes a second stop
  // harmless.
  if (server.Pid <= 0) return;
  kill(server.Pid, SIGKILL);
  waitpid(server.Pid, nullptr, 0);
  server.Pid = -1;
}

}  // namespace bench
