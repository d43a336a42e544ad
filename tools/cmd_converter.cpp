// karbex serve, import, trigger and passwd: the converter without a desktop, and its
// remote client. The same core and the same Corvix.Ini as the window.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmdserver/ZFTPWrapper.h"
#include "cmdserver/main_thread.h"
#include "cmdserver/tcp_server.h"
#include "converter/core/config.h"
#include "converter/core/import_runner.h"
#include "converter/core/log_line.h"
#include "converter/core/remote_trigger.h"
#include "converter/core/run_service.h"
#include "platform/display_path.h"
#include "platform/file.h"
#include "platform/file_mode.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "platform/text_codec.h"
#include "tools/command.h"
#include "tools/import_console.h"

namespace tools {
namespace {

[[noreturn]] void Fail(const std::string& message, int code = 1) {
  std::cerr << message << std::endl;
  throw CLI::RuntimeError(code);
}

// What Corvix.Ini holds, for the help of the commands that read it.
constexpr const char* kConfigHelp =
    "Corvix.Ini (the same file the window reads):\n"
    "  [VIRTUAL_PATH_1]\n"
    "  Paths = /site/a/,/site/b/   roots, comma-separated, taken as text: each root is\n"
    "                              joined to OTHER/ (1*.htm) and ltd/ (2*.htm) as is,\n"
    "                              so end it with '/'\n"
    "  [REMOTE]\n"
    "  User = name                 the account of `karbex trigger` and other clients\n"
    "  PasswordHash = $argon2id$...  printed by `karbex passwd`; no account: no login";

// A note on stderr when the run has nothing to look at, so that a mistyped section or
// path does not pass for an empty site.
void NoteRoots(const char* command, const std::string& path, const converter::TConverterConfig& settings) {
  if (settings.State() == converter::TConfigState::Unreadable)
    std::cerr << "karbex " << command << ": " << platform::DisplayPath(path)
              << " cannot be read: " << settings.ReadError() << ": no roots and no remote account" << std::endl;
  else if (settings.RootList().empty())
    std::cerr << "karbex " << command << ": no roots ([VIRTUAL_PATH_1] Paths) in " << platform::DisplayPath(path)
              << ": every run stores nothing" << std::endl;
}

std::string ConfigPath(const std::string& option) {
  return option.empty() ? converter::TConverterConfig::DefaultPath() : option;
}

void AddImport(CLI::App& app) {
  const platform::TRequestNames requests = platform::StopAndReloadNames();
  auto* cmd = app.add_subcommand("import", std::string("Run one import over the roots in Corvix.Ini. Exit 0 when "
                                                       "every document went well; 1 when any failed, a stored "
                                                       "document's source could not be deleted, a folder could not "
                                                       "be read, a root was not found, no root is configured or the "
                                                       "configuration file is missing; 128 + the signal's number "
                                                       "when stopped by ") +
                                               requests.Stop + " (130 for an interrupt)");
  auto config = std::make_shared<std::string>();
  cmd->add_option("--config", *config, "Configuration file (default: <program dir>/../etc/Corvix.Ini)");
  cmd->footer(std::string("Log lines go to stdout, one per line; on a terminal, a progress line on stderr "
                          "(documents done of those found, rate, time); at the end one summary line on stderr: "
                          "stored, not deleted (stored, but the source stays), failed, and left loose with why.\n") +
              requests.Stop +
              ": the run ends after its current document (what it stored is synced and its "
              "sources deleted), the summary line begins \"interrupted:\", and the exit code is 128 + the "
              "signal's number.\n\n" +
              kConfigHelp);
  cmd->callback([config] {
    // Before any thread starts: a stop request then waits for the waiter below instead of
    // ending the process halfway through a batch.
    platform::BlockStopSignals();
    const std::string path = ConfigPath(*config);
    converter::TConverterConfig settings(path);
    // A missing or unreadable configuration is no empty site: say so instead of "nothing to do".
    if (settings.State() == converter::TConfigState::Missing) Fail("karbex import: no configuration file " + path);
    if (settings.State() == converter::TConfigState::Unreadable)
      Fail("karbex import: cannot read the configuration file " + path + ": " + settings.ReadError());
    NoteRoots("import", path, settings);
    const auto missing = MissingRoots(settings.RootList());
    for (const auto& why : missing) std::cerr << "karbex import: " << why << std::endl;
    converter::TRunService service(settings.RootList(), converter::TRemoteAccount());
    service.SetView(std::make_shared<TConsoleView>(platform::IsTerminal(platform::TStdStream::Err)));
    // A stop request ends the run after its current document; the run's own end wakes
    // the waiter with a request of its own, which the flag tells apart.
    std::atomic<bool> runOver{false};
    std::atomic<int> stopSignal{0};
    struct TWaiter {
      std::atomic<bool>& RunOver;
      std::thread Thread;
      ~TWaiter() {
        RunOver.store(true);
        platform::RaiseStopSignal();
        Thread.join();
      }
    } waiter{runOver, std::thread([&] {
               const int signal = platform::WaitForStopSignal();
               if (runOver.load()) return;
               stopSignal.store(signal);
               service.Log("Stop requested: the run ends after its current document");
               service.Stop();
             })};
    const auto start = std::chrono::steady_clock::now();
    const converter::TRunOutcome outcome = service.RunAndWait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The run is over: a request from now on has nothing to stop.
    runOver.store(true);
    service.Shutdown();
    const converter::TRunStats& stats = outcome.Stats;
    const bool interrupted = stopSignal.load() != 0 && !outcome.Completed;
    std::cerr << "karbex import: " << (interrupted ? "interrupted: " : "") << SummaryLine(stats, seconds) << std::endl;
    if (interrupted) throw CLI::RuntimeError(128 + stopSignal.load());
    if (!outcome.Completed) throw CLI::RuntimeError(1);
    if (stats.Failed > 0 || stats.NotDeleted > 0 || !missing.empty() || settings.RootList().empty())
      throw CLI::RuntimeError(1);
  });
}

// "ADDR:PORT", with an IPv6 address in brackets.
std::string HostPort(const std::string& address, int port) {
  std::string shown = address.empty() ? std::string("0.0.0.0") : address;
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return shown + ":" + std::to_string(port);
}

// The file holds the account's hash: whoever may write it may let anyone in.
void WarnIfWritableByOthers(const std::string& path) {
  if (platform::WritableByGroupOrOthers(path))
    std::cerr << "karbex serve: warning: " << platform::DisplayPath(path)
              << " is writable by group or others, who could change the remote account" << std::endl;
}

// karbex serve's options as its command line gives them.
struct TServeOptions {
  std::string Config;
  int Port = converter::kRemotePort;
  std::string Bind;
  int LoginTimeout = static_cast<int>(cmdserver::kDefaultLoginTimeout.count() / 1000);
  std::size_t MaxConnections = cmdserver::kDefaultMaxConnections;
  std::size_t MaxConnectionsPerAddress = cmdserver::kDefaultMaxConnectionsPerAddress;
};

// The options, their help texts and their ranges.
void AddServeOptions(CLI::App& cmd, TServeOptions& o) {
  cmd.add_option("--config", o.Config, "Configuration file (default: <program dir>/../etc/Corvix.Ini)");
  cmd.add_option("--port", o.Port, "TCP port to listen on (0: any free one, named on stderr)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  cmd.add_option("--bind", o.Bind, "Numeric IPv4 or IPv6 address to listen on (default: every IPv4 interface)");
  cmd.add_option("--login-timeout", o.LoginTimeout, "Seconds a client may take to log in (0: no limit)")
      ->check(CLI::Range(0, 86400))
      ->capture_default_str();
  cmd.add_option("--max-connections", o.MaxConnections,
                 "Connections open at once (kept within the open-file limit); when all are taken, the address "
                 "holding most before login gives up its oldest one to an address holding fewer")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}))
      ->capture_default_str();
  cmd.add_option("--max-connections-per-address", o.MaxConnectionsPerAddress,
                 "Connections one address may hold before login (0: no limit); one more is closed at once")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000}))
      ->capture_default_str();
}

