// The command server over real loopback sockets: every reply compared byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cmdserver/ZFTPWrapper.h"
#include "platform/thread.h"
#include "tests/cmdserver/memory_connection.h"
#include "tests/cmdserver/test_client.h"

using namespace cmdserver;
using cmdserver_test::TClient;
using cmdserver_test::TMemoryConnection;
using namespace std::string_literals;

namespace {

// "代码/口令不正确，或用户已过期！" in GBK, written out independently of the server's copy.
const std::string kGbkRefusal =
    "\xb4\xfa\xc2\xeb\x2f\xbf\xda\xc1\xee\xb2\xbb\xd5\xfd\xc8\xb7\xa3\xac\xbb\xf2\xd3\xc3\xbb\xa7"
    "\xd2\xd1\xb9\xfd\xc6\xda\xa3\xa1";

// Joins std::string values, so a user name with a NUL in it keeps its full length, and the GBK
// bytes go in untouched. Refusal("bob") is 530, a blank, "bob" in quotes, a blank, the GBK text
// and CRLF.
std::string Refusal(const std::string& user) { return "530 \"" + user + "\" " + kGbkRefusal + "\r\n"; }

// Counts live objects put into data slots, and lets a test wait until all are freed.
struct TLiveCounter {
  // Guards FLive. Objects are counted up and down on the server's connection threads while the
  // test thread waits.
  std::mutex FMutex;
  std::condition_variable FChanged;
  int FLive = 0;
  // Notifies with the lock still held: a waiter cannot leave WaitForZero, and perhaps destroy the
  // counter, before notify_all has finished.
  void Add(int delta) {
    std::lock_guard lock(FMutex);
    FLive += delta;
    FChanged.notify_all();
  }
  // Has no time limit, so an object that is not freed shows as a hanging test. It also returns at
  // once when nothing has been counted yet; a caller must first know that its object was created,
  // for instance by a login that comes after OnConnect.
  void WaitForZero() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return FLive == 0; });
  }
};

// An object for the data slot that is not a session record. It holds the counter by reference, so
// the counter has to outlive the object: tests declare it before the server or keep it in shared
// state.
class TCountedObject : public TObject {
public:
  explicit TCountedObject(TLiveCounter& counter) : FCounter(counter) { FCounter.Add(1); }
  ~TCountedObject() override { FCounter.Add(-1); }

private:
  TLiveCounter& FCounter;
};

// Port 0 lets the system pick a free port, which the test then reads with BoundPort. The port is
// set before switching on because the first switch-on fixes the binding.
void StartOnAnyPort(TIdTCPServer& server) {
  server.SetDefaultPort(0);
  server.SetActive(true);
}

// The transcript of a login that succeeds, from the greeting to the 230 line. Cases append the
// replies of the command phase to it.
std::string LoggedIn(const std::string& banner, const std::string& user) {
  return "220 " + banner + "\r\n331 Password required for " + user + "\r\n230 User " + user + " logged in.\r\n";
}

// Needs a fresh connection whose greeting is still unread, since the first ReadLine takes it. The
// 331 reply is consumed unchecked. A failed ASSERT_EQ leaves only this helper: the calling test
// goes on.
void Login(TClient& client, const std::string& user, const std::string& password) {
  client.ReadLine();
  client.Ask("USER " + user);
  ASSERT_EQ("230 User " + user + " logged in.\r\n", client.Ask("PASS " + password));
}

// Both values must match exactly, case included. The connection is not looked at, so the function
// also serves as a plain OnAuthentication handler.
bool AcceptAliceAndBob(TIdPeerThread&, const std::string& user, const std::string& password) {
  return (user == "alice" && password == "secret") || (user == "bob" && password == "pw");
}

// ---- the dialogue, pipelined: all lines in one go, the transcript until the server closes

struct TDialogueCase {
  const char* Name;
  // A std::string and not a char pointer, because one case sends a NUL inside a user name.
  std::string Sent;
  std::string Expected;
  int ExtCalls = 0;           // how many times the ext handler must have run
  // Where this stays false, the lines sent must make the server end the session themselves (QUIT,
  // a refused login, a line too long), because ReadAll collects until the close.
  bool CloseSending = false;  // the client closes its side right after sending
};

