#pragma once
// The remote trigger: the command server set up so that a logged-in client's ext command
// (any XMKD/MKD sub-command the server does not answer itself) performs an import run on
// the client's connection thread and gets the run's result as its reply.
//
// Lifetime: a connection thread may outlive the server component while it is inside a
// run, so the handlers own what they use: the login guard by shared_ptr and `run` with
// whatever it captures (hold the runner and the reporter by shared_ptr there).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "cmdserver/ZFTPWrapper.h"
#include "converter/core/config.h"
#include "converter/core/import_runner.h"
#include "converter/core/login_guard.h"
#include "converter/core/run_service.h"

namespace converter {

inline constexpr int kRemotePort = 3077;

// OnAuthentication: true only for the guard's account (none set: always false), through
// its throttle and its log of failures, keyed by the connection's peer address.
cmdserver::TAuthenticationEvent ZFTPWrapper1Authentication(std::shared_ptr<TLoginGuard> guard);
// The same with a guard of its own that logs nowhere.
cmdserver::TAuthenticationEvent ZFTPWrapper1Authentication(TRemoteAccount account);
// OnExtCommandNoThreadSafe: ignores the thread, word and parameter; returns run().
cmdserver::TExtCommandEvent ZFTPWrapper1ExtCommandNoThreadSafe(std::function<std::string()> run);

// A logged-in client as a run's first line names it: user "NAME" from ADDRESS.
std::string RemoteClientText(cmdserver::TIdPeerThread& AThread);

// How the server's MaxConnections was fitted to the open-file limit.
struct TConnectionFit {
  std::size_t OpenFileLimit = 0;
  std::size_t Wanted = 0;  // MaxConnections before
  std::size_t Kept = 0;    // MaxConnections now
  bool Lowered() const noexcept { return Kept < Wanted; }
};
// Raises the process's open-file limit as far as it goes and lowers the server's
// MaxConnections to what fits in it (cmdserver::ConnectionsWithin), so that a
// connection beyond it is still answered instead of finding no handle free.
TConnectionFit FitConnectionsToOpenFiles(cmdserver::TIdTCPServer& server);
// "Connections at once lowered from 2000 to 960 to fit the open-file limit of 1024"
std::string LoweredConnectionsText(const TConnectionFit& fit);

// The front ends' start-up step: the handlers of the run service (its login guard, and
// service->RunRemote() on the connection thread, naming the client), which they hold by shared_ptr; the
// connections fitted to the open-file limit, said in a log line when they were lowered.
// Port, binding and failures as below.
void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, std::shared_ptr<TRunService> service,
                        int port = kRemotePort, const std::string& bindAddress = std::string());

// The start-up step: sets both handlers, Port (3077 unless given), SessionTimeout 0, and
// switches the server on: on every IPv4 interface, or on bindAddress alone when it is
// given. A binding that fails raises the component's TBindFailed (message "Could not bind
// socket. Address and port are already in use." for a port in use) and leaves the server
// off.
void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, std::shared_ptr<TLoginGuard> guard,
                        std::function<std::string()> run, int port = kRemotePort,
                        const std::string& bindAddress = std::string());
// The same with a login guard that logs nowhere.
void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, TRemoteAccount account, std::function<std::string()> run,
                        int port = kRemotePort);

}  // namespace converter