// What a client does with the server, and what the stop and reload requests do.
std::string ServeFooter(const platform::TRequestNames& requests) {
  return std::string(
             "A client logs in and sends XMKD with any sub-command but COUNT, WHOS, WHO (as\n"
             "`karbex trigger` does): that performs one whole import run, answered with \"257 \"\n"
             "and the run's result, in GBK. Runs of several clients take turns. Failed logins\n"
             "are logged; an address that keeps failing is slowed down. An address and port\n"
             "that cannot be bound: \"karbex serve: cannot listen on ADDR:PORT: reason\", exit 1.\n") +
         requests.Stop +
         ": a run under way ends after its current document, then exit 0; logins still\n"
         "waiting for their check get a 421 line at once.\n" +
         requests.Reload + ": Corvix.Ini is read again (roots and account), said in a log line.\n\n" + kConfigHelp;
}

// Reads Corvix.Ini again at each reload request, until a stop request ends the loop.
void ReloadUntilStop(const std::string& path, converter::TRunService& service, cmdserver::TTaskLoop& loop) {
  while (platform::WaitForStopOrReload() == platform::TProcessRequest::Reload) {
    try {
      converter::TConverterConfig again(path);
      // An edit in progress (or a slip of the mode) keeps what was read before.
      if (again.State() == converter::TConfigState::Unreadable) {
        service.Log("Configuration not re-read from " + path + ": it cannot be read: " + again.ReadError());
        continue;
      }
      WarnIfWritableByOthers(path);
      service.Configure(again.RootList(), again.RemoteAccount());
      service.Log("Configuration re-read from " + platform::DisplayPath(path) + ": " +
                  std::to_string(converter::SplitRootList(again.RootList()).size()) + " root(s), " +
                  (again.RemoteAccount().IsSet()
                       ? "remote account of user \"" + converter::SanitizedName(again.RemoteAccount().User()) + "\""
                       : std::string("no remote account")));
    } catch (const std::exception& e) {
      service.Log("Configuration not re-read from " + platform::DisplayPath(path) + ": " + e.what());
    }
  }
  loop.Stop();
}