TEST(CmdServerDialogue, RepliesByteForByte) {
  // Atomic because the handler increments it on connection threads while the test thread reads it.
  // Declared before the server so that it outlives the handlers that refer to it.
  std::atomic<int> extCalls{0};
  TZFTPWrapper server;
  server.SetLoginMessage("hello");
  server.OnAuthentication = [](TIdPeerThread& t, const std::string& user, const std::string& pw) {
    // The expected transcript shows this message as a bare line, "auth down", without a reply
    // code, and then the end of the session.
    if (user == "explode") throw std::runtime_error("auth down");
    return AcceptAliceAndBob(t, user, pw);
  };
  server.OnExtCommandNoThreadSafe = [&](TIdPeerThread&, std::string command, std::string param) {
    // Counted before the throw below, so BOOM counts too. The command phase case makes 5 calls:
    // the empty command, the one with two blanks, IMPORT, BOOM and MULTI. COUNT, WHO and WHOS are
    // answered without the handler.
    ++extCalls;
    if (command == "BOOM") throw std::runtime_error("boom");
    // The line break inside the result is sent as it is: the reply reads "257 a", then "b" on a
    // line of its own.
    if (command == "MULTI") return std::string("a\r\nb");
    // The brackets and the bar make the split visible. "XMKD  COUNT" has two blanks, so the
    // command word is empty and COUNT becomes the parameter: [|COUNT]. "xmkd import Xy z" gives
    // [IMPORT|Xy z]: the command is upper-cased, the parameter is not.
    return "[" + command + "|" + param + "]";
  };
  StartOnAnyPort(server);

  const std::string login = "USER alice\r\nPASS secret\r\n";
  const std::string welcome = LoggedIn("hello", "alice");
  // "USER " takes 5 characters, so the line is exactly kMaxLoginLineLength long without its CRLF.
  // The cases that add one more 'n' are one over, and "PASS " has the same 5 characters.
  const std::string longName(kMaxLoginLineLength - 5, 'n');  // "USER " + it: the longest login line
  // "XMKD DO " takes 8 characters, which makes the line exactly kMaxLineLength long; one 'w' more
  // goes over the limit that holds after login.
  const std::string longWord(kMaxLineLength - 8, 'w');       // "XMKD DO " + it: the longest line
  // Each case runs on a connection of its own against the same server. In "user name fixed once
  // given", the 500 for the second USER falls between the 331 and the 230, so the welcome text is
  // cut before "230" and continued by hand.
  const std::vector<TDialogueCase> cases = {
      {"quit at once", "QUIT\r\n", "220 hello\r\n221 bye\r\n"},
      {"quit lower case with argument", "quit now\r\n", "220 hello\r\n221 bye\r\n"},
      {"quit while waiting for PASS", "user alice\r\nQuit\r\n",
       "220 hello\r\n331 Password required for alice\r\n221 bye\r\n"},
      {"USER without argument", "USER\r\nQUIT\r\n", "220 hello\r\n331 Password required for \r\n221 bye\r\n"},
      {"second blank belongs to the name", "USER  alice\r\nQUIT\r\n",
       "220 hello\r\n331 Password required for  alice\r\n221 bye\r\n"},
      {"only one CR before LF is dropped", "USER alice\r\r\nQUIT\r\n",
       "220 hello\r\n331 Password required for alice\r\r\n221 bye\r\n"},
      {"words that are not login commands", " USER alice\r\n\n\r\nUSER\talice\r\nPASS x\r\nNOOP a b\r\nQUIT\r\n",
       "220 hello\r\n500 \"\": command not understood\r\n500 \"\": command not understood\r\n"
       "500 \"\": command not understood\r\n500 \"USER\tALICE\": command not understood\r\n"
       "500 \"PASS\": command not understood\r\n500 \"NOOP\": command not understood\r\n"
       "221 bye\r\n"},
      {"user name fixed once given", "USER alice\r\nUSER bob\r\nPASS secret\r\nQUIT\r\n",
       welcome.substr(0, welcome.find("230")) + "500 \"USER\": command not understood\r\n" +
           "230 User alice logged in.\r\n221 bye\r\n"},
      {"refused login; lines behind it never run", "USER alice\r\nPASS wrong\r\nXMKD IMPORT\r\n",
       "220 hello\r\n331 Password required for alice\r\n" + Refusal("alice")},
      {"NUL in the user name travels whole", "USER o\0ps\r\nPASS wrong\r\n"s,
       "220 hello\r\n331 Password required for " + "o\0ps"s + "\r\n" + Refusal("o\0ps"s)},
      {"error in the login check ends the login", "USER explode\r\nPASS x\r\nXMKD IMPORT\r\n",
       "220 hello\r\n331 Password required for explode\r\nauth down\r\n"},
      {"command phase",
       login + "NOOP\r\n\r\nxmkd count\r\nMKD WHO extra\r\nXMKD WHOS\r\nXMKD\r\nXMKD  COUNT\r\n"
               "xmkd import Xy z\r\nXMKD BOOM\r\nXMKD MULTI\r\nMKD who\r\nquit x\r\nXMKD IMPORT\r\n",
       welcome + "500 Syntax error, \"NOOP\" not recognized\r\n" +
           "500 Syntax error, \"\" not recognized\r\n257 1\r\n257 alice\r\n" +
           "257 \r\nalice\r\n\r\n257 [|]\r\n257 [|COUNT]\r\n257 [IMPORT|Xy z]\r\n" +
           "500 boom\r\n257 a\r\nb\r\n257 alice\r\n221 bye\r\n",
       5},
      {"lines received before the peer closed still run", login + "XMKD IMPORT\r\nXMKD NEVER",
       welcome + "257 [IMPORT|]\r\n", 1, true},
      {"longest line accepted before login", "USER " + longName + "\r\nQUIT\r\n",
       "220 hello\r\n331 Password required for " + longName + "\r\n221 bye\r\n"},
      {"longer line before login ends the session", "USER " + longName + "n\r\nQUIT\r\n",
       "220 hello\r\n500 Line too long.\r\n"},
      {"a long password line as well", "USER alice\r\nPASS " + longName + "n\r\n",
       "220 hello\r\n331 Password required for alice\r\n500 Line too long.\r\n"},
      {"longest line accepted after login", login + "XMKD DO " + longWord + "\r\nQUIT\r\n",
       welcome + "257 [DO|" + longWord + "]\r\n221 bye\r\n", 1},
      {"longer line after login ends the session", login + "XMKD DO " + longWord + "w\r\nQUIT\r\n",
       welcome + "500 Line too long.\r\n"},
  };
  // Over a socket, and over the line connection in memory that the fuzzer drives: the
  // same bytes in, the same bytes out.
  for (bool overSocket : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (overSocket ? " (socket)" : " (memory)"));
      // The last case's connection leaves the live list only after its thread's end
      // steps: wait for that, so COUNT counts this connection alone.
      for (int i = 0; i < 500 && server.LockList().Count() > 0; ++i) {
        // At most 500 waits of 10 ms, about 5 seconds. After that the case runs anyway, and a
        // connection left over would show as a wrong number in the COUNT reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The counter runs on through all cases and both passes, so each case is judged by the
      // difference.
      int callsBefore = extCalls;
      std::string got;
      if (overSocket) {
        TClient client(server.BoundPort());
        // The whole dialogue is sent before a reply is read, which also tests that lines already
        // waiting are answered in order.
        client.Send(c.Sent);
        if (c.CloseSending) client.CloseSending();
        got = client.ReadAll();
      } else {
        // Shared with the connection, which is handed over to ServeConnection: the test keeps its
        // own reference and can read the transcript after the connection object is gone.
        auto output = std::make_shared<std::string>();
        // The transcript is read straight after this call, so the session has to run to its end
        // inside it. CloseSending plays no part in this pass, yet the same reply is expected.
        server.ServeConnection(std::make_unique<TMemoryConnection>(c.Sent, output));
        got = *output;
      }
      if (c.Expected.size() < 1000) {
        EXPECT_EQ(c.Expected, got);
      } else {
        // For an expected transcript of 1000 bytes or more, a failure prints only the size and the
        // first 40 bytes instead of two very long strings.
        EXPECT_TRUE(c.Expected == got) << "long transcript differs; got " << got.size()
                                       << " bytes: " << got.substr(0, 40) << "...";
      }
      EXPECT_EQ(c.ExtCalls, extCalls - callsBefore);
    }
  }
}

// No OnAuthentication is set, and the right password for bob is refused like any other. The empty
// login message still leaves the blank after 220.
TEST(CmdServerDialogue, WithoutLoginCheckEveryLoginIsRefused) {
  TQzFtpServerStd server;
  server.SetLoginMessage("");
  StartOnAnyPort(server);
  TClient client(server.BoundPort());
  client.Send("USER bob\r\nPASS pw\r\n");
  EXPECT_EQ("220 \r\n331 Password required for bob\r\n" + Refusal("bob"), client.ReadAll());
}

