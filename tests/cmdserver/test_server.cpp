// A small command server for the Python client tests and the benchmark.
// Prints "PORT <n>" once listening, then serves until killed, or with --watch-stdin until
// its standard input closes.
//
// By default it accepts the login test/test and any ext command answers "done " + the
// sub-command. With --scripted the handlers follow a script that a black-box client can
// drive: every login is accepted except with the password "wrong"; the user "explode" makes
// the login check fail with "auth down" and the user "late" makes OnAfterConnected fail with
// "after failed"; the ext commands answer "[" + ACommand + "|" + AParam + "]" (prefixed
// "main " when OnExtCommand answers on the main thread), except BOOM (fails with "boom"),
// MULTI (answers "a", CR LF, "b") and CALLS (the number of ext commands run before it).
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cmdserver/ZFTPWrapper.h"
#include "platform/socket.h"

namespace {

// What --foreign-slot puts into every connection's data slot before the component does.
class TForeignObject : public cmdserver::TObject {};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Command server for tests and benchmarks."};
  int port = 0;
  std::string address = "127.0.0.1";
  std::string user = "test";
  std::string password = "test";
  app.add_option("--port", port, "port to listen on (0: any free port)");
  app.add_option("--address", address, "IPv4 address to listen on");
  app.add_option("--user", user, "the one user name accepted");
  app.add_option("--password", password, "its password");
  int listenQueue = 0;
  app.add_option("--listen-queue", listenQueue, "listen backlog (default: the component's, the system's maximum)");
  bool watchStdin = false;
  app.add_flag("--watch-stdin", watchStdin, "stop when standard input closes");
  bool scripted = false;
  app.add_flag("--scripted", scripted, "handlers that follow the script above");
  std::string ext = "own";
  app.add_option("--ext", ext, "ext-command handlers assigned: own (connection thread), main, both, none")
      ->check(CLI::IsMember({"own", "main", "both", "none"}));
  bool noAuth = false;
  app.add_flag("--no-auth", noAuth, "leave OnAuthentication empty");
  bool foreignSlot = false;
  app.add_flag("--foreign-slot", foreignSlot, "OnConnect puts an object of its own into the data slot");
  std::string loginMessage;
  auto* loginOption = app.add_option("--login-message", loginMessage, "greeting text");
  int sessionTimeout = 0;
  app.add_option("--session-timeout", sessionTimeout, "SessionTimeout in seconds");
  int loginTimeout = 0;
  auto* loginTimeoutOption =
      app.add_option("--login-timeout", loginTimeout, "LoginTimeout in seconds (0: none; default: the component's)");
  std::size_t maxConnections = 0;
  app.add_option("--max-connections", maxConnections, "connections open at once (0: the component's default)");
  std::size_t maxPerAddress = cmdserver::kDefaultMaxConnectionsPerAddress;
  app.add_option("--max-connections-per-address", maxPerAddress, "connections before login per address (0: no limit)");
  CLI11_PARSE(app, argc, argv);

  platform::RaiseOpenFileLimit(65536);
  auto loop = std::make_shared<cmdserver::TTaskLoop>();
  std::atomic<int> extCalls{0};
  cmdserver::TZFTPWrapper server;
  server.Bindings().push_back({address, port});
  server.SetSessionTimeout(sessionTimeout);
  if (loginTimeoutOption->count() > 0) server.SetLoginTimeout(std::chrono::seconds(loginTimeout));
  if (listenQueue > 0) server.SetListenQueue(listenQueue);
  if (maxConnections > 0) server.SetMaxConnections(maxConnections);
  server.SetMaxConnectionsPerAddress(maxPerAddress);
  if (loginOption->count() > 0) server.SetLoginMessage(loginMessage);
  server.MainThread = loop;

  if (!noAuth && scripted) {
    server.OnAuthentication = [](cmdserver::TIdPeerThread&, const std::string& u, const std::string& p) {
      if (u == "explode") throw std::runtime_error("auth down");
      return p != "wrong";
    };
    server.OnAfterConnected = [](cmdserver::TIdPeerThread& t) {
      auto* session = dynamic_cast<cmdserver::TWrapperSessionData*>(t.Data());
      if (session != nullptr && session->FUserName == "late") throw std::runtime_error("after failed");
    };
  } else if (!noAuth) {
    server.OnAuthentication = [&](cmdserver::TIdPeerThread&, const std::string& u, const std::string& p) {
      return u == user && p == password;
    };
  }
  if (foreignSlot) {
    server.OnConnect = [](cmdserver::TIdPeerThread& t) { t.SetData(std::make_unique<TForeignObject>()); };
  }

  auto makeHandler = [&](std::string prefix) -> cmdserver::TExtCommandEvent {
    if (!scripted) {
      return [](cmdserver::TIdPeerThread&, std::string command, std::string) { return "done " + command; };
    }
    return [&extCalls, prefix](cmdserver::TIdPeerThread&, std::string command, std::string param) {
      int before = extCalls++;
      if (command == "BOOM") throw std::runtime_error("boom");
      if (command == "MULTI") return std::string("a\r\nb");
      if (command == "CALLS") return std::to_string(before);
      return prefix + "[" + command + "|" + param + "]";
    };
  };
  if (ext == "own" || ext == "both") server.OnExtCommandNoThreadSafe = makeHandler("");
  if (ext == "main" || ext == "both") server.OnExtCommand = makeHandler("main ");

  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "PORT " << server.BoundPort() << std::endl;
  std::thread stdinWatch;
  if (watchStdin) {
    stdinWatch = std::thread([&] {
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
      loop->Stop();
    });
  }
  loop->Run();
  server.SetActive(false);
  if (stdinWatch.joinable()) stdinWatch.join();
  return 0;
}