// The server's limits from the options, its connections fitted to the open-file limit.
void ConfigureServer(cmdserver::TZFTPWrapper& ZFTPWrapper1, const TServeOptions& o,
                     std::shared_ptr<cmdserver::TTaskLoop> loop) {
  ZFTPWrapper1.MainThread = std::move(loop);
  ZFTPWrapper1.SetLoginTimeout(std::chrono::seconds(o.LoginTimeout));
  ZFTPWrapper1.SetMaxConnections(o.MaxConnections);
  ZFTPWrapper1.SetMaxConnectionsPerAddress(o.MaxConnectionsPerAddress);
  // A connection beyond what the open-file limit allows would get nothing, not even
  // the line that says why: raise the limit, and keep within it.
  const converter::TConnectionFit fit = converter::FitConnectionsToOpenFiles(ZFTPWrapper1);
  if (fit.Lowered())
    std::cerr << "karbex serve: --max-connections lowered from " << fit.Wanted << " to " << fit.Kept
              << " to fit the open-file limit of " << fit.OpenFileLimit << std::endl;
}

// Listens and serves on this thread until a stop request; then the server is switched off.
void ServeUntilStop(const TServeOptions& o, const std::string& path, std::shared_ptr<converter::TRunService> service,
                    std::shared_ptr<cmdserver::TTaskLoop> loop) {
  cmdserver::TZFTPWrapper ZFTPWrapper1;
  ConfigureServer(ZFTPWrapper1, o, loop);
  try {
    converter::StartRemoteTrigger(ZFTPWrapper1, service, o.Port, o.Bind);
  } catch (const std::exception& e) {
    Fail("karbex serve: cannot listen on " + HostPort(o.Bind, o.Port) + ": " + e.what());
  }
  std::cerr << "karbex serve: listening on port " << ZFTPWrapper1.BoundPort(0) << " (" << platform::DisplayPath(path)
            << ")" << std::endl;
  std::thread waiter([loop, service, path] { ReloadUntilStop(path, *service, *loop); });
  loop->Run();
  waiter.join();
  // A run under way ends after its current document; queued ones are dropped.
  service->Stop();
  ZFTPWrapper1.SetActive(false);
}