TEST(CmdServerProperties, DefaultsAndViews) {
  TQzFtpServerStd server;
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(21, server.Port());
  EXPECT_EQ(21, server.DefaultPort());
  EXPECT_EQ(5, server.SessionTimeout());
  EXPECT_EQ(std::string(kDefaultLoginMessage), server.LoginMessage());
  // The default greeting must be a single line: the other tests take it with one ReadLine, and a
  // second line would be read as the answer to their first command.
  EXPECT_EQ(std::string::npos, server.LoginMessage().find_first_of("\r\n"));
  server.SetSessionTimeout(7);
  // Both properties show one value, in seconds here and in milliseconds there: 7 seconds reads
  // back as 7000.
  EXPECT_EQ(7000, server.TerminateWaitTime());
  server.SetTerminateWaitTime(1500);
  // The fraction is dropped: 1500 ms reads back as 1 second.
  EXPECT_EQ(1, server.SessionTimeout());
  server.SetTerminateWaitTime(-1500);
  // Dropping the fraction goes towards zero, so -1500 ms is -1 second and not -2.
  EXPECT_EQ(-1, server.SessionTimeout());
  server.SetPort(3077);
  EXPECT_EQ(3077, server.DefaultPort());
}

// Lets the system choose a port and reads its number. The listener goes away with probe on return,
// which leaves the port for the caller to bind.
int FreePort() {
  auto probe = platform::TListener::Listen("127.0.0.1", 0, 1);
  return probe.Port();
}

TEST(CmdServerListening, BindingAddedOnceAndPortInUseRefused) {
  int port = FreePort();
  TZFTPWrapper first;
  first.SetPort(port);
  first.SetActive(true);
  ASSERT_EQ(1u, first.Bindings().size());
  EXPECT_EQ("0.0.0.0", first.Bindings()[0].IP);
  EXPECT_EQ(port, first.Bindings()[0].Port);
  EXPECT_EQ(port, first.BoundPort());

  TZFTPWrapper second;
  second.SetPort(port);
  // A try block instead of EXPECT_THROW, because the message is compared as well. FAIL leaves the
  // test if the second server does get the port.
  try {
    second.SetActive(true);
    FAIL() << "bound a port in use";
  } catch (const TBindFailed& e) {
    EXPECT_STREQ(kCouldNotBind, e.what());
  }
  EXPECT_FALSE(second.Active());

  // The binding made at the first switch-on stays: a later Port does not move it.
  first.SetActive(false);
  // Set while the server is off. The switch-on below must still listen on the port kept in
  // Bindings, which BoundPort and a real connection then confirm.
  first.SetPort(1);
  first.SetActive(true);
  EXPECT_EQ(port, first.BoundPort());
  TClient client(port);
  EXPECT_EQ("220 " + std::string(kDefaultLoginMessage) + "\r\n", client.ReadLine());
}

// ---- several clients: COUNT, WHOS, the data slot

TEST(CmdServerSessions, CountAndWhosSeeEveryPhaseInOrder) {
  TZFTPWrapper server;
  server.OnAuthentication = AcceptAliceAndBob;
  StartOnAnyPort(server);
  int port = server.BoundPort();

  // The connections are opened one after the other, and each reads at least its greeting before
  // the next one starts. That fixes their order in the server's list and so in the WHOS reply.
  TClient alice(port);
  Login(alice, "alice", "secret");
  TClient waitingForUser(port);
  EXPECT_EQ("220 " + std::string(kDefaultLoginMessage) + "\r\n", waitingForUser.ReadLine());
  TClient bob(port);
  Login(bob, "bob", "pw");
  TClient waitingForPass(port);
  waitingForPass.ReadLine();
  EXPECT_EQ("331 Password required for carol\r\n", waitingForPass.Ask("USER carol"));

  // Connections that have not logged in count too: alice, bob and the two still waiting make 4.
  EXPECT_EQ("257 4\r\n", bob.Ask("XMKD COUNT"));
  alice.Send("XMKD WHOS\r\n");
  // After "257 " comes one line per connection in list order: alice, an empty one for the client
  // before USER, bob, an empty one for carol, who has given a name but no password. The last CRLF
  // ends the reply.
  const std::string whos = "257 \r\nalice\r\n\r\nbob\r\n\r\n\r\n";
  // The reply spans several lines, so it is read by its expected length and not by line.
  EXPECT_EQ(whos, alice.ReadBytes(whos.size()));
  EXPECT_EQ("257 bob\r\n", bob.Ask("MKD WHO"));
}

TEST(CmdServerSessions, ObjectPutByOnConnectIsKeptAndFreed) {
  TLiveCounter live;
  // Makes only the first connection, zed's, get the counted object: exchange returns true once and
  // false from then on.
  std::atomic<bool> foreignObject{true};
  TZFTPWrapper server;
  server.OnAuthentication = [](TIdPeerThread&, const std::string&, const std::string&) { return true; };
  server.OnConnect = [&](TIdPeerThread& t) {
    if (foreignObject.exchange(false)) t.SetData(std::make_unique<TCountedObject>(live));
  };
  StartOnAnyPort(server);

  TClient zed(server.BoundPort());
  Login(zed, "zed", "x");
  // The login succeeded, but the slot still holds the object from OnConnect, so there is no
  // session record to take a name from. The odd spelling is part of the reply that is compared
  // byte for byte.
  EXPECT_EQ("257 (cannot recongnize SessionData)\r\n", zed.Ask("XMKD WHO"));
  EXPECT_EQ("257 (cannot recongnize SessionData)\r\n", zed.Ask("XMKD WHOS"));
  TClient amy(server.BoundPort());
  Login(amy, "amy", "y");
  amy.Send("XMKD WHOS\r\n");
  // Seen from amy, who has a record, the list is given as usual, and zed's entry is just an empty
  // line.
  const std::string whos = "257 \r\n\r\namy\r\n\r\n";
  EXPECT_EQ(whos, amy.ReadBytes(whos.size()));

  EXPECT_EQ("221 bye\r\n", zed.Ask("QUIT"));
  live.WaitForZero();  // EndSession freed it
}

TEST(CmdServerSessions, EventsRunInOrderAroundTheSession) {
  // Guards seen, which the handlers fill on the server's side while the test itself runs on
  // another thread.
  std::mutex mutex;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  // Set by the last event of the session. The reply to QUIT can reach the client before the
  // closing events have run, so the test waits for this before it reads seen.
  std::promise<void> ended;
  TZFTPWrapper server;
  auto record = [](TIdPeerThread& t) {
    // Gives null for an empty slot and also for an object of another type; both are recorded as
    // "none".
    auto* session = dynamic_cast<TWrapperSessionData*>(t.Data());
    return session ? session->FUserName + "/" + session->FPassword : std::string("none");
  };
  // The record holds the password while the login check runs, and never after it.
  server.OnAuthentication = [&](TIdPeerThread& t, const std::string& user, const std::string& pw) {
    note("check " + record(t));
    return AcceptAliceAndBob(t, user, pw);
  };
  // The slot must still be empty here: the session record appears only once a password has come
  // in. Otherwise "slot?" would spoil the expected list.
  server.OnConnect = [&](TIdPeerThread& t) { note(t.Data() == nullptr ? "connect" : "slot?"); };
  server.OnAfterConnected = [&](TIdPeerThread& t) { note("after " + record(t)); };
  server.OnBeforeDisConnect = [&](TIdPeerThread& t) { note("before " + record(t)); };
  server.OnDisconnect = [&](TIdPeerThread& t) {
    note(t.Data() == nullptr ? "disconnect" : "slot not freed");
    // Comes after note, so that seen is complete once the future is ready.
    ended.set_value();
  };
  StartOnAnyPort(server);
  TClient client(server.BoundPort());
  Login(client, "bob", "pw");
  EXPECT_EQ("221 bye\r\n", client.Ask("QUIT"));
  ended.get_future().wait();
  // The password shows only in "check bob/pw". After the check, and again before the disconnect,
  // the record reads "bob/" with nothing behind the slash.
  EXPECT_EQ((std::vector<std::string>{"connect", "check bob/pw", "after bob/", "before bob/", "disconnect"}), seen);
}

