#pragma once
// One karbexconv per user: a lock file that dies with its process (Qt's QLockFile, whose
// holder's process id is checked, so a crashed converter leaves no lock behind), and the
// question a second start asks.

#include <QLockFile>
#include <QString>

class QWidget;

namespace converter {

class TSingleInstance {
public:
  // $XDG_RUNTIME_DIR/karbexconv.lock, or the same name in Qt's per-user runtime folder.
  static QString DefaultLockPath();

  explicit TSingleInstance(const QString& lockPath);
  // True when this process holds the lock now; false when another live process does.
  bool TryAcquire();
  // The holder's process id as the lock file names it; 0 when unknown.
  qint64 HolderPid() const;

private:
  QLockFile FLock;
};

// Tells the user that a converter is running already (holderPid, 0: unknown) and asks
// whether to quit. True: quit (the default button).
bool AskQuitSecondInstance(QWidget* parent, qint64 holderPid);

}  // namespace converter