// The command: reads Corvix.Ini, serves until a stop request, and waits for a run under way.
void RunServe(const TServeOptions& o) {
  // Before any thread starts, so that only the waiter takes these signals.
  platform::BlockStopAndReloadSignals();
  // A thread per connection must not leave the address space too cut up for the 64 MiB
  // a password check needs.
  platform::LimitHeapArenas(2);
  const std::string path = ConfigPath(o.Config);
  converter::TConverterConfig settings(path);
  NoteRoots("serve", path, settings);
  WarnIfWritableByOthers(path);
  if (!settings.RemoteAccount().IsSet() && settings.State() != converter::TConfigState::Unreadable)
    std::cerr << "karbex serve: no [REMOTE] User and PasswordHash in " << platform::DisplayPath(path)
              << ": every login is refused" << std::endl;
  auto service = std::make_shared<converter::TRunService>(settings.RootList(), settings.RemoteAccount());
  service->SetView(std::make_shared<TConsoleView>(false));
  auto loop = std::make_shared<cmdserver::TTaskLoop>();
  ServeUntilStop(o, path, service, loop);
  // Connection threads may still be inside a run: wait for it and its last lines.
  service->Shutdown();
  std::cerr << "karbex serve: stopped" << std::endl;
}

void AddServe(CLI::App& app) {
  const platform::TRequestNames requests = platform::StopAndReloadNames();
  auto* cmd = app.add_subcommand("serve", std::string("Run the command server with the remote trigger (no window); log "
                                                      "lines on stdout; ") +
                                              requests.Stop + " end it, " + requests.Reload + " re-reads Corvix.Ini");
  auto o = std::make_shared<TServeOptions>();
  AddServeOptions(*cmd, *o);
  cmd->footer(ServeFooter(requests));
  cmd->callback([o] { RunServe(*o); });
}