TEST(CmdServerSessions, ErrorInOnConnectSendsNothingButEndsTheSession) {
  std::promise<void> ended;
  TZFTPWrapper server;
  server.OnConnect = [](TIdPeerThread&) { throw std::runtime_error("no"); };
  // This event still comes although OnConnect failed; the test would hang in the wait below if it
  // did not.
  server.OnBeforeDisConnect = [&](TIdPeerThread&) { ended.set_value(); };
  StartOnAnyPort(server);
  TClient client(server.BoundPort());
  // Nothing at all arrives, not even the greeting, since the error comes before it.
  EXPECT_EQ("", client.ReadAll());
  ended.get_future().wait();
}

TEST(CmdServerSessions, OnExecuteReplacesTheCommandLoop) {
  TZFTPWrapper server;
  server.OnAuthentication = AcceptAliceAndBob;
  // Handles one line per call, and the server calls it again for the next one: the first call
  // echoes, the second gets "boom".
  server.OnExecute = [](TIdPeerThread& t) {
    std::string line = t.Connection().ReadLn();
    if (line == "boom") throw std::runtime_error("exec failed");
    t.Connection().WriteLn("echo " + line);
  };
  StartOnAnyPort(server);
  TClient client(server.BoundPort());
  Login(client, "alice", "secret");
  EXPECT_EQ("echo XMKD COUNT\r\n", client.Ask("XMKD COUNT"));
  // The second line must not be answered: the error ends the session, and its message goes out as
  // a bare line without a reply code.
  client.Send("boom\r\nXMKD COUNT\r\n");
  EXPECT_EQ("exec failed\r\n", client.ReadAll());
}

// ---- ext commands and the main thread

TEST(CmdServerExtCommands, HandlerChoice) {
  struct TCase {
    const char* Name;
    bool OwnThread;
    bool MainThread;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"own thread wins", true, true, "257 own IMPORT x\r\n"},
      {"main thread only", false, true, "257 main IMPORT x\r\n"},
      {"none", false, false, "500 OnExtCommand() not defined.\r\n"},
  };
  auto loop = std::make_shared<TTaskLoop>();
  // Plays the part of the main thread: Run carries out the calls handed over until Stop.
  std::thread mainThread([&] { loop->Run(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<bool> mainCalled{false};
    TZFTPWrapper server;
    server.OnAuthentication = AcceptAliceAndBob;
    server.MainThread = loop;
    if (c.OwnThread) {
      server.OnExtCommandNoThreadSafe = [](TIdPeerThread&, std::string cmd, std::string param) {
        return "own " + cmd + " " + param;
      };
    }
    if (c.MainThread) {
      // The id is copied when the handler is set up, so the handler can tell which thread it runs
      // on. A wrong thread becomes the reply text and fails the comparison with Expected.
      server.OnExtCommand = [&, id = mainThread.get_id()](TIdPeerThread&, std::string cmd, std::string param) {
        mainCalled = true;
        if (std::this_thread::get_id() != id) return std::string("wrong thread");
        return "main " + cmd + " " + param;
      };
    }
    StartOnAnyPort(server);
    TClient client(server.BoundPort());
    Login(client, "alice", "secret");
    EXPECT_EQ(c.Expected, client.Ask("XMKD import x"));
    // True for "main thread only" alone. With both handlers set, the one for the session's own
    // thread must keep the other from running.
    EXPECT_EQ(!c.OwnThread && c.MainThread, mainCalled.load());
    EXPECT_EQ("257 1\r\n", client.Ask("XMKD COUNT"));  // the session goes on
  }
  // Stop comes before join, because Run does not return without it.
  loop->Stop();
  mainThread.join();
}

TEST(CmdServerExtCommands, MainThreadErrorsAndConcurrentHandOvers) {
  auto loop = std::make_shared<TTaskLoop>();
  std::thread mainThread([&] { loop->Run(); });
  {
    // The inner scope destroys the server, and with it its sessions, while the loop still runs. A
    // hand-over to a stopped loop would fail.
    TZFTPWrapper server;
    server.OnAuthentication = [](TIdPeerThread&, const std::string&, const std::string&) { return true; };
    server.MainThread = loop;
    server.OnExtCommand = [](TIdPeerThread& t, std::string cmd, std::string param) {
      // The error has to travel back from the main thread to the session that waits for the
      // result, and there it becomes a 500 reply. The ECHO that follows shows that the session
      // survives it.
      if (cmd == "FAIL") throw std::runtime_error("boom on main");
      // Relies on the session record being in the slot, which holds after a login here since
      // nothing in this test replaces it.
      return param + "@" + dynamic_cast<TWrapperSessionData*>(t.Data())->FUserName;
    };
    StartOnAnyPort(server);
    int port = server.BoundPort();
    {
      TClient client(port);
      Login(client, "u", "p");
      EXPECT_EQ("500 boom on main\r\n", client.Ask("XMKD FAIL"));
      EXPECT_EQ("257 again@u\r\n", client.Ask("XMKD ECHO again"));
    }
    // 8 clients with 20 hand-overs each compete for the one loop. Every reply names its round and
    // its user, so a result that reached the wrong session would show.
    constexpr int kClients = 8;
    // Sized up front, and each thread writes only its own element, so no lock is needed. The
    // results are read after all threads are joined.
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        TClient client(port);
        std::string user = "c" + std::to_string(i);
        Login(client, user, "p");
        for (int round = 0; round < 20; ++round) {
          std::string reply = client.Ask("XMKD ECHO " + std::to_string(round));
          if (reply != "257 " + std::to_string(round) + "@" + user + "\r\n") {
            // Keeps the first reply that differs, so that the comparison with "ok" below prints
            // it.
            replies[i] = reply;
            return;
          }
        }
        replies[i] = "ok";
      });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ("ok", replies[i]) << i;
  }
  loop->Stop();
  mainThread.join();
}

