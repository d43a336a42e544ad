#include "converter/core/remote_trigger.h"

namespace converter {

cmdserver::TAuthenticationEvent ZFTPWrapper1Authentication(std::shared_ptr<TLoginGuard> guard) {
  return [guard = std::move(guard)](cmdserver::TIdPeerThread& AThread, const std::string& AUsername,
                                    const std::string& APassword) {
    return guard->Check(AThread.Connection().PeerAddress(), AUsername, APassword);
  };
}

cmdserver::TAuthenticationEvent ZFTPWrapper1Authentication(TRemoteAccount account) {
  return ZFTPWrapper1Authentication(std::make_shared<TLoginGuard>(std::move(account), nullptr));
}

cmdserver::TExtCommandEvent ZFTPWrapper1ExtCommandNoThreadSafe(std::function<std::string()> run) {
  return [run = std::move(run)](cmdserver::TIdPeerThread&, std::string, std::string) { return run(); };
}

void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, std::shared_ptr<TLoginGuard> guard,
                        std::function<std::string()> run, int port, const std::string& bindAddress) {
  ZFTPWrapper1.OnAuthentication = ZFTPWrapper1Authentication(std::move(guard));
  ZFTPWrapper1.OnExtCommandNoThreadSafe = ZFTPWrapper1ExtCommandNoThreadSafe(std::move(run));
  ZFTPWrapper1.SetPort(port);
  ZFTPWrapper1.SetSessionTimeout(0);
  if (!bindAddress.empty()) {
    ZFTPWrapper1.Bindings().clear();
    ZFTPWrapper1.Bindings().push_back({bindAddress, port});
  }
  ZFTPWrapper1.SetActive(true);
}

void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, TRemoteAccount account,
                        std::function<std::string()> run, int port) {
  StartRemoteTrigger(ZFTPWrapper1, std::make_shared<TLoginGuard>(std::move(account), nullptr), std::move(run),
                     port);
}

void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, std::shared_ptr<TRunService> service, int port,
                        const std::string& bindAddress) {
  // The guard is the service's: a re-read configuration reaches the logins at once.
  std::shared_ptr<TLoginGuard> guard = service->LoginGuard();
  StartRemoteTrigger(ZFTPWrapper1, std::move(guard), [service = std::move(service)] { return service->RunRemote(); },
                     port, bindAddress);
}

}  // namespace converter
