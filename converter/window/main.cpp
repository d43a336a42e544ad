// karbexconv: the converter's window, living in the tray.
#include <QApplication>

#include <atomic>
#include <thread>

#include "converter/window/uMain.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // An interrupt or terminate request (the session ending, a service manager) closes
  // the window like "退出" does, so a run under way stops cleanly. Blocked before any
  // thread starts, so that every thread leaves them to the watcher below.
  platform::BlockStopSignals();
  QApplication app(argc, argv);
  QApplication::setApplicationName("karbexconv");
  // The window spends its life hidden in the tray; only closing it ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(converter::MainIcon());
  converter::TfrmMain frmMain;

  std::atomic<bool> ending{false};
  std::thread stopWatch([&] {
    platform::WaitForStopSignal();
    if (ending) return;
    QMetaObject::invokeMethod(&frmMain, [&frmMain] { frmMain.close(); }, Qt::QueuedConnection);
  });

  frmMain.ShowAtStart();
  const int code = QApplication::exec();
  ending = true;
  platform::RaiseStopSignal();
  stopWatch.join();
  return code;
}