TEST(CmdServerTaskLoop, HandOverAfterTheLoopEndedFailsInsteadOfHanging) {
  TTaskLoop loop;
  std::promise<void> waiting;
  std::thread caller([&] {
    // The loop never runs: Stop must release this caller.
    waiting.set_value();
    // The promise is set just before this call, so Stop may come before or after the call has been
    // queued. In both orders the caller must get TMainThreadGone and the function must not run.
    EXPECT_THROW(loop.RunInMainThread([] { ADD_FAILURE() << "ran after stop"; }), TMainThreadGone);
  });
  waiting.get_future().wait();
  loop.Stop();
  caller.join();
  // The same without a race: the loop is known to have stopped.
  EXPECT_THROW(loop.RunInMainThread([] {}), TMainThreadGone);
}

TEST(CmdServerTaskLoop, RunsCallsOnItsThreadAndNestedCallsAtOnce) {
  TTaskLoop loop;
  std::thread mainThread([&] { loop.Run(); });
  std::thread::id ranOn;
  bool nestedRan = false;
  // Returns only when the call is done, which is why ranOn and nestedRan can be plain variables.
  loop.RunInMainThread([&] {
    ranOn = std::this_thread::get_id();
    // Called on the loop's own thread. Queued like the others it would wait for a loop that is
    // busy waiting for it, so it has to run at once.
    loop.RunInMainThread([&] { nestedRan = true; });
  });
  // Read before the join below: a joined std::thread no longer has the id of the thread it ran.
  EXPECT_EQ(mainThread.get_id(), ranOn);
  EXPECT_TRUE(nestedRan);
  try {
    loop.RunInMainThread([] { throw std::runtime_error("same message"); });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The exception reaches the caller with its own type and message, as if the function had been
    // called directly.
    EXPECT_STREQ("same message", e.what());
  }
  loop.Stop();
  mainThread.join();
}

// ---- switching off and destroying

TEST(CmdServerShutdown, ALoginWaitingForItsCheckHearsTheStopAtOnce) {
  TZFTPWrapper server;
  std::atomic<bool> checking{false};
  // A check that waits its turn until its connection is closed, as the login guard does.
  server.OnAuthentication = [&](TIdPeerThread& t, const std::string&, const std::string&) -> bool {
    // Tells the test that the check has begun. Without waiting for it, the switch-off could come
    // before the session got this far.
    checking = true;
    while (!t.Connection().DisconnectedHere()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw std::runtime_error("cancelled");
  };
  StartOnAnyPort(server);
  TClient client(server.BoundPort());
  client.ReadLine();
  client.Send("USER a\r\nPASS p\r\n");
  EXPECT_EQ("331 Password required for a\r\n", client.ReadLine());
  while (!checking) std::this_thread::yield();
  // Closes the connection, which ends the loop inside the check. The test thread has nothing else
  // to release it with.
  server.SetActive(false);
  // The client gets the server's reason for closing, not the "cancelled" that the check throws.
  EXPECT_EQ(std::string(kServerStopping) + "\r\n", client.ReadAll());
  EXPECT_EQ(0u, server.LockList().Count());
}

TEST(CmdServerShutdown, SwitchingOffClosesIdleConnectionsAndEmptiesTheList) {
  TLiveCounter live;
  TZFTPWrapper server;
  server.SetTerminateWaitTime(600000);  // ends by the list emptying, never by the limit
  server.OnAuthentication = AcceptAliceAndBob;
  server.OnAfterConnected = [&](TIdPeerThread& t) {
    t.SetData(std::make_unique<TCountedObject>(live));  // replaces (frees) the session record
  };
  StartOnAnyPort(server);
  int port = server.BoundPort();
  std::vector<std::unique_ptr<TClient>> clients;
  // Clients 0 to 2 are logged in and 3 and 4 have only read their greeting, which makes the 5
  // counted below. The index decides further down which farewell each one gets.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TClient>(port));
    Login(*clients.back(), "alice", "secret");
  }
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<TClient>(port));
    clients.back()->ReadLine();
  }
  EXPECT_EQ(5u, server.LockList().Count());

  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  // The list must be empty as soon as SetActive returns, without any further waiting.
  EXPECT_EQ(0u, server.LockList().Count());
  live.WaitForZero();
  // Those still before login hear why; sessions just end.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(i < 3 ? std::string() : std::string(kServerStopping) + "\r\n", clients[i]->ReadAll()) << i;
  }
  // Braces, because TClient(port) as a statement would declare a variable named port instead of
  // opening a connection.
  EXPECT_THROW(TClient{port}, platform::TSocketError);  // no longer listening

  server.Bindings()[0].Port = port;  // the same port again, free as soon as we are off
  server.SetActive(true);
  TClient again(port);
  EXPECT_EQ("220 " + std::string(kDefaultLoginMessage) + "\r\n", again.ReadLine());
}

TEST(CmdServerShutdown, DestroyedWhileAHandlerRunsLeavesTheThreadSafe) {
  // What the handlers need, held by them through shared_ptr: the connection thread goes on using
  // it after the server has been destroyed.
  struct TShared {
    std::promise<void> Entered;
    std::promise<void> Release;
    TLiveCounter Live;
  };
  auto shared = std::make_shared<TShared>();
  auto server = std::make_unique<TZFTPWrapper>();
  // Leaves no time to wait for sessions to end, so the destruction below goes ahead with the
  // handler still blocked.
  server->SetSessionTimeout(0);
  server->OnAuthentication = [](TIdPeerThread&, const std::string&, const std::string&) { return true; };
  server->OnConnect = [shared](TIdPeerThread& t) { t.SetData(std::make_unique<TCountedObject>(shared->Live)); };
  server->OnExtCommandNoThreadSafe = [shared](TIdPeerThread&, std::string, std::string) {
    // A promise can be set only once, so this test may send just one command that reaches the
    // handler.
    shared->Entered.set_value();
    shared->Release.get_future().wait();  // a long import run
    return std::string("done");
  };
  // By the time the session ends, the server is gone, and the thread must not call back into it.
  server->OnBeforeDisConnect = [](TIdPeerThread&) { ADD_FAILURE() << "called a gone component"; };
  StartOnAnyPort(*server);
  TClient client(server->BoundPort());
  Login(client, "x", "y");
  // Send and not Ask, since the handler is blocked and no reply will come.
  client.Send("XMKD IMPORT\r\n");
  shared->Entered.get_future().wait();

  server.reset();  // must not wait for the handler
  // Read before the handler is released: the connection is closed while its thread is still busy,
  // and the "done" that comes later has nowhere to go.
  EXPECT_EQ("", client.ReadAll());
  shared->Release.set_value();
  shared->Live.WaitForZero();  // the thread ended and freed its slot
}

