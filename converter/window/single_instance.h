#pragma once
// One karbexconv per user: a lock file that dies with its process (Qt's QLockFile, whose
// holder's process id is checked, so a crashed converter leaves no lock behind), and a
// local socket beside it through which a second start asks the first one to show its
// window instead of starting a second converter.
//
// The socket's name is a path in the user's runtime folder, so it is the user's own. The
// holder of the lock is the only one that may listen on it: a socket file found by the
// holder was left by a converter that crashed, and is removed before listening.

#include <QLocalServer>
#include <QLockFile>
#include <QString>

#include <functional>

namespace converter {

class TSingleInstance {
public:
  // $XDG_RUNTIME_DIR/karbexconv.lock, or the same name in Qt's per-user runtime folder.
  static QString DefaultLockPath();
  // The socket beside the lock: karbexconv.socket.
  static QString SocketPathFor(const QString& lockPath);

  explicit TSingleInstance(const QString& lockPath);
  // True when this process holds the lock now; false when another live process does.
  bool TryAcquire();
  // The holder's process id as the lock file names it; 0 when unknown.
  qint64 HolderPid() const;

  // The holder's side: answers each later start's request by calling showWindow on the
  // GUI thread. False, with the reason in error, when the socket cannot be made.
  bool Listen(std::function<void()> showWindow, QString* error = nullptr);
  bool Listening() const { return FServer.isListening(); }

  // A later start's side: asks the holder to show its window and waits up to timeoutMs
  // for its answer. True once the holder said it did; false, with the reason, when no
  // holder answered (it may still be starting, or be a converter without the socket).
  bool AskHolderToShow(int timeoutMs, QString* error = nullptr) const;

private:
  QString FSocketPath;
  QLockFile FLock;
  QLocalServer FServer;
  std::function<void()> FShowWindow;
};

// The line a second start prints on stdout once the running converter has shown its window.
QString ShownByFirstInstanceText(qint64 holderPid);

}  // namespace converter
