// Command server benchmark: holds many idle logged-in connections while client threads
// loop connect, USER, PASS, XMKD COUNT, QUIT, first as fast as they can, then paced at a
// fixed rate of sessions; then the same two loads against a null server (one epoll thread
// that only answers: the floor of this machine, since with every core busy a round trip is
// mostly the wait for a core), and a stock vsftpd with the same loop (MKD instead of XMKD),
// all side by side. The servers run as separate processes so that their memory and
// threads can be read from the system.
//
// Then two figures of the server's face to the network: a burst of simultaneous
// connects to an idle server (time until the last greeting, with a listen queue of 5 and
// with the component's default side by side), and the cost of failed logins with a known
// and with an unknown user name through the converter's real login check (mean and
// spread of each, side by side).
//
// Then two attacks from one hostile address on the loopback (every 127/8 address is this
// host's): the operator's login time while that address holds every place it may before
// login (its share, and the whole table with the share lifted), and the rate of password
// checks that address gets with many parallel connections.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "cmdserver/ZFTPWrapper.h"
#include "converter/core/remote_trigger.h"
#include "null_server.h"
#include "platform/child_process.h"
#include "platform/socket.h"

namespace {

using TClock = std::chrono::steady_clock;

// A control connection that speaks one reply line per command.
class TLineClient {
public:
  TLineClient(const std::string& host, int port, int readTimeout = 10000, const std::string& from = std::string())
      : FSocket(platform::Connect(host, port, 0, from)) {
    // A handshake the server side dropped (full accept queue) leaves us waiting for a
    // greeting that never comes: give up on such a session instead of hanging.
    FSocket.SetReadTimeout(readTimeout);
  }
  std::string Line() {
    for (;;) {
      std::size_t lf = FBuffer.find('\n');
      if (lf != std::string::npos) {
        std::string line = FBuffer.substr(0, lf);
        FBuffer.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[1024];
      std::size_t n = FSocket.Read(chunk, sizeof chunk);
      if (n == 0) throw std::runtime_error("server closed the connection");
      FBuffer.append(chunk, n);
    }
  }
  std::string Ask(const std::string& command) {
    std::string out = command + "\r\n";
    FSocket.Write(out.data(), out.size());
    return Line();
  }

private:
  platform::TSocket FSocket;
  std::string FBuffer;
};

void Expect(const std::string& reply, char code, const char* step) {
  if (reply.empty() || reply[0] != code) {
    throw std::runtime_error(std::string(step) + " answered: " + reply);
  }
}

struct TLoadResult {
  std::size_t Sessions = 0;
  std::size_t Errors = 0;
  std::string FirstError;
  double Seconds = 0;
  std::vector<double> RoundTripsMs;  // of the MKD/XMKD command
};

// clients threads loop whole sessions for the given time: as fast as they can with rate 0,
// else each starting its sessions on a fixed schedule so that together they start rate
// sessions a second (a session that runs late starts the next one at once).
TLoadResult RunLoad(int port, const std::string& user, const std::string& password, const std::string& mkd,
                    char mkdCode, int clients, double seconds, double rate = 0) {
  std::vector<TLoadResult> perThread(clients);
  auto start = TClock::now();
  auto end = start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
  const auto period =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(rate > 0 ? clients / rate : 0));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      TLoadResult& mine = perThread[i];
      mine.RoundTripsMs.reserve(100000);
      // Spread the clients' schedules over one period, so they do not start together.
      auto next = start + period * i / clients;
      while (TClock::now() < end) {
        if (rate > 0) {
          std::this_thread::sleep_until(next);
          next += period;
        }
        try {
          TLineClient client("127.0.0.1", port);
          Expect(client.Line(), '2', "greeting");
          Expect(client.Ask("USER " + user), '3', "USER");
          Expect(client.Ask("PASS " + password), '2', "PASS");
          auto before = TClock::now();
          Expect(client.Ask(mkd), mkdCode, "MKD");
          auto after = TClock::now();
          Expect(client.Ask("QUIT"), '2', "QUIT");
          mine.RoundTripsMs.push_back(std::chrono::duration<double, std::milli>(after - before).count());
          ++mine.Sessions;
        } catch (const std::exception& e) {
          if (mine.Errors++ == 0) mine.FirstError = e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  TLoadResult total;
  total.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
  for (auto& r : perThread) {
    total.Sessions += r.Sessions;
    total.Errors += r.Errors;
    if (total.FirstError.empty()) total.FirstError = r.FirstError;
    total.RoundTripsMs.insert(total.RoundTripsMs.end(), r.RoundTripsMs.begin(), r.RoundTripsMs.end());
  }
  std::sort(total.RoundTripsMs.begin(), total.RoundTripsMs.end());
  return total;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

int FreePort() { return platform::TListener::Listen("127.0.0.1", 0, 1).Port(); }

// Connects until the server answers, for a few seconds at most.
void WaitUntilListening(int port) {
  for (int i = 0; i < 200; ++i) {
    try {
      TLineClient probe("127.0.0.1", port);
      probe.Line();
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  throw std::runtime_error("server did not start listening on port " + std::to_string(port));
}

void PrintLoad(const char* phase, const TLoadResult& r) {
  std::printf("  %s: %zu sessions in %.1f s = %.0f sessions/s (failed sessions: %zu%s%s)\n", phase, r.Sessions,
              r.Seconds, static_cast<double>(r.Sessions) / r.Seconds, r.Errors, r.Errors ? ", first: " : "",
              r.FirstError.c_str());
  std::printf("    MKD round trip: p50 %.3f ms, p99 %.3f ms\n", Percentile(r.RoundTripsMs, 0.50),
              Percentile(r.RoundTripsMs, 0.99));
}

// The same load, as fast as the clients can and paced, against a server on port.
struct TPhases {
  TLoadResult Saturated;
  TLoadResult Paced;
};

TPhases RunPhases(int port, const std::string& user, const std::string& password, const std::string& mkd, char mkdCode,
                  int clients, double seconds, double rate) {
  TPhases phases;
  phases.Saturated = RunLoad(port, user, password, mkd, mkdCode, clients, seconds);
  if (rate > 0) phases.Paced = RunLoad(port, user, password, mkd, mkdCode, clients, seconds, rate);
  return phases;
}

void PrintPhases(const TPhases& phases, double rate) {
  PrintLoad("as fast as the clients can", phases.Saturated);
  if (rate > 0) {
    std::string label = "paced at " + std::to_string(static_cast<long>(rate)) + " sessions/s";
    PrintLoad(label.c_str(), phases.Paced);
  }
}

// ---- a burst of connects

struct TBurstResult {
  std::size_t Greeted = 0;
  std::size_t WithinOneSecond = 0;
  double LastGreetingSeconds = 0;
};

// count threads connect at the same moment and wait for the greeting.
TBurstResult Burst(int port, int count) {
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::vector<double> seconds(count, -1);
  TClock::time_point start;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(mutex);
        go.wait(lock, [&] { return started; });
      }
      try {
        TLineClient client("127.0.0.1", port, 60000);
        if (client.Line().rfind("220", 0) == 0) {
          seconds[i] = std::chrono::duration<double>(TClock::now() - start).count();
        }
      } catch (const std::exception&) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every thread waiting
  {
    std::lock_guard lock(mutex);
    start = TClock::now();
    started = true;
  }
  go.notify_all();
  for (auto& t : threads) t.join();
  TBurstResult r;
  for (double s : seconds) {
    if (s < 0) continue;
    ++r.Greeted;
    if (s <= 1.0) ++r.WithinOneSecond;
    r.LastGreetingSeconds = std::max(r.LastGreetingSeconds, s);
  }
  return r;
}

TBurstResult BurstAgainst(const std::string& serverPath, int listenQueue, int count) {
  // The burst comes from one address: its share before login is lifted for it.
  std::vector<std::string> argv{serverPath, "--port", "0", "--max-connections-per-address", "0"};
  if (listenQueue > 0) argv.insert(argv.end(), {"--listen-queue", std::to_string(listenQueue)});
  auto server = platform::TChildProcess::Start(argv);
  std::string first;
  if (!server.ReadLine(first) || first.rfind("PORT ", 0) != 0) throw std::runtime_error("server did not start");
  TBurstResult r = Burst(std::stoi(first.substr(5)), count);
  server.Stop();
  return r;
}

// ---- the cost of failed logins

struct TSpread {
  double MeanMs = 0;
  double StdDevMs = 0;
  double MinMs = 0;
  double MaxMs = 0;
};

TSpread SpreadOf(const std::vector<double>& ms) {
  TSpread s;
  if (ms.empty()) return s;
  for (double v : ms) s.MeanMs += v;
  s.MeanMs /= static_cast<double>(ms.size());
  for (double v : ms) s.StdDevMs += (v - s.MeanMs) * (v - s.MeanMs);
  s.StdDevMs = std::sqrt(s.StdDevMs / static_cast<double>(ms.size()));
  s.MinMs = *std::min_element(ms.begin(), ms.end());
  s.MaxMs = *std::max_element(ms.begin(), ms.end());
  return s;
}

// count refused logins of each kind, interleaved, against the converter's own login check
// (argon2id with the limits `karbex passwd` uses). The throttle is set out of the way:
// this measures the check, not the delay that guards it.
void FailedLoginCost(int count) {
  converter::TLoginThrottlePolicy noThrottle;
  noThrottle.FreeFailures = 1 << 30;
  auto guard = std::make_shared<converter::TLoginGuard>(
      converter::TRemoteAccount("ops", converter::HashPassword("the right one")), nullptr, noThrottle);
  cmdserver::TZFTPWrapper server;
  converter::StartRemoteTrigger(
      server, guard, [] { return std::string(); }, 0, "127.0.0.1");
  int port = server.BoundPort();
  std::vector<double> known;
  std::vector<double> unknown;
  for (int i = 0; i < 2 * count; ++i) {
    bool knownName = i % 2 == 0;
    TLineClient client("127.0.0.1", port);
    Expect(client.Line(), '2', "greeting");
    Expect(client.Ask(knownName ? "USER ops" : "USER nobody" + std::to_string(i)), '3', "USER");
    auto before = TClock::now();
    Expect(client.Ask("PASS wrong " + std::to_string(i)), '5', "PASS");
    double ms = std::chrono::duration<double, std::milli>(TClock::now() - before).count();
    (knownName ? known : unknown).push_back(ms);
  }
  TSpread k = SpreadOf(known);
  TSpread u = SpreadOf(unknown);
  std::printf("\nfailed logins through the converter's login check (%d of each, interleaved)\n", count);
  std::printf("  %-22s %10s %10s\n", "", "known user", "unknown");
  std::printf("  %-22s %10.2f %10.2f\n", "mean ms", k.MeanMs, u.MeanMs);
  std::printf("  %-22s %10.2f %10.2f\n", "std. deviation ms", k.StdDevMs, u.StdDevMs);
  std::printf("  %-22s %10.2f %10.2f\n", "min ms", k.MinMs, u.MinMs);
  std::printf("  %-22s %10.2f %10.2f\n", "max ms", k.MaxMs, u.MaxMs);
  std::printf("  unknown/known mean ratio: %.3f (1 means a name cannot be told by timing)\n",
              k.MeanMs > 0 ? u.MeanMs / k.MeanMs : 0.0);
}

// The operator's login (the right password, from 127.0.0.1) with the real check, timed.
double OperatorLoginMs(int port) {
  auto before = TClock::now();
  TLineClient client("127.0.0.1", port);
  Expect(client.Line(), '2', "greeting");
  Expect(client.Ask("USER ops"), '3', "USER");
  Expect(client.Ask("PASS the right one"), '2', "PASS");
  return std::chrono::duration<double, std::milli>(TClock::now() - before).count();
}

// One address (127.0.0.2) opens connections until refused and keeps them, sending nothing;
// the operator logs in meanwhile, tries times. perAddress 0 lifts the share, so that the
// address fills the whole table of maxConnections.
void HoldAttack(std::size_t maxConnections, std::size_t perAddress, int tries) {
  auto guard = std::make_shared<converter::TLoginGuard>(
      converter::TRemoteAccount("ops", converter::HashPassword("the right one")), nullptr);
  cmdserver::TZFTPWrapper server;
  server.SetMaxConnections(maxConnections);
  server.SetMaxConnectionsPerAddress(perAddress);
  converter::StartRemoteTrigger(
      server, guard, [] { return std::string(); }, 0, "127.0.0.1");
  const int port = server.BoundPort();
  std::vector<std::unique_ptr<TLineClient>> held;
  std::size_t refusedAt = 0;
  for (std::size_t i = 0; i < maxConnections + 1 && refusedAt == 0; ++i) {
    auto client = std::make_unique<TLineClient>("127.0.0.1", port, 10000, "127.0.0.2");
    if (client->Line().rfind("220", 0) == 0) {
      held.push_back(std::move(client));
    } else {
      refusedAt = held.size();
    }
  }
  std::vector<double> ms;
  for (int i = 0; i < tries; ++i) {
    ms.push_back(OperatorLoginMs(port));
    // The holder takes back the place it lost (if any), as an attacker would.
    try {
      auto client = std::make_unique<TLineClient>("127.0.0.1", port, 10000, "127.0.0.2");
      if (client->Line().rfind("220", 0) == 0) held.push_back(std::move(client));
    } catch (const std::exception&) {
    }
  }
  TSpread spread = SpreadOf(ms);
  std::printf("  %-34s %8zu %10.1f %10.1f\n", perAddress > 0 ? "its share (default)" : "the whole table (share lifted)",
              refusedAt > 0 ? refusedAt : held.size(), spread.MeanMs, spread.MaxMs);
}

// parallel connections from 127.0.0.3 send wrong passwords for seconds: how many of them
// the real check looks at (the guard's default throttle).
void GuessRate(int parallel, double seconds) {
  converter::TRemoteAccount account("ops", converter::HashPassword("the right one"));
  std::atomic<int> checks{0};
  account.SetVerifyObserver([&](const std::string&) { ++checks; });
  auto guard = std::make_shared<converter::TLoginGuard>(account, nullptr);
  cmdserver::TZFTPWrapper server;
  server.SetMaxConnectionsPerAddress(0);  // what the throttle alone allows
  converter::StartRemoteTrigger(
      server, guard, [] { return std::string(); }, 0, "127.0.0.1");
  const int port = server.BoundPort();
  const auto end = TClock::now() + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<long> attempts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; TClock::now() < end; ++i) {
        try {
          TLineClient client("127.0.0.1", port, 60000, "127.0.0.3");
          client.Line();
          client.Ask("USER ops");
          client.Ask("PASS wrong " + std::to_string(t) + "/" + std::to_string(i));
          ++attempts;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double taken = seconds;
  std::printf("  %d parallel connections for %.0f s: %ld attempts, %d checked: %.3f checks/s\n", parallel, taken,
              attempts.load(), checks.load(), checks.load() / taken);
  double ms = OperatorLoginMs(port);
  std::printf("  the operator from another address then logged in after %.1f ms\n", ms);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Command server benchmark against a stock vsftpd."};
  double seconds = 10;
  int idle = 1000;
  int clients = 50;
  std::string serverPath = (std::filesystem::path(argv[0]).parent_path() / "cmdserver_test_server").string();
  bool skipFtp = false;
  int listenQueue = 0;
  bool skipLoad = false;
  double rate = 1000;
  int burst = 200;
  int logins = 50;
  int holdTries = 5;
  double guessSeconds = 20;
  int guessParallel = 50;
  app.add_option("--seconds", seconds, "length of each load phase");
  app.add_option("--idle", idle, "idle logged-in connections held during the load");
  app.add_option("--clients", clients, "client threads looping sessions");
  app.add_option("--server", serverPath, "the command server program (cmdserver_test_server)");
  app.add_flag("--no-ftp", skipFtp, "skip the vsftpd comparison");
  app.add_option("--listen-queue", listenQueue,
                 "listen backlog of the command server in the load phase (vsftpd's own is 32; 0: "
                 "the component's default, the system's maximum)");
  app.add_option("--rate", rate, "sessions a second the clients start together in the paced phase (0: skip it)");
  app.add_flag("--no-load", skipLoad, "skip the idle-connection load phase and vsftpd");
  app.add_option("--burst", burst, "simultaneous connects in the burst (0: skip)");
  app.add_option("--logins", logins, "failed logins of each kind in the login cost (0: skip)");
  app.add_option("--hold-tries", holdTries, "operator logins timed during the hold attack (0: skip it)");
  app.add_option("--guess-seconds", guessSeconds, "length of the parallel guessing (0: skip it)");
  app.add_option("--guess-parallel", guessParallel, "parallel connections of the guessing address");
  CLI11_PARSE(app, argc, argv);

  if (burst > 0) {
    platform::RaiseOpenFileLimit(static_cast<std::size_t>(burst) * 2 + 256);
    std::printf("burst of %d simultaneous connects to an idle command server\n", burst);
    TBurstResult shortQueue = BurstAgainst(serverPath, 5, burst);
    TBurstResult ours = BurstAgainst(serverPath, 0, burst);
    std::printf("  %-30s %14s %14s\n", "", "queue of 5", "default queue");
    std::printf("  %-30s %14zu %14zu\n", "greeted", shortQueue.Greeted, ours.Greeted);
    std::printf("  %-30s %14zu %14zu\n", "greeted within 1 s", shortQueue.WithinOneSecond, ours.WithinOneSecond);
    std::printf("  %-30s %14.3f %14.3f\n", "last greeting after s", shortQueue.LastGreetingSeconds,
                ours.LastGreetingSeconds);
    std::printf("  every connect greeted within a second with the default queue: %s\n",
                ours.WithinOneSecond == static_cast<std::size_t>(burst) ? "yes" : "NO");
  }
  if (logins > 0) FailedLoginCost(logins);
  if (holdTries > 0) {
    platform::RaiseOpenFileLimit(4096);
    std::printf(
        "\nhold attack: one address keeps every place it may before login; the operator logs in "
        "elsewhere (%d tries)\n",
        holdTries);
    std::printf("  %-34s %8s %10s %10s\n", "the address holds", "places", "mean ms", "max ms");
    HoldAttack(300, cmdserver::kDefaultMaxConnectionsPerAddress, holdTries);
    HoldAttack(300, 0, holdTries);
  }
  if (guessSeconds > 0) {
    platform::RaiseOpenFileLimit(4096);
    std::printf("\npassword guessing from one address\n");
    GuessRate(guessParallel, guessSeconds);
  }
  if (skipLoad) return 0;
  std::printf("\n");

  std::size_t limit = platform::RaiseOpenFileLimit(static_cast<std::size_t>(idle + clients) * 2 + 256);
  std::printf(
      "open file limit: %zu; idle connections: %d; client threads: %d; %.0f s per phase; "
      "command server listen queue: %d\n",
      limit, idle, clients, seconds, listenQueue);

  // ---- our command server
  int port = FreePort();
  std::vector<std::string> serverArgv{serverPath,   "--port", std::to_string(port), "--user", "bench",
                                      "--password", "bench"};
  if (listenQueue > 0) serverArgv.insert(serverArgv.end(), {"--listen-queue", std::to_string(listenQueue)});
  // Room for every idle connection and every client beside them: the cap is not what is measured.
  serverArgv.insert(serverArgv.end(), {"--max-connections", std::to_string(idle + clients + 64)});
  // The clients all come from one address, each session starting before login.
  serverArgv.insert(serverArgv.end(), {"--max-connections-per-address", "0"});
  auto server = platform::TChildProcess::Start(serverArgv);
  std::string first;
  if (!server.ReadLine(first) || first != "PORT " + std::to_string(port)) {
    std::fprintf(stderr, "command server did not start: %s\n", first.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<TLineClient>> held;
  held.reserve(idle);
  std::size_t idleFailures = 0;
  for (int i = 0; i < idle; ++i) {
    try {
      auto c = std::make_unique<TLineClient>("127.0.0.1", port);
      Expect(c->Line(), '2', "greeting");
      Expect(c->Ask("USER bench"), '3', "USER");
      Expect(c->Ask("PASS bench"), '2', "PASS");
      held.push_back(std::move(c));
    } catch (const std::exception& e) {
      if (idleFailures++ == 0) std::fprintf(stderr, "idle connection failed: %s\n", e.what());
    }
  }

  std::atomic<bool> sampling{true};
  platform::TProcessStatus peak;
  std::thread sampler([&] {
    while (sampling) {
      auto s = server.Status();
      peak.PeakResidentKiB = std::max(peak.PeakResidentKiB, s.PeakResidentKiB);
      peak.Threads = std::max(peak.Threads, s.Threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  TPhases ours = RunPhases(port, "bench", "bench", "XMKD COUNT", '2', clients, seconds, rate);
  sampling = false;
  sampler.join();
  auto last = server.Status();
  peak.PeakResidentKiB = std::max(peak.PeakResidentKiB, last.PeakResidentKiB);

  // Every idle connection must still be open and logged in.
  std::size_t stillHeld = 0;
  for (auto& c : held) {
    try {
      if (c->Ask("XMKD WHO") == "257 bench") ++stillHeld;
    } catch (const std::exception&) {
    }
  }
  held.clear();
  server.Stop();

  std::printf("\ncommand server (%s)\n", serverPath.c_str());
  std::printf("  idle connections held through the load: %zu of %d\n", stillHeld, idle);
  PrintPhases(ours, rate);
  std::printf("  server peak RSS: %.1f MiB, peak threads: %zu\n", static_cast<double>(peak.PeakResidentKiB) / 1024.0,
              peak.Threads);
  double ourRate = static_cast<double>(ours.Saturated.Sessions) / ours.Saturated.Seconds;

  // ---- the floor: the same load against a server that does nothing
  TPhases floor;
  {
    bench::TNullServer null = bench::StartNullServer();
    floor = RunPhases(null.Port, "bench", "bench", "XMKD COUNT", '2', clients, seconds, rate);
    bench::StopNullServer(null);
  }
  std::printf("\nnull server (one epoll thread that only answers: what this machine and load allow)\n");
  PrintPhases(floor, rate);

  // ---- stock vsftpd
  double ftpRate = 0;
  double ftpP99 = 0;
  if (!skipFtp) {
    std::printf("\nvsftpd (stock Debian package, local user through PAM, MKD answered 550)\n");
    try {
      auto dir =
          std::filesystem::temp_directory_path() / ("karbex-bench-vsftpd-" + std::to_string(std::random_device{}()));
      std::filesystem::create_directories(dir);
      int ftpPort = FreePort();
      auto prepare = platform::TChildProcess::Start(
          {KARBEX_BENCH_DIR "/prepare_vsftpd.sh", dir.string(), std::to_string(ftpPort)});
      std::string account;
      prepare.ReadLine(account);
      if (prepare.Wait() != 0 || account.find(' ') == std::string::npos) {
        throw std::runtime_error("could not prepare vsftpd (needs root and the vsftpd package)");
      }
      std::string user = account.substr(0, account.find(' '));
      std::string password = account.substr(account.find(' ') + 1);
      auto ftp = platform::TChildProcess::Start({"vsftpd", (dir / "vsftpd.conf").string()});
      WaitUntilListening(ftpPort);
      TLoadResult theirs = RunLoad(ftpPort, user, password, "MKD COUNT", '5', clients, seconds);
      ftp.Stop();
      std::filesystem::remove_all(dir);
      PrintLoad("as fast as the clients can", theirs);
      ftpRate = static_cast<double>(theirs.Sessions) / theirs.Seconds;
      ftpP99 = Percentile(theirs.RoundTripsMs, 0.99);
    } catch (const std::exception& e) {
      std::printf("  NOT RUN: %s\n", e.what());
    }
  }

  std::printf("\nsummary\n");
  if (ftpRate > 0) {
    std::printf("  sessions/s: command server %.0f, vsftpd %.0f, ratio %.1fx\n", ourRate, ftpRate, ourRate / ftpRate);
  }
  double rssMiB = static_cast<double>(peak.PeakResidentKiB) / 1024.0;
  std::printf("  all %d idle connections held: %s\n", idle, stillHeld == static_cast<std::size_t>(idle) ? "yes" : "NO");
  std::printf("  XMKD COUNT p99 as fast as the clients can: %.3f ms; null server %.3f ms, ratio %.2fx\n",
              Percentile(ours.Saturated.RoundTripsMs, 0.99), Percentile(floor.Saturated.RoundTripsMs, 0.99),
              Percentile(ours.Saturated.RoundTripsMs, 0.99) / Percentile(floor.Saturated.RoundTripsMs, 0.99));
  if (rate > 0) {
    double p99 = Percentile(ours.Paced.RoundTripsMs, 0.99);
    std::printf("  XMKD COUNT p99 paced at %.0f sessions/s: %.3f ms < 1 ms: %s; null server %.3f ms\n", rate, p99,
                p99 < 1.0 ? "yes" : "NO", Percentile(floor.Paced.RoundTripsMs, 0.99));
  }
  if (ftpP99 > 0) std::printf("  round trip p99 of the same loop on vsftpd (MKD): %.3f ms\n", ftpP99);
  std::printf("  server peak RSS %.1f MiB < 300 MiB: %s\n", rssMiB, rssMiB < 300 ? "yes" : "NO");
  if (ftpRate > 0) {
    std::printf("  sessions/s at least vsftpd's: %s\n", ourRate >= ftpRate ? "yes" : "NO");
  }
  return 0;
}
