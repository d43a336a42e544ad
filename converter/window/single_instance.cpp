#include "converter/window/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

namespace converter {

QString TSingleInstance::DefaultLockPath() {
  // Qt's runtime location is $XDG_RUNTIME_DIR, or a private folder of the user's under
  // the temporary folder when the session has none.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QDir(dir).filePath("karbexconv.lock");
}

TSingleInstance::TSingleInstance(const QString& lockPath) : FLock(lockPath) {
  // Held for the program's whole life: never stale by age, only when its holder is gone.
  FLock.setStaleLockTime(0);
}

bool TSingleInstance::TryAcquire() { return FLock.isLocked() || FLock.tryLock(0); }

qint64 TSingleInstance::HolderPid() const {
  qint64 pid = 0;
  QString host, app;
  return FLock.getLockInfo(&pid, &host, &app) ? pid : 0;
}

bool AskQuitSecondInstance(QWidget* parent, qint64 holderPid) {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(QString::fromUtf8("Karbex转档器"));
  const QString who = holderPid > 0 ? QString(" (process %1)").arg(holderPid) : QString();
  box.setText(QString::fromUtf8("Karbex转档器 is running already%1: look for its icon in the tray.").arg(who));
  box.setInformativeText("A second converter would find the command port taken. Quit this one?");
  QPushButton* quit = box.addButton("Quit", QMessageBox::AcceptRole);
  QPushButton* start = box.addButton("Start anyway", QMessageBox::RejectRole);
  box.setDefaultButton(quit);
  box.setEscapeButton(quit);  // closing the box is no answer to start anyway
  box.exec();
  return box.clickedButton() != start;
}

}  // namespace converter
