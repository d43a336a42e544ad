// karbexconv: the converter's window, living in the tray.
#include <QApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "converter/window/single_instance.h"
#include "converter/window/uMain.h"
#include "karbex_version.h"
#include "platform/process.h"

namespace {

constexpr const char* kUsage =
    "Usage: karbexconv [Qt options, e.g. -platform offscreen]\n"
    "\n"
    "The Karbex converter: sits in the system tray, imports the loose documents under the\n"
    "roots of Corvix.Ini (<program dir>/../etc/Corvix.Ini) into their data files when its\n"
    "menu (操作 > 手工导入) or a client on TCP port 3077 asks, and logs what it did in its\n"
    "window (double-click the tray icon). One converter runs per user: a second start\n"
    "brings the running one's window to the front and ends.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Without a desktop, run `karbex serve` instead.\n";

// How long a second start waits for the first one to answer: it may be starting.
constexpr int kAskFirstMs = 10000;

// What the command line asks before Qt sees it; Qt's own options pass through.
enum class TEarlyExit { None, Help, Version };

TEarlyExit EarlyOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return TEarlyExit::Help;
    if (std::strcmp(argv[i], "--version") == 0) return TEarlyExit::Version;
  }
  return TEarlyExit::None;
}

// Qt aborts when its platform cannot reach a display; say what to do instead. A platform
// chosen by -platform or QT_QPA_PLATFORM other than X11 or Wayland needs no display.
bool HasDisplay(int argc, char** argv) {
  std::string platformName;
  if (const char* env = std::getenv("QT_QPA_PLATFORM")) platformName = env;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0) platformName = argv[i + 1];
  platformName = platformName.substr(0, platformName.find(':'));
  if (!platformName.empty() && platformName != "xcb" && platformName.rfind("wayland", 0) != 0) return true;
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  switch (EarlyOption(argc, argv)) {
    case TEarlyExit::Help:
      std::fputs(kUsage, stdout);
      return 0;
    case TEarlyExit::Version:
      std::printf("karbexconv %s\n", karbex::kVersion);
      return 0;
    case TEarlyExit::None:
      break;
  }
  // Before any thread: per-thread heaps would keep the address space of connection
  // threads long gone (argon2 checks need 64 MiB each).
  platform::LimitHeapArenas(2);
  if (!HasDisplay(argc, argv)) {
    std::fputs("karbexconv: no display: use `karbex serve` to run the converter without a desktop\n", stderr);
    return 1;
  }

  // An interrupt or terminate request (the session ending, a service manager) closes
  // the window like "退出" does, so a run under way stops cleanly. Blocked before any
  // thread starts, so that every thread leaves them to the watcher below.
  platform::BlockStopSignals();
  QApplication app(argc, argv);
  QApplication::setApplicationName("karbexconv");
  QApplication::setApplicationVersion(karbex::kVersion);

  // One converter per user: a second start brings the first one's window to the front
  // and ends.
  converter::TSingleInstance instance(converter::TSingleInstance::DefaultLockPath());
  if (!instance.TryAcquire()) {
    const qint64 holder = instance.HolderPid();
    QString error;
    if (instance.AskHolderToShow(kAskFirstMs, &error)) {
      std::printf("%s\n", converter::ShownByFirstInstanceText(holder).toLocal8Bit().constData());
      return 0;
    }
    std::fprintf(stderr, "karbexconv: a converter runs already%s, but it does not answer: %s\n",
                 holder > 0 ? QString(" (process %1)").arg(holder).toLocal8Bit().constData() : "",
                 error.toLocal8Bit().constData());
    return 1;
  }

  // The window spends its life hidden in the tray; only closing it ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(converter::MainIcon());
  converter::TfrmMain frmMain;
  frmMain.ImportLog(frmMain.StartLine());
  QString listenError;
  if (!instance.Listen([&frmMain] { frmMain.RestoreFromTray(); }, &listenError))
    frmMain.ImportLog("A second start cannot reach this converter: " + listenError.toStdString());

  std::atomic<bool> ending{false};
  std::thread stopWatch([&] {
    platform::WaitForStopSignal();
    if (ending) return;
    QMetaObject::invokeMethod(
        &frmMain, [&frmMain] { frmMain.close(); }, Qt::QueuedConnection);
  });

  frmMain.ShowAtStart();
  const int code = QApplication::exec();
  ending = true;
  platform::RaiseStopSignal();
  stopWatch.join();
  return code;
}