// A server that cannot start a thread for its first connection but can for later ones.
class TFailFirstThread : public TZFTPWrapper {
public:
  // Shutdown is called here because in the base destructor FFailNext would be gone and the
  // override below no longer in effect.
  ~TFailFirstThread() override { Shutdown(); }

protected:
  void StartConnectionThread(std::function<void()> body) override {
    // True for the first call only: exchange clears the flag in the same step.
    if (FFailNext.exchange(false))
      throw platform::TThreadStartError("no thread for you", platform::kErrNotEnoughMemory);
    TZFTPWrapper::StartConnectionThread(std::move(body));
  }

private:
  std::atomic<bool> FFailNext{true};
};

TEST(CmdServerShutdown, ConnectionWithoutAThreadIsClosedAndListeningGoesOn) {
  TFailFirstThread server;
  StartOnAnyPort(server);
  TClient refused(server.BoundPort());
  // Also orders the two connections: the failed hand-over is over before the next client connects,
  // so that one gets a thread.
  EXPECT_EQ("", refused.ReadAll());
  TClient served(server.BoundPort());
  EXPECT_EQ("220 " + std::string(kDefaultLoginMessage) + "\r\n", served.ReadLine());
  // The refused connection must have left no entry behind.
  EXPECT_EQ(1u, server.LockList().Count());
}

// Sessions come and go while another client keeps asking WHOS: WHOS must only ever see a
// record or an empty slot (the sanitizer builds catch a read of a freed record).
TEST(CmdServerConcurrency, WhosWhileSessionsEnd) {
  TZFTPWrapper server;
  server.OnAuthentication = [](TIdPeerThread&, const std::string&, const std::string&) { return true; };
  StartOnAnyPort(server);
  int port = server.BoundPort();
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&, i] {
      std::string name = "churn" + std::to_string(i);
      // Three threads with 150 sessions each, 450 logins and exits in all, run while the watcher
      // reads the list.
      for (int n = 0; n < 150; ++n) {
        TClient client(port);
        client.Send("USER " + name + "\r\nPASS p\r\nQUIT\r\n");
        client.ReadAll();
      }
    });
  }
  TClient watcher(port);
  Login(watcher, "watcher", "p");
  // The loop below makes at least 50 rounds, even if the other sessions are over sooner.
  int rounds = 0;
  // Joins on a thread of its own, so that this one can go on asking while the sessions come and
  // go.
  std::thread stopper([&] {
    for (auto& t : churn) t.join();
    done = true;
  });
  while (!done || rounds < 50) {
    // Names may be empty (sessions before PASS), so WHO marks the end of the WHOS reply.
    watcher.Send("XMKD WHOS\r\nXMKD WHO\r\n");
    ASSERT_EQ("257 \r\n", watcher.ReadLine());
    bool sawWatcher = false;
    // Reads up to the WHO reply. "257 watcher" cannot be mistaken for the watcher's own line in
    // the list, which has no 257 in front.
    for (std::string line; (line = watcher.ReadLine()) != "257 watcher\r\n";) {
      ASSERT_FALSE(line.empty()) << "connection closed";
      sawWatcher |= line == "watcher\r\n";
      // An empty line stands for a connection without a record. rfind with position 0 tests for
      // the prefix, so churn0 to churn2 match; other text would point to a record read at the
      // wrong time.
      EXPECT_TRUE(line == "\r\n" || line == "watcher\r\n" || line.rfind("churn", 0) == 0) << line;
    }
    EXPECT_TRUE(sawWatcher);
    ++rounds;
  }
  stopper.join();
}

// ---- limits on what a client can hold before it has logged in

bool AcceptAll(TIdPeerThread&, const std::string&, const std::string&) { return true; }

// Waits (without a time limit of its own) until the list holds count connections.
void WaitForCount(TIdTCPServer& server, std::size_t count) {
  while (server.LockList().Count() != count) std::this_thread::yield();
}

TEST(CmdServerLimits, LoginMustFinishWithinTheLoginTimeout) {
  TZFTPWrapper server;
  server.SetLoginMessage("hello");
  server.SetLoginTimeout(std::chrono::milliseconds(800));
  server.OnAuthentication = AcceptAliceAndBob;
  StartOnAnyPort(server);
  const std::string timedOut = std::string(kLoginTimedOut) + "\r\n";
  struct TCase {
    const char* Name;
    std::string Sent;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"silent client", "", "220 hello\r\n" + timedOut},
      {"stops after USER", "USER alice\r\n", "220 hello\r\n331 Password required for alice\r\n" + timedOut},
      {"a line that never ends", "USER alice", "220 hello\r\n" + timedOut},
      {"junk keeps no one in", "NOOP\r\n", "220 hello\r\n500 \"NOOP\": command not understood\r\n" + timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TClient client(server.BoundPort());
    client.Send(c.Sent);
    // The client neither closes nor sends more, so ReadAll returns only because the server gives
    // up on it.
    EXPECT_EQ(c.Expected, client.ReadAll());
  }

  // A client trickling bytes resets nothing: the time counts from acceptance.
  {
    TClient slow(server.BoundPort());
    std::atomic<bool> closed{false};
    std::thread trickle([&] {
      // Once the server has closed the connection, a Send can throw. That is the expected end of
      // the trickle.
      try {
        // Up to 300 bytes at 100 ms intervals, about 30 seconds, far beyond the 800 ms limit. They
        // contain no line end, so the login makes no progress.
        for (int i = 0; i < 300 && !closed; ++i) {
          slow.Send("x");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      } catch (const platform::TSocketError&) {
      }
    });
    std::string got = slow.ReadAll();
    closed = true;
    trickle.join();
    EXPECT_EQ("220 hello\r\n" + timedOut, got);
  }

  // A logged-in session has no such limit.
  TClient client(server.BoundPort());
  Login(client, "alice", "secret");
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // twice the login timeout
  EXPECT_EQ("257 alice\r\n", client.Ask("XMKD WHO"));
}

TEST(CmdServerLimits, CommandsBeforeLoginAreBounded) {
  TZFTPWrapper server;
  server.SetLoginMessage("hello");
  server.OnAuthentication = AcceptAll;
  StartOnAnyPort(server);
  // The cases below are built around 30; with another default they would all fail for a misleading
  // reason, so the test stops here.
  ASSERT_EQ(30, server.MaxLoginCommands());  // a few dozen unless set
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string junk = "NOOP\r\n";
  const std::string answer = "500 \"NOOP\": command not understood\r\n";
  const std::string tooMany = std::string(kTooManyLoginCommands) + "\r\n";
  struct TCase {
    const char* Name;
    std::string Sent;
    std::string Expected;
  };
  // USER, 28 junk lines and PASS make 30, so the login succeeds and WHO no longer falls under the
  // limit. With 29 junk lines PASS is number 31 and gets the refusal. A QUIT as number 31 is still
  // answered with bye.
  const std::vector<TCase> cases = {
      {"thirty then QUIT", repeat(junk, 30) + "QUIT\r\n", "220 hello\r\n" + repeat(answer, 30) + "221 bye\r\n"},
      {"thirty-one", repeat(junk, 31) + "QUIT\r\n", "220 hello\r\n" + repeat(answer, 30) + tooMany},
      {"USER and PASS count as well", "USER a\r\n" + repeat(junk, 28) + "PASS p\r\nXMKD WHO\r\n",
       "220 hello\r\n331 Password required for a\r\n" + repeat(answer, 28) + "230 User a logged in.\r\n257 a\r\n"},
      {"one more and PASS comes too late", "USER a\r\n" + repeat(junk, 29) + "PASS p\r\nXMKD WHO\r\n",
       "220 hello\r\n331 Password required for a\r\n" + repeat(answer, 29) + tooMany},
      {"thousands are never all answered", repeat(junk, 5000), "220 hello\r\n" + repeat(answer, 30) + tooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TClient client(server.BoundPort());
    client.Send(c.Sent);
    // Some cases end in a logged-in session without QUIT. Closing our side ends them, so that
    // ReadAll returns.
    client.CloseSending();
    EXPECT_EQ(c.Expected, client.ReadAll());
  }
}

TEST(CmdServerLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  TZFTPWrapper server;
  EXPECT_EQ(kDefaultMaxConnections, server.MaxConnections());
  server.SetMaxConnections(3);
  server.OnAuthentication = AcceptAll;
  StartOnAnyPort(server);
  int port = server.BoundPort();
  const std::string greeting = "220 " + std::string(kDefaultLoginMessage) + "\r\n";
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TClient>(port));
    // The greeting shows that this connection has been taken in before the next one is opened.
    ASSERT_EQ(greeting, clients.back()->ReadLine());
  }
  for (int i = 0; i < 2; ++i) {
    TClient extra(port);
    EXPECT_EQ(std::string(kTooManyConnections) + "\r\n", extra.ReadAll());
  }
  // The three held are not disturbed.
  clients[0]->Send("USER a\r\nPASS p\r\n");
  EXPECT_EQ("331 Password required for a\r\n", clients[0]->ReadLine());
  EXPECT_EQ("230 User a logged in.\r\n", clients[0]->ReadLine());
  // The two refused connections are not in the list.
  EXPECT_EQ("257 3\r\n", clients[0]->Ask("XMKD COUNT"));
  // Once one has gone, a new one is served.
  EXPECT_EQ("221 bye\r\n", clients[1]->Ask("QUIT"));
  // The bye arrives before the connection has left the list. Without this wait the next client
  // could still find all 3 places taken.
  WaitForCount(server, 2);
  TClient next(port);
  EXPECT_EQ(greeting, next.ReadLine());
  EXPECT_EQ("257 3\r\n", clients[0]->Ask("XMKD COUNT"));
}

