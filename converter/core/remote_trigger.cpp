/*
 * Connects the command server's two events to the login guard and to an import run. Small adapters
 * turn a guard and a run function into event handlers, and Start installs them, sets port and
 * binding and activates the server. The StartRemoteTrigger overloads differ in what they are
 * given: an account is wrapped in a guard of its own, while a run service supplies its own guard
 * and has the server's connection limit fitted first.
 */
#include "converter/core/remote_trigger.h"

#include <algorithm>

#include "cmdserver/uQzCommon.h"
#include "platform/socket.h"

namespace converter {

cmdserver::TAuthenticationEvent ZFTPWrapper1Authentication(std::shared_ptr<TLoginGuard> guard) {
  return [guard = std::move(guard)](cmdserver::TIdPeerThread& AThread, const std::string& AUsername,
                                    const std::string& APassword) {
    // A login waiting for its turn ends as soon as its connection is closed here.
    cmdserver::TLineConnection& connection = AThread.Connection();
    // The lambda borrows the connection by reference. That holds because Check calls it only on
    // this thread and before it returns; the guard does not keep it.
    return guard->Check(AThread.PeerAddress(), AUsername, APassword,
                        [&connection] { return connection.DisconnectedHere(); });
  };
}

// Each call makes a new guard, so its failure counts and check slots are shared with no other
// handler.
cmdserver::TAuthenticationEvent ZFTPWrapper1Authentication(TRemoteAccount account) {
  return ZFTPWrapper1Authentication(std::make_shared<TLoginGuard>(std::move(account), nullptr));
}

cmdserver::TExtCommandEvent ZFTPWrapper1ExtCommandNoThreadSafe(std::function<std::string()> run) {
  return [run = std::move(run)](cmdserver::TIdPeerThread&, std::string, std::string) { return run(); };
}

namespace {

// Both handlers set, then the server switched on: never the other way round.
void Start(cmdserver::TZFTPWrapper& ZFTPWrapper1, cmdserver::TAuthenticationEvent authentication,
           cmdserver::TExtCommandEvent extCommand, int port, const std::string& bindAddress) {
  ZFTPWrapper1.OnAuthentication = std::move(authentication);
  ZFTPWrapper1.OnExtCommandNoThreadSafe = std::move(extCommand);
  ZFTPWrapper1.SetPort(port);
  ZFTPWrapper1.SetSessionTimeout(0);
  // An empty address leaves the bindings alone. Otherwise the list is cleared first, so that the
  // server listens on the given address only, with the same port.
  if (!bindAddress.empty()) {
    ZFTPWrapper1.Bindings().clear();
    ZFTPWrapper1.Bindings().push_back({bindAddress, port});
  }
  ZFTPWrapper1.SetActive(true);
}

}  // namespace

std::string RemoteClientText(cmdserver::TIdPeerThread& AThread) {
  const std::string address = AThread.PeerAddress().empty() ? std::string("an unknown address") : AThread.PeerAddress();
  // The cast gives null when the connection has no session data or data of another type; the text
  // then names the address alone.
  auto* session = dynamic_cast<cmdserver::TWrapperSessionData*>(AThread.Data());
  if (!session) return "a client from " + address;
  return "user \"" + SanitizedName(session->FUserName) + "\" from " + address;
}

void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, std::shared_ptr<TLoginGuard> guard,
                        std::function<std::string()> run, int port, const std::string& bindAddress) {
  Start(ZFTPWrapper1, ZFTPWrapper1Authentication(std::move(guard)), ZFTPWrapper1ExtCommandNoThreadSafe(std::move(run)),
        port, bindAddress);
}

void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, TRemoteAccount account, std::function<std::string()> run,
                        int port) {
  StartRemoteTrigger(ZFTPWrapper1, std::make_shared<TLoginGuard>(std::move(account), nullptr), std::move(run), port);
}

// The limit is raised before anything is computed from it, and min means MaxConnections can only
// stay or go down.
TConnectionFit FitConnectionsToOpenFiles(cmdserver::TIdTCPServer& server) {
  TConnectionFit fit;
  fit.OpenFileLimit = platform::RaiseOpenFileLimitToMaximum();
  fit.Wanted = server.MaxConnections();
  fit.Kept = std::min(fit.Wanted, cmdserver::ConnectionsWithin(fit.OpenFileLimit));
  server.SetMaxConnections(fit.Kept);
  return fit;
}

std::string LoweredConnectionsText(const TConnectionFit& fit) {
  return "Connections at once lowered from " + std::to_string(fit.Wanted) + " to " + std::to_string(fit.Kept) +
         " to fit the open-file limit of " + std::to_string(fit.OpenFileLimit);
}

// The guard is fetched in a statement of its own because the handler below takes service by move,
// and the order in which the arguments of one call are evaluated is not fixed.
void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, std::shared_ptr<TRunService> service, int port,
                        const std::string& bindAddress) {
  const TConnectionFit fit = FitConnectionsToOpenFiles(ZFTPWrapper1);
  if (fit.Lowered()) service->Log(LoweredConnectionsText(fit));
  // The guard is the service's: a re-read configuration reaches the logins at once.
  std::shared_ptr<TLoginGuard> guard = service->LoginGuard();
  // Each run's first line names the client that asked for it.
  Start(
      ZFTPWrapper1, ZFTPWrapper1Authentication(std::move(guard)),
      [service = std::move(service)](cmdserver::TIdPeerThread& AThread, std::string, std::string) {
        // Blocks the connection's thread until the run has had its turn and ended, or a stop has
        // taken it out of the queue. An exception from the run passes through to the server.
        return service->RunRemote(RemoteClientText(AThread));
      },
      port, bindAddress);
}

}  // namespace converter
