#include "converter/core/remote_trigger.h"

namespace converter {

cmdserver::TAuthenticationEvent ZFTPWrapper1Authentication(TRemoteAccount account) {
  return [account = std::move(account)](cmdserver::TIdPeerThread&, const std::string& AUsername,
                                        const std::string& APassword) {
    return account.Check(AUsername, APassword);
  };
}

cmdserver::TExtCommandEvent ZFTPWrapper1ExtCommandNoThreadSafe(std::function<std::string()> run) {
  return [run = std::move(run)](cmdserver::TIdPeerThread&, std::string, std::string) { return run(); };
}

std::function<std::string()> RemoteRun(std::shared_ptr<TImportRunner> runner,
                                       std::shared_ptr<TRunReporter> reporter) {
  return [runner = std::move(runner), reporter = std::move(reporter)] { return runner->RunImport(*reporter); };
}

void StartRemoteTrigger(cmdserver::TZFTPWrapper& ZFTPWrapper1, TRemoteAccount account,
                        std::function<std::string()> run, int port) {
  ZFTPWrapper1.OnAuthentication = ZFTPWrapper1Authentication(std::move(account));
  ZFTPWrapper1.OnExtCommandNoThreadSafe = ZFTPWrapper1ExtCommandNoThreadSafe(std::move(run));
  ZFTPWrapper1.SetPort(port);
  ZFTPWrapper1.SetSessionTimeout(0);
  ZFTPWrapper1.SetActive(true);
}

}  // namespace converter
