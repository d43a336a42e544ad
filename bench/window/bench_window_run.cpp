// A run asked from the window's menu against the same run asked by a client, in the same
// shown window: the time from the request until the window has taken the run's last
// report (every log line and progress step handled on its GUI thread). The client's run
// is performed as the command server performs it, on a thread of its own through the
// run service, without the network around it. Rounds alternate the two on fresh copies
// of one generated site; the best round of each is kept (the machine is shared).
//
// Usage: bench_window_run [--docs N] [--rounds N] [--dir DIR] [Qt options]
//   Under Xvfb (DISPLAY set) it measures a real X server's window; without a display it
//   uses Qt's offscreen platform.
#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "converter/window/uMain.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// Plain texts of 1-8 KB under OTHER/, numbers spread over two data files.
void MakeSite(const fs::path& root, int docs) {
  fs::remove_all(root);
  fs::create_directories(root / "OTHER");
  fs::create_directories(root / "ltd");
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> size(1024, 8 * 1024);
  std::string body;
  for (int i = 0; i < docs; ++i) {
    const std::uint32_t number = 10000001 + static_cast<std::uint32_t>(i) * 3 % 40000;
    body.assign(static_cast<std::size_t>(size(rng)), static_cast<char>('a' + i % 26));
    std::ofstream(root / "OTHER" / (std::to_string(number) + ".htm"), std::ios::binary) << body;
  }
}

// Runs the event loop until done() holds, then until the service has handed every
// report to the window and the window has handled them.
template <class Done>
void Settle(converter::TfrmMain& window, Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  window.Service().WaitDelivered();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

double MenuRun(converter::TfrmMain& window) {
  const auto start = TClock::now();
  window.N2->trigger();
  Settle(window,
         [&] { return window.N2->isEnabled() && !window.Service().Running() && window.Service().Waiting() == 0; });
  return std::chrono::duration<double>(TClock::now() - start).count();
}

double RemoteRun(converter::TfrmMain& window) {
  const auto start = TClock::now();
  std::atomic<bool> finished{false};
  std::thread connection([&] {
    window.Service().RunRemote();
    finished = true;
  });
  Settle(window, [&] { return finished.load(); });
  connection.join();
  return std::chrono::duration<double>(TClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 20000;
  int rounds = 3;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--docs") == 0) docs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  const fs::path work = dir / ("karbex-bench-window-" + std::to_string(::getpid()));
  const fs::path root = work / "site";
  fs::create_directories(work);
  const fs::path ini = work / "Corvix.Ini";
  std::ofstream(ini) << "[VIRTUAL_PATH_1]\nPaths=" << root.string() << "/\n";

  double bestMenu = 1e30;
  double bestRemote = 1e30;
  {
    converter::TfrmMain window({.IniPath = ini.string(), .CommandServer = false});
    window.show();
    QCoreApplication::processEvents();
    for (int round = 0; round < rounds; ++round) {
      fs::remove_all(root);
      MakeSite(root, docs);
      bestMenu = std::min(bestMenu, MenuRun(window));
      fs::remove_all(root);
      MakeSite(root, docs);
      bestRemote = std::min(bestRemote, RemoteRun(window));
    }
    std::size_t loose = 0;
    for (const auto& entry : fs::directory_iterator(root / "OTHER")) loose += entry.path().extension() == ".htm";
    if (loose > 0) {
      std::fprintf(stderr, "bench_window_run: the run left %zu documents loose; the log's end:\n%s\n", loose,
                   window.MemoLog->toPlainText().right(600).toUtf8().constData());
      return 1;
    }
  }
  fs::remove_all(work);
  std::printf("window run of %d documents (best of %d rounds, platform %s)\n", docs, rounds,
              QGuiApplication::platformName().toUtf8().constData());
  std::printf("  menu run (操作 > 手工导入)   %8.3f s\n", bestMenu);
  std::printf("  client's run               %8.3f s\n", bestRemote);
  std::printf("  ratio menu/client: %.2f (target <= 1.20)\n", bestMenu / bestRemote);
  return 0;
}
