/*
 * Drives the command server over real loopback sockets to check how a remote login and an ext
 * command turn into an import run and its one-line reply. TServer starts a trigger with a bare
 * account and a callback, while the later tests hand StartRemoteTrigger a run service or a login
 * guard instead. TClient connects, takes the greeting, logs in with USER and PASS, then sends
 * commands and compares the reply codes. Tests with a run service must wait for its reports to be
 * delivered before they read the recorded view.
 */
#include "converter/core/remote_trigger.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmdserver/tcp_server.h"
#include "platform/socket.h"
#include "site_fixture.h"

namespace {

using converter::kRunSucceeded;

// A client speaking the command protocol line by line.
class TClient {
public:
  // The greeting has to be read here, before any command. Left unread, it would be taken as the
  // reply to USER, and Login would then judge the reply to USER instead of the one to PASS.
  explicit TClient(int port, const std::string& host = "127.0.0.1") : FConnection(platform::Connect(host, port)) {
    Greeting = FConnection.ReadLn();
  }
  // Reads exactly one line per command, so it suits only commands answered with a single line; a
  // second line would be taken for the next command's reply.
  std::string Send(const std::string& line) {
    FConnection.WriteLn(line);
    return FConnection.ReadLn();
  }
  // The reply to USER is dropped: an unknown name shows only in the reply to PASS. Searching
  // backwards from position 0 makes rfind a prefix test, so a "230 " later in the line does not
  // count.
  bool Login(const std::string& user, const std::string& password) {
    Send("USER " + user);
    return Send("PASS " + password).rfind("230 ", 0) == 0;
  }
  std::string Greeting;

private:
  cmdserver::TConnection FConnection;
};

// Port 0 lets the system pick a free port, so tests don't collide; the real one is known only
// after the start, hence BoundPort afterwards.
struct TServer {
  TServer(converter::TRemoteAccount account, std::function<std::string()> run) {
    converter::StartRemoteTrigger(Server, std::move(account), std::move(run), 0);
    Port = Server.BoundPort(0);
  }
  cmdserver::TZFTPWrapper Server;
  int Port = 0;
};

// Hashed once for the whole file, since hashing a password is slow by design.
const std::string kHash = converter::HashPassword("right one");

TEST(RemoteTrigger, StartUpSetsTheServerAndOnlyTheAccountLogsIn) {
  int runs = 0;
  // The callback counts by reference, so runs is declared before the server and outlives it.
  TServer s(converter::TRemoteAccount("ops", kHash), [&] {
    ++runs;
    return std::string(kRunSucceeded);
  });
  EXPECT_TRUE(s.Server.Active());
  EXPECT_EQ(s.Server.SessionTimeout(), 0);
  EXPECT_GT(s.Port, 0);

  TClient wrong(s.Port);
  EXPECT_EQ(wrong.Greeting.rfind("220 ", 0), 0u);
  EXPECT_FALSE(wrong.Login("ops", "wrong one"));
  TClient otherUser(s.Port);
  EXPECT_FALSE(otherUser.Login("root", "right one"));

  TClient right(s.Port);
  ASSERT_TRUE(right.Login("ops", "right one"));
  // Every ext command, whatever its word and parameter, is a run.
  EXPECT_EQ(right.Send("XMKD IMPORT"), std::string("257 ") + kRunSucceeded);
  EXPECT_EQ(right.Send("MKD anything 123"), std::string("257 ") + kRunSucceeded);
  EXPECT_EQ(right.Send("XMKD"), std::string("257 ") + kRunSucceeded);
  EXPECT_EQ(right.Send("XMKD COUNT").rfind("257 ", 0), 0u);  // answered by the server itself
  // Four commands were sent but COUNT never reached the callback, which leaves three runs.
  EXPECT_EQ(runs, 3);
}

TEST(RemoteTrigger, WithoutAnAccountNoLoginIsAccepted) {
  TServer s(converter::TRemoteAccount(), [] { return std::string(kRunSucceeded); });
  TClient client(s.Port);
  // Empty credentials equal the fields of an unset account, so a plain comparison would let them
  // in.
  EXPECT_FALSE(client.Login("", ""));
  TClient again(s.Port);
  EXPECT_FALSE(again.Login("ops", "right one"));
}

TEST(RemoteTrigger, APortInUseRaisesTheBindMessage) {
  TServer first(converter::TRemoteAccount(), [] { return std::string(); });
  cmdserver::TZFTPWrapper second;
  try {
    converter::StartRemoteTrigger(
        second, converter::TRemoteAccount(), [] { return std::string(); }, first.Port);
    // FAIL returns from the test rather than throwing, so the handler below does not swallow it.
    FAIL() << "the second server bound a port in use";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  // A start that fails at binding must not leave the server marked active.
  EXPECT_FALSE(second.Active());
}

// Two clients trigger at once: each gets its own run and its own result; the runs take turns.
TEST(RemoteTrigger, TwoClientsAtOnceEachGetTheirRun) {
  testsite::TTempDir site;
  for (int i = 0; i < 30; ++i) testsite::WriteFile(site.Path() / "ltd" / (std::to_string(20000001 + i) + ".htm"), "x");
  auto service = std::make_shared<converter::TRunService>(site.Root(), converter::TRemoteAccount("ops", kHash));
  auto view = std::make_shared<testsite::TRecordingView>();
  service->SetView(view);
  cmdserver::TZFTPWrapper server;
  converter::StartRemoteTrigger(server, service, 0);
  const int port = server.BoundPort(0);
  // Each thread writes only its own element and both are joined before the replies are read, so no
  // lock is needed. A failed login leaves its reply empty, which fails the comparison.
  std::string replies[2];
  std::thread clients[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    clients[i] = std::thread([&, i] {
      TClient client(port);
      if (client.Login("ops", "right one")) replies[i] = client.Send("XMKD IMPORT");
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& reply : replies) EXPECT_EQ(reply, std::string("257 ") + kRunSucceeded);
  // A run's reply can reach the client before the view has its reports, so the events are read
  // only after this.
  service->WaitDelivered();
  // Two whole runs, one after the other: the first stores all, the second finds nothing.
  // Each begins by naming its client; the logins, one each, fall where they come.
  const std::string closing = std::string("log:") + kRunSucceeded;
  const std::string login = "log:Remote login: user \"ops\" from 127.0.0.1";
  const std::string client = "log:Import run started by user \"ops\" from 127.0.0.1";
  std::vector<std::string> runs = testsite::WithoutCounts(view->Events());
  // The second login may be logged before, during or after the first run. Taking both lines out,
  // and checking that there were two, leaves an order that can be compared exactly.
  EXPECT_EQ(std::erase(runs, login), 2u);
  EXPECT_EQ(runs,
            (std::vector<std::string>{"started:remote", client,
                                      "log:\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE...",
                                      closing, "ended:remote", "started:remote", client, closing, "ended:remote"}));
  // Thirty documents give 29 steps, one fewer than their number; the second run finds none and
  // adds no step.
  EXPECT_EQ(view->Steps(), 29u);
  EXPECT_EQ(view->LastProgress(), converter::TProgress());
  EXPECT_TRUE(testsite::SearchOrder(site.Path() / "ltd", "2*.htm").empty());
}

// The service's guard checks the logins: a re-read account is the one that logs in, and
// every login is logged to the view; the run names the client that started it.
TEST(RemoteTrigger, TheServiceGuardFollowsAReadAgainAccount) {
  auto service = std::make_shared<converter::TRunService>("", converter::TRemoteAccount("ops", kHash));
  auto view = std::make_shared<testsite::TRecordingView>();
  service->SetView(view);
  cmdserver::TZFTPWrapper server;
  converter::StartRemoteTrigger(server, service, 0, "127.0.0.1");
  const int port = server.BoundPort(0);
  // The account changes after the trigger has started, so the new one is honoured only if logins
  // go through the service's guard and not through a copy taken at the start. Both accounts share
  // one hash, so the user name alone decides.
  service->Configure("", converter::TRemoteAccount("admin", kHash));
  TClient old(port);
  EXPECT_FALSE(old.Login("ops", "right one"));
  TClient current(port);
  EXPECT_TRUE(current.Login("admin", "right one"));
  // With an empty root list the run stores nothing, yet still counts as succeeded for the client.
  EXPECT_EQ(current.Send("XMKD"), std::string("257 ") + kRunSucceeded);
  service->WaitDelivered();
  EXPECT_EQ(view->Events(),
            (std::vector<std::string>{"log:Remote login failed: user \"ops\" from 127.0.0.1",
                                      "log:Remote login: user \"admin\" from 127.0.0.1", "started:remote",
                                      "log:Import run started by user \"admin\" from 127.0.0.1",
                                      "log:No roots configured ([VIRTUAL_PATH_1] Paths): nothing to import",
                                      "log:Import run: stored 0, not deleted 0, failed 0, left 0 (bad name 0, "
                                      "out of range 0, same number as another 0)",
                                      std::string("log:") + kRunSucceeded, "ended:remote"}));
}

// Over the wire: every login is logged with the peer's address and never the password;
// the right one from elsewhere is not held up.
TEST(RemoteTrigger, LoginsAreLoggedWithThePeersAddress) {
  auto log = std::make_shared<testsite::TRecordingReporter>();
  auto guard = std::make_shared<converter::TLoginGuard>(converter::TRemoteAccount("ops", kHash), log);
  cmdserver::TZFTPWrapper server;
  converter::StartRemoteTrigger(
      server, guard, [] { return std::string(kRunSucceeded); }, 0, "127.0.0.1");
  EXPECT_EQ("127.0.0.1", server.Bindings()[0].IP);
  int port = server.BoundPort(0);
  EXPECT_THROW(TClient(port, "127.0.0.2"), platform::TSocketError);  // bound to one interface only

  TClient wrong(port);
  EXPECT_FALSE(wrong.Login("ops", "not it"));
  TClient unknown(port);
  EXPECT_FALSE(unknown.Login("nobody", "right one"));
  // Read straight after the replies with no wait, so this relies on the guard logging a failure
  // before the client is answered.
  EXPECT_EQ((std::vector<std::string>{"log:Remote login failed: user \"ops\" from 127.0.0.1",
                                      "log:Remote login failed: user \"nobody\" from 127.0.0.1"}),
            log->Events());
  // This client shares its address with the two failures above, and they must not keep the right
  // password out.
  TClient right(port);
  EXPECT_TRUE(right.Login("ops", "right one"));
  EXPECT_EQ(log->Events().back(), "log:Remote login: user \"ops\" from 127.0.0.1");
}

}  // namespace
