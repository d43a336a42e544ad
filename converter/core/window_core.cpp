#include "converter/core/window_core.h"

#include <exception>

#include "converter/core/import_runner.h"
#include "converter/core/remote_trigger.h"
#include "platform/display_path.h"

namespace converter {

TWindowCore::TWindowCore(TWindowOptions options)
    : FOptions(std::move(options)), ZFTPWrapper1(std::make_unique<cmdserver::TZFTPWrapper>()) {}

TWindowCore::~TWindowCore() {
  // The command server's handlers hold the service too; without them only the runs
  // under way do, which FormClose has told to stop after their current document.
  ZFTPWrapper1.reset();
  if (FService) FService->Shutdown();
}

std::string TWindowCore::IniPath() const {
  return FOptions.IniPath.empty() ? TConverterConfig::DefaultPath() : FOptions.IniPath;
}

std::string TWindowCore::FormCreate(std::shared_ptr<TRunView> view) {
  std::string failure;
  try {
    FIniFile = std::make_unique<TConverterConfig>(IniPath());
    FRootList = FIniFile->RootList();
    FConfigState = FIniFile->State();
    FConfigStateText = FIniFile->StateText();
    FService = std::make_shared<TRunService>(FRootList, FIniFile->RemoteAccount());
    FService->SetView(view);
    // Logins are logged in the window and failures slowed per address.
    if (FOptions.CommandServer) StartRemoteTrigger(*ZFTPWrapper1, FService);
  } catch (const std::exception& e) {
    // The program goes on without what failed, most likely the command server.
    FServerError = e.what();
    failure = e.what();
  }
  if (!FService) {
    FService = std::make_shared<TRunService>(FRootList, TRemoteAccount());
    FService->SetView(std::move(view));
  }
  return failure;
}

void TWindowCore::FormClose(const std::function<void()>& detachView) {
  FClosing = true;
  // Runs under way end after their current document and report to nothing from now on.
  if (FService) FService->Stop();
  // Detached first: a view call waiting for the window is let go, so that disconnecting
  // the view (which waits for the view's call to end) cannot hang.
  if (detachView) detachView();
  if (FService) FService->SetView(nullptr);
  ZFTPWrapper1->SetActive(false);
  FIniFile.reset();
}

void TWindowCore::Shutdown() {
  if (FService) FService->Shutdown();
}

bool TWindowCore::RequestMenuRun() {
  // Queued behind any run under way and performed on the service's thread.
  if (FClosing) return false;
  return FService->RequestRun(kMenuClient);
}

std::string TWindowCore::StartLine() const {
  std::string line;
  if (!FOptions.CommandServer)
    line = "no command server";
  else if (CommandServerActive())
    line = "listening on port " + std::to_string(ZFTPWrapper1->BoundPort(0));
  else
    line = "not listening on port " + std::to_string(kRemotePort) +
           (FServerError.empty() ? std::string() : ": " + FServerError);
  // The system's words end with a full stop, which the line's own "; " follows.
  if (!line.empty() && line.back() == '.') line.pop_back();
  line += "; configuration " + platform::DisplayPath(IniPath());
  const std::size_t roots = SplitRootList(FRootList).size();
  if (FConfigState != TConfigState::Read)
    line += " (" + FConfigStateText + ": no roots)";
  else if (roots == 0)
    line += " (0 roots: no [VIRTUAL_PATH_1] Paths)";
  else
    line += " (" + std::to_string(roots) + (roots == 1 ? " root)" : " roots)");
  return line;
}

}  // namespace converter
