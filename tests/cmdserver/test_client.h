#pragma once
// A raw loopback client for the command server tests: sends bytes, reads exact bytes.

#include <string>

#include "platform/socket.h"

namespace cmdserver_test {

class TClient {
public:
  // connectTimeout (ms, 0: the system's) and hangGuard (ms a read may wait, 0: for ever)
  // only turn a server that never answers into a failure instead of a stalled run.
  // from: the local address to connect from ("" the system's choice); on Linux every
  // 127/8 address is the loopback, so a test can play several peers.
  explicit TClient(int port, const std::string& host = "127.0.0.1", int connectTimeout = 0, int hangGuard = 60000,
                   const std::string& from = std::string())
      : FSocket(platform::Connect(host, port, connectTimeout, from)) {
    if (hangGuard > 0) FSocket.SetReadTimeout(hangGuard);
  }

  void Send(const std::string& bytes) { FSocket.Write(bytes.data(), bytes.size()); }
  // Ends our sending side; the server still sees the lines sent before.
  void CloseSending() { FSocket.ShutdownSending(); }

  // One reply line, with its CR LF; what came before the end when the server closed.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      std::size_t lf = FPending.find('\n');
      if (lf != std::string::npos) {
        line = FPending.substr(0, lf + 1);
        FPending.erase(0, lf + 1);
        return line;
      }
      if (!Fill()) {
        line.swap(FPending);
        return line;
      }
    }
  }
  // Exactly count bytes (fewer only when the server closed first).
  std::string ReadBytes(std::size_t count) {
    while (FPending.size() < count && Fill()) {
    }
    std::string out = FPending.substr(0, count);
    FPending.erase(0, out.size());
    return out;
  }
  // Everything until the server closes.
  std::string ReadAll() {
    while (Fill()) {
    }
    std::string out;
    out.swap(FPending);
    return out;
  }
  // Sends a line and returns the one-line reply.
  std::string Ask(const std::string& line) {
    Send(line + "\r\n");
    return ReadLine();
  }

private:
  bool Fill() {
    char chunk[4096];
    std::size_t n;
    try {
      n = FSocket.Read(chunk, sizeof chunk);
    } catch (const platform::TSocketError&) {
      return false;
    }
    FPending.append(chunk, n);
    return n > 0;
  }

  platform::TSocket FSocket;
  std::string FPending;
};

}  // namespace cmdserver_test
