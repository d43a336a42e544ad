// A small command server for the Python client test and the benchmark.
// Prints "PORT <n>" once listening, then serves until its standard input closes.
// Accepts the login test/test; any ext command answers "done " + the sub-command.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <thread>

#include "cmdserver/ZFTPWrapper.h"
#include "platform/socket.h"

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
  CLI11_PARSE(app, argc, argv);

  platform::RaiseOpenFileLimit(65536);
  auto loop = std::make_shared<cmdserver::TTaskLoop>();
  cmdserver::TZFTPWrapper server;
  server.Bindings().push_back({address, port});
  server.SetSessionTimeout(0);
  server.MainThread = loop;
  server.OnAuthentication = [&](cmdserver::TIdPeerThread&, const std::string& u,
                                const std::string& p) { return u == user && p == password; };
  server.OnExtCommandNoThreadSafe = [](cmdserver::TIdPeerThread&, std::string command,
                                       std::string) { return "done " + command; };
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "PORT " << server.BoundPort() << std::endl;
  std::thread stdinWatch([&] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    loop->Stop();
  });
  loop->Run();
  server.SetActive(false);
  stdinWatch.join();
  return 0;
}