// A client from another loopback address: the server tells peers apart by address.
std::unique_ptr<TClient> From(const std::string& address, int port) {
  return std::make_unique<TClient>(port, "127.0.0.1", 0, 60000, address);
}

// Unlike Login, expects the greeting to have been read already, sends both lines at once and has a
// fixed user. It suits servers that accept any login.
void LogIn(TClient& client) {
  client.Send("USER a\r\nPASS p\r\n");
  ASSERT_EQ("331 Password required for a\r\n", client.ReadLine());
  ASSERT_EQ("230 User a logged in.\r\n", client.ReadLine());
}

TEST(CmdServerLimits, OneAddressHoldsNoMoreThanItsShareBeforeLogin) {
  TZFTPWrapper server;
  EXPECT_EQ(kDefaultMaxConnectionsPerAddress, server.MaxConnectionsPerAddress());
  server.SetMaxConnectionsPerAddress(3);
  server.OnAuthentication = AcceptAll;
  StartOnAnyPort(server);
  const int port = server.BoundPort();
  const std::string greeting = "220 " + std::string(kDefaultLoginMessage) + "\r\n";
  const std::string refused = std::string(kTooManyConnections) + "\r\n";
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(From("127.0.0.2", port));
    ASSERT_EQ(greeting, held.back()->ReadLine());
  }
  EXPECT_EQ(refused, From("127.0.0.2", port)->ReadAll());
  // Another address is served as usual.
  auto other = From("127.0.0.3", port);
  EXPECT_EQ(greeting, other->ReadLine());
  // A logged-in connection no longer counts: room for one more before login.
  LogIn(*held[0]);
  auto more = From("127.0.0.2", port);
  EXPECT_EQ(greeting, more->ReadLine());
  EXPECT_EQ(refused, From("127.0.0.2", port)->ReadAll());
  // The ones held were not disturbed.
  LogIn(*held[1]);
  EXPECT_EQ("257 5\r\n", held[1]->Ask("XMKD COUNT"));
}

TEST(CmdServerLimits, AFullTableMakesRoomForAnAddressHoldingFewer) {
  TZFTPWrapper server;
  server.SetMaxConnections(4);
  // Turns the limit per address off, so that only the total of 4 decides.
  server.SetMaxConnectionsPerAddress(0);
  server.OnAuthentication = AcceptAll;
  StartOnAnyPort(server);
  const int port = server.BoundPort();
  const std::string greeting = "220 " + std::string(kDefaultLoginMessage) + "\r\n";
  const std::string refused = std::string(kTooManyConnections) + "\r\n";
  // By address .2, .3 and .4 the places go from 3, 1, 0 to 2, 1, 1 when .4 comes in, and to 1, 2,
  // 1 when .3 comes again. In between .2 is turned away, since it already holds the most.
  std::vector<std::unique_ptr<TClient>> holder;  // one address holding most
  for (int i = 0; i < 3; ++i) {
    holder.push_back(From("127.0.0.2", port));
    ASSERT_EQ(greeting, holder.back()->ReadLine());
  }
  auto second = From("127.0.0.3", port);
  ASSERT_EQ(greeting, second->ReadLine());
  // Full. An address holding none gets in; the holder's oldest gives way, with the line.
  auto third = From("127.0.0.4", port);
  EXPECT_EQ(greeting, third->ReadLine());
  EXPECT_EQ(refused, holder[0]->ReadAll());
  // The holder (2) gains nothing from its own place: the newcomer goes.
  EXPECT_EQ(refused, From("127.0.0.2", port)->ReadAll());
  // 127.0.0.3 holds fewer (1): the holder's next oldest gives way.
  auto secondAgain = From("127.0.0.3", port);
  EXPECT_EQ(greeting, secondAgain->ReadLine());
  EXPECT_EQ(refused, holder[1]->ReadAll());
  // A logged-in session never gives way: with all four logged in, a newcomer goes.
  for (TClient* client : {holder[2].get(), second.get(), secondAgain.get(), third.get()}) LogIn(*client);
  // This address holds no connection, which would have won it a place above. All four are logged
  // in now, so there is none to give way.
  EXPECT_EQ(refused, From("127.0.0.5", port)->ReadAll());
  WaitForCount(server, 4);
  EXPECT_EQ("257 4\r\n", holder[2]->Ask("XMKD COUNT"));
}

