// karbexconv: the converter's window, living in the tray.
#include <QApplication>

#include "converter/window/uMain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("karbexconv");
  // The window spends its life hidden in the tray; only closing it ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(converter::MainIcon());
  converter::TfrmMain frmMain;
  frmMain.ShowAtStart();
  return QApplication::exec();
}