// The reply is its first line, then (a reply of several lines) whatever else arrives
// before the answer to QUIT.
void AddTrigger(CLI::App& app) {
  auto* cmd = app.add_subcommand("trigger",
                                 "Log in to a converter's command server and send XMKD with a "
                                 "sub-command (default IMPORT); exit 0 on a 257 reply. Password "
                                 "from KARBEX_PASSWORD, or asked for");
  struct TOptions {
    std::string Host = "127.0.0.1";
    int Port = converter::kRemotePort;
    std::string User;
    int Timeout = 0;
    std::vector<std::string> Words;
  };
  auto o = std::make_shared<TOptions>();
  cmd->add_option("--host", o->Host, "Host of the converter")->capture_default_str();
  cmd->add_option("--timeout", o->Timeout,
                  "Seconds to wait for the whole exchange, the run included (0: no limit); a converter "
                  "that is not done by then goes on with its run")
      ->check(CLI::Range(0, 86400 * 7))
      ->capture_default_str();
  cmd->add_option("--port", o->Port, "Port of its command server")->check(CLI::Range(1, 65535))->capture_default_str();
  cmd->add_option("--user", o->User, "User name of the remote account")->required();
  cmd->add_option("subcommand", o->Words, "Sub-command and its parameter (default IMPORT)");
  cmd->footer(
      "Example: KARBEX_PASSWORD=... karbex trigger --host converter.local --user ops IMPORT\n"
      "Prints the server's reply (decoded for the terminal); exit 1 on a refused login, a\n"
      "failed connection or any reply but 257.");
  cmd->callback([o] {
    std::string password;
    if (const char* env = std::getenv("KARBEX_PASSWORD")) {
      password = env;
    } else {
      if (platform::IsTerminal(platform::TStdStream::In)) std::cerr << "Password for " << o->User << ": " << std::flush;
      if (!platform::ReadLineNoEcho(password)) Fail("karbex trigger: no password given");
    }
    std::string sub;
    for (const auto& w : o->Words) sub += (sub.empty() ? "" : " ") + w;
    if (o->Words.empty()) sub = "IMPORT";
    auto show = [](const std::string& line) { std::cout << platform::DisplayToUtf8(line) << std::endl; };
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o->Timeout);
    try {
      cmdserver::TConnection connection(platform::Connect(o->Host, o->Port, o->Timeout * 1000));
      if (o->Timeout > 0) connection.SetReadDeadline(deadline);
      auto expect = [&](const std::string& code) {
        reply = connection.ReadLn();
        if (reply.rfind(code, 0) != 0) {
          show(reply);
          throw CLI::RuntimeError(1);
        }
      };
      expect("220");
      connection.WriteLn("USER " + o->User);
      expect("331");
      connection.WriteLn("PASS " + password);
      std::fill(password.begin(), password.end(), '\0');
      expect("230");
      connection.WriteLn("XMKD " + platform::Utf8ToGbk(sub));
      reply = connection.ReadLn();
      show(reply);
      connection.WriteLn("QUIT");
      for (;;) {
        std::string more = connection.ReadLn();
        if (more == "221 bye") break;
        show(more);
      }
    } catch (const CLI::RuntimeError&) {
      throw;
    } catch (const cmdserver::TReadDeadlinePassed&) {
      if (reply.empty() || reply.rfind("257", 0) != 0)
        Fail("karbex trigger: no answer from " + o->Host + " within " + std::to_string(o->Timeout) +
             " seconds (--timeout); a run it started goes on");
    } catch (const std::exception& e) {
      if (reply.empty() || reply.rfind("257", 0) != 0) Fail(std::string("karbex trigger: ") + e.what());
    }
    if (reply.rfind("257", 0) != 0) throw CLI::RuntimeError(1);
  });
}

void AddPasswd(CLI::App& app) {
  auto* cmd = app.add_subcommand("passwd",
                                 "Read a password (one line, blanks included) and print the "
                                 "PasswordHash line for the [REMOTE] section of Corvix.Ini");
  cmd->footer(
      "Put the printed line into the [REMOTE] section of Corvix.Ini, beside User.\n"
      "At a terminal the password is asked twice, not echoed; otherwise the first line of\n"
      "stdin is read. An empty password is refused.\n"
      "Only the hash is printed; the password itself is never stored.");
  cmd->callback([] {
    const bool tty = platform::IsTerminal(platform::TStdStream::In);
    if (tty) std::cerr << "Password: " << std::flush;
    std::string password;
    if (!platform::ReadLineNoEcho(password)) Fail("karbex passwd: no password given");
    // Wiped on every way out, the failures included.
    struct TWipe {
      std::string& Text;
      ~TWipe() { std::fill(Text.begin(), Text.end(), '\0'); }
    } wipe{password};
    if (password.empty()) Fail("karbex passwd: an empty password is refused");
    if (tty) {
      // A typing error at a prompt without echo would lock the owner out: ask again.
      std::cerr << "Again: " << std::flush;
      std::string again;
      bool read = platform::ReadLineNoEcho(again);
      bool same = read && again == password;
      std::fill(again.begin(), again.end(), '\0');
      if (!same) Fail("karbex passwd: the two passwords differ");
    }
    std::string hash;
    try {
      hash = converter::HashPassword(password);
    } catch (const std::exception& e) {
      Fail(std::string("karbex passwd: ") + e.what());
    }
    std::cout << "PasswordHash = " << hash << std::endl;
  });
}

void AddConverterCommands(CLI::App& app) {
  AddServe(app);
  AddImport(app);
  AddTrigger(app);
  AddPasswd(app);
}

TCommandGroup group(AddConverterCommands);

}  // namespace
}  // namespace tools