TEST(CmdServerLimits, OfAddressesHoldingAsManyTheOldestConnectionMakesRoom) {
  TZFTPWrapper server;
  server.SetMaxConnections(3);
  // No login check is set, so the connections stay before login and can each be made to give way.
  StartOnAnyPort(server);
  const int port = server.BoundPort();
  const std::string greeting = "220 " + std::string(kDefaultLoginMessage) + "\r\n";
  const std::string refused = std::string(kTooManyConnections) + "\r\n";
  // One each, the oldest from the address that sorts last.
  std::vector<std::unique_ptr<TClient>> held;
  // The oldest connection has the highest address, so choosing by address order from the lowest
  // would close the wrong one, and the test would notice.
  for (const char* address : {"127.0.0.4", "127.0.0.3", "127.0.0.2"}) {
    held.push_back(From(address, port));
    ASSERT_EQ(greeting, held.back()->ReadLine());
  }
  auto first = From("127.0.0.5", port);
  EXPECT_EQ(greeting, first->ReadLine());
  EXPECT_EQ(refused, held[0]->ReadAll());
  // The one just taken is not the next to go: the oldest left is.
  auto second = From("127.0.0.6", port);
  EXPECT_EQ(greeting, second->ReadLine());
  EXPECT_EQ(refused, held[1]->ReadAll());
  // The first newcomer is still served after the second one came in. Only the start of the reply
  // matters here.
  EXPECT_TRUE(first->Ask("USER a").rfind("331 ", 0) == 0);
}

TEST(CmdServerLimits, APeerThatReadsNoRepliesIsClosedOnceTheyPileUp) {
  TZFTPWrapper server;
  server.OnAuthentication = AcceptAll;
  StartOnAnyPort(server);
  TClient client(server.BoundPort());
  // 100 lines of 60000 characters call for about 6 MB of replies, none of which the client reads
  // while it is sending.
  const std::string word(60000, 'W');  // each answered with a reply as long
  constexpr int kLines = 100;
  // The server keeps reading while it cannot send: our sends all go through (or fail
  // once it has closed), without our reading a byte. A server that waited for us to read
  // would stall this thread for good.
  std::thread sender([&] {
    try {
      client.Send("USER a\r\nPASS p\r\n");
      for (int i = 0; i < kLines; ++i) client.Send(word + "\r\n");
    } catch (const platform::TSocketError&) {
    }
  });
  // The join comes before the first read, so all sends have gone through or failed by then.
  sender.join();
  const std::string got = client.ReadAll();
  std::size_t replies = 0;
  // Counts the replies by their fixed beginning. The words consist only of W, so they cannot add a
  // match.
  for (std::size_t at = got.find("500 Syntax error"); at != std::string::npos;
       at = got.find("500 Syntax error", at + 1))
    ++replies;
  // Fewer replies than lines means the connection was closed before all of them were answered.
  EXPECT_LT(replies, static_cast<std::size_t>(kLines));
}

// Holds the listener inside its first hand-over of a connection until released, so that
// further connections can only wait in the system's queue.
class TStalledListener : public TZFTPWrapper {
public:
  ~TStalledListener() override {
    // Released first: a listener still waiting at the gate could not come to an end for Shutdown.
    Release();
    Shutdown();
  }
  void Release() {
    // Both the test and the destructor call Release, and a second set_value on the promise would
    // throw.
    std::call_once(FReleased, [&] { FGate.set_value(); });
  }

protected:
  void StartConnectionThread(std::function<void()> body) override {
    // Only the first hand-over waits here. Later ones find FStalled set and pass straight through.
    if (!FStalled.exchange(true)) FOpen.wait();
    TZFTPWrapper::StartConnectionThread(std::move(body));
  }

private:
  std::promise<void> FGate;
  // Initialised from FGate, which therefore has to be declared above it: members are set up in the
  // order of their declaration.
  std::shared_future<void> FOpen = FGate.get_future().share();
  std::once_flag FReleased;
  std::atomic<bool> FStalled{false};
};

// A burst of clients connecting at once to an idle server: a short queue drops their
// handshakes, and they wait for the system's retries (seconds each). With the queue at
// the system's maximum every connect completes at once, even with the listener held.
TEST(CmdServerListening, ABurstOfConnectsIsQueuedNotDropped) {
  TStalledListener server;
  EXPECT_EQ(platform::MaxListenQueue(), server.ListenQueue());
  server.SetMaxConnectionsPerAddress(0);  // all come from one address
  StartOnAnyPort(server);
  int port = server.BoundPort();
  // Has to stay within the default MaxConnections, since only the limit per address is lifted
  // here.
  constexpr int kBurst = 100;
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < kBurst; ++i) {
    // The timeout only turns a dropped handshake into a failure instead of a long wait.
    clients.push_back(std::make_unique<TClient>(port, "127.0.0.1", 20000));
  }
  server.Release();
  const std::string greeting = "220 " + std::string(kDefaultLoginMessage) + "\r\n";
  for (auto& client : clients) EXPECT_EQ(greeting, client->ReadLine());
}

TEST(CmdServerListening, BindingsChooseTheInterface) {
  struct TCase {
    const char* Bound;
    const char* Reached;
    const char* Other;  // an address of this host the server must not answer on
  };
  // The second pair shows that a server bound to the IPv6 loopback address does not answer on the
  // IPv4 one.
  const std::vector<TCase> cases = {{"127.0.0.1", "127.0.0.1", "127.0.0.2"}, {"::1", "::1", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bound);
    TZFTPWrapper server;
    // Given before the switch-on, so the server uses this binding instead of adding one for all
    // interfaces. Port 0 again leaves the number to the system.
    server.Bindings().push_back({c.Bound, 0});
    server.SetActive(true);
    TClient client(server.BoundPort(), c.Reached);
    EXPECT_EQ("220 " + std::string(kDefaultLoginMessage) + "\r\n", client.ReadLine());
    EXPECT_THROW(TClient(server.BoundPort(), c.Other), platform::TSocketError);
  }
  // An address of no interface here is no "address in use": the message says why.
  TZFTPWrapper elsewhere;
  // An address from a block reserved for documentation, so no interface of this machine is
  // expected to have it.
  elsewhere.Bindings().push_back({"192.0.2.1", 0});
  try {
    elsewhere.SetActive(true);
    FAIL() << "bound an address of no interface";
  } catch (const TBindFailed& e) {
    // The system's own words for it ("Cannot assign requested address" here).
    EXPECT_EQ("Could not bind socket. " + platform::ErrorText("bind", platform::kErrAddressNotAvailable), e.what());
  }
  EXPECT_FALSE(elsewhere.Active());
}

}  // namespace
