#pragma once
// The command dialogue without sockets: a line connection that reads from bytes given up
// front and collects what is written, for tests and the fuzzer. It behaves as a peer that
// sends all its bytes at once and then closes its sending side.

#include <memory>
#include <string>

#include "cmdserver/line_connection.h"

namespace cmdserver_test {

class TMemoryConnection : public cmdserver::TLineConnection {
public:
  // output receives every line written, with its CR LF; it outlives the connection.
  TMemoryConnection(std::string input, std::shared_ptr<std::string> output, std::string peer = "192.0.2.1")
      : FInput(std::move(input)), FOutput(std::move(output)), FPeer(std::move(peer)) {}

  std::string ReadLn() override {
    std::string line;
    for (;;) {
      if (FDisconnected) {
        FBuffer.Clear();
        throw cmdserver::TConnectionError(cmdserver::kConnectionClosedGracefully);
      }
      if (FBuffer.TakeLine(line, MaxLineLength())) return line;
      if (FInputTaken) {
        Disconnect();
        continue;
      }
      FBuffer.Append(FInput.data(), FInput.size());
      FInputTaken = true;
    }
  }
  void WriteLn(const std::string& text) override {
    if (FDisconnected) throw cmdserver::TConnectionError(cmdserver::kConnectionClosedGracefully);
    FOutput->append(text).append("\r\n");
  }
  void Disconnect() noexcept override { FDisconnected = true; }
  bool DisconnectedHere() const noexcept override { return FDisconnected; }
  bool Connected() override { return !FDisconnected && (!FInputTaken || FBuffer.HasLine()); }
  std::string PeerAddress() const override { return FPeer; }

private:
  std::string FInput;
  bool FInputTaken = false;
  cmdserver::TLineBuffer FBuffer;
  std::shared_ptr<std::string> FOutput;
  std::string FPeer;
  bool FDisconnected = false;
};

}  // namespace cmdserver_test
