// Sockets over Winsock on loopback: the header's contract as the command server relies on it.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using platform::TListener;
using platform::TSocket;

// Runs real listeners and sockets against each other inside one process: data both ways, one-sided
// and full shutdown, and the error codes of failed calls. Tests that need a connection start from
// Connected(). Where one side may block while the other acts, it runs on a second thread, which is
// joined before its result is checked.
struct TPair {
  TListener Listener;
  TSocket Client;
  TSocket Server;
};

// Connect can finish before Accept is called because the system completes the connection into the
// listen backlog, so one thread is enough.
TPair Connected() {
  TPair pair;
  pair.Listener = TListener::Listen("127.0.0.1", 0, 8);
  pair.Client = platform::Connect("127.0.0.1", pair.Listener.Port(), 10000);
  EXPECT_EQ(pair.Listener.Accept(pair.Server), TListener::TAcceptResult::Accepted);
  return pair;
}

// One Read may return only part of what was sent, so this loops until count bytes are in or Read
// gives 0. It can return more than count, since each Read asks for up to 256 bytes.
std::string ReadSome(TSocket& socket, std::size_t count) {
  std::string got;
  char buffer[256];
  while (got.size() < count) {
    const std::size_t n = socket.Read(buffer, sizeof buffer);
    if (n == 0) break;
    got.append(buffer, n);
  }
  return got;
}

TEST(SocketOnWindows, LoopbackBothWaysOnAPortTheSystemPicks) {
  TPair p = Connected();
  EXPECT_GT(p.Listener.Port(), 0);
  EXPECT_EQ(p.Server.PeerAddress(), "127.0.0.1");
  EXPECT_FALSE(p.Server.WaitReadable(0));
  EXPECT_FALSE(p.Server.PeerClosed());
  const std::string greeting = "220 \xBB\xB6\xD3\xAD\r\n";
  p.Server.Write(greeting.data(), greeting.size());
  EXPECT_EQ(ReadSome(p.Client, greeting.size()), greeting);
  const std::string big(300000, 'q');
  // 300000 bytes may not fit in the socket buffers; writing on the reading thread could then block
  // forever.
  std::thread writer([&] { p.Client.Write(big.data(), big.size()); });
  EXPECT_EQ(ReadSome(p.Server, big.size()), big);
  writer.join();
  // The peer's end reads as 0, and shows without blocking.
  p.Client.ShutdownSending();
  // The end of the stream counts as readable, and checking for it must leave the following Read
  // still returning 0.
  EXPECT_TRUE(p.Server.WaitReadable(10000));
  EXPECT_TRUE(p.Server.PeerClosed());
  char byte;
  EXPECT_EQ(p.Server.Read(&byte, 1), 0u);
  // We can still send after the peer stopped sending.
  p.Server.Write("x", 1);
  EXPECT_EQ(ReadSome(p.Client, 1), "x");
}

TEST(SocketOnWindows, ShutdownFromAnotherThreadEndsAWaitingRead) {
  TPair p = Connected();
  std::atomic<bool> reading{false};
  // A Read into 16 bytes cannot return 99, so the 0 checked below must come from the Read.
  std::size_t got = 99;
  std::thread reader([&] {
    char buffer[16];
    reading = true;
    got = p.Server.Read(buffer, sizeof buffer);
  });
  while (!reading) ::Sleep(1);
  ::Sleep(100);  // let it block; a Shutdown before the Read must end it just the same
  p.Server.Shutdown();
  reader.join();
  EXPECT_EQ(got, 0u);
  // The handle stays ours until Close: writing fails with an error, not a crash.
  EXPECT_TRUE(p.Server.IsOpen());
  EXPECT_THROW(p.Server.Write("x", 1), platform::TSocketError);
  // The peer sees the end.
  char byte;
  EXPECT_EQ(p.Client.Read(&byte, 1), 0u);
}

TEST(SocketOnWindows, ListenerShutdownEndsAWaitingAccept) {
  TListener listener = TListener::Listen("127.0.0.1", 0, 8);
  // Starts as the opposite of the expected result, so an unchanged value fails the test.
  TListener::TAcceptResult result = TListener::TAcceptResult::Accepted;
  std::thread acceptor([&] {
    TSocket socket;
    result = listener.Accept(socket);
  });
  ::Sleep(100);
  listener.Shutdown();
  acceptor.join();
  EXPECT_EQ(result, TListener::TAcceptResult::ShutDown);
  // The shutdown lasts: a later Accept must report it too instead of waiting.
  TSocket again;
  EXPECT_EQ(listener.Accept(again), TListener::TAcceptResult::ShutDown);
}

TEST(SocketOnWindows, FailuresCarryTheSystemsNumbers) {
  TListener first = TListener::Listen("127.0.0.1", 0, 8);
  const int port = first.Port();
  try {
    TListener second = TListener::Listen("127.0.0.1", port, 8);
    ADD_FAILURE() << "a second listener took port " << port;
  } catch (const platform::TBindError& e) {
    EXPECT_TRUE(e.AddressInUse()) << e.what();
    // Windows may report a taken port with either code, and AddressInUse() has to hold for both.
    EXPECT_TRUE(e.Code() == platform::kErrAddressInUse || e.Code() == platform::kErrAccessDenied) << e.Code();
  }
  EXPECT_THROW(TListener::Listen("not-an-address", 0, 8), platform::TBindError);

  first.Close();
  try {
    platform::Connect("127.0.0.1", port, 10000);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const platform::TSocketError& e) {
    EXPECT_EQ(e.Code(), platform::kErrConnectionRefused) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
  }

  TPair p = Connected();
  // The peer is open but silent, so the Read must throw after 50 ms; returning 0 would mean the
  // peer had finished sending.
  p.Server.SetReadTimeout(50);
  char byte;
  try {
    p.Server.Read(&byte, 1);
    ADD_FAILURE() << "a read without data returned";
  } catch (const platform::TSocketError& e) {
    EXPECT_EQ(e.Code(), platform::kErrTimedOut) << e.what();
  }
}

}  // namespace
