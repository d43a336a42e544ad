#include "converter/window/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

namespace converter {
namespace {

// One line each way: the request and the answer once the window is shown.
constexpr const char* kShowRequest = "show\n";
constexpr const char* kShownAnswer = "shown\n";
// A request is one short line; anything longer is no converter asking.
constexpr qint64 kMaxRequest = 64;

}  // namespace

QString TSingleInstance::DefaultLockPath() {
  // Qt's runtime location is $XDG_RUNTIME_DIR, or a private folder of the user's under
  // the temporary folder when the session has none.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QDir(dir).filePath("karbexconv.lock");
}

QString TSingleInstance::SocketPathFor(const QString& lockPath) {
  return QFileInfo(lockPath).dir().filePath("karbexconv.socket");
}

TSingleInstance::TSingleInstance(const QString& lockPath) : FSocketPath(SocketPathFor(lockPath)), FLock(lockPath) {
  // Held for the program's whole life: never stale by age, only when its holder is gone.
  FLock.setStaleLockTime(0);
}

bool TSingleInstance::TryAcquire() { return FLock.isLocked() || FLock.tryLock(0); }

qint64 TSingleInstance::HolderPid() const {
  qint64 pid = 0;
  QString host, app;
  return FLock.getLockInfo(&pid, &host, &app) ? pid : 0;
}

bool TSingleInstance::Listen(std::function<void()> showWindow, QString* error) {
  if (!FLock.isLocked()) {
    if (error) *error = "the lock is not held";
    return false;
  }
  FShowWindow = std::move(showWindow);
  // Only the lock's holder gets here: a socket file that is there was left by a
  // converter that crashed, and nobody listens on it any more.
  QLocalServer::removeServer(FSocketPath);
  FServer.setSocketOptions(QLocalServer::UserAccessOption);
  if (!FServer.listen(FSocketPath)) {
    if (error) *error = FServer.errorString();
    return false;
  }
  QObject::connect(&FServer, &QLocalServer::newConnection, &FServer, [this] {
    while (QLocalSocket* peer = FServer.nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() > kMaxRequest) peer->abort();
          return;
        }
        const QByteArray request = peer->readLine(kMaxRequest);
        if (request == kShowRequest && FShowWindow) {
          FShowWindow();
          peer->write(kShownAnswer);
          peer->flush();
        }
        peer->disconnectFromServer();
      });
    }
  });
  return true;
}

bool TSingleInstance::AskHolderToShow(int timeoutMs, QString* error) const {
  QElapsedTimer clock;
  clock.start();
  auto left = [&] { return std::max<qint64>(0, timeoutMs - clock.elapsed()); };
  QLocalSocket socket;
  // The holder may be starting: its socket appears a moment after its lock.
  for (;;) {
    socket.connectToServer(FSocketPath);
    if (socket.waitForConnected(static_cast<int>(left()))) break;
    if (left() == 0) {
      if (error) *error = socket.errorString();
      return false;
    }
    QThread::msleep(50);
  }
  socket.write(kShowRequest);
  if (!socket.waitForBytesWritten(static_cast<int>(left()))) {
    if (error) *error = socket.errorString();
    return false;
  }
  QByteArray answer;
  while (!answer.endsWith('\n') && answer.size() <= kMaxRequest) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(left()))) break;
    answer += socket.readAll();
  }
  if (answer != kShownAnswer) {
    if (error) *error = answer.isEmpty() ? socket.errorString() : QString("an unexpected answer");
    return false;
  }
  return true;
}

QString ShownByFirstInstanceText(qint64 holderPid) {
  const QString who = holderPid > 0 ? QString(" (process %1)").arg(holderPid) : QString();
  return QString("karbexconv: a converter runs already%1; its window is brought to the front").arg(who);
}

}  // namespace converter
