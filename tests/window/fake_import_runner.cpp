// Interim stand-in for the converter core's runner: one run at a time, no documents.
#include <mutex>

#include "converter/core/import_runner.h"
#include "converter/window/interim_turn.h"

namespace converter {

struct TImportRunner::TImpl {
  std::string RootList;
  // Timed, because TryBeginRun gives up after a limited wait.
  std::timed_mutex Turn;
};


TImportRunner::TImportRunner(std::string rootList) : FImpl(std::make_unique<TImpl>()) {
  FImpl->RootList = std::move(rootList);
}
TImportRunner::~TImportRunner() = default;
const std::string& TImportRunner::RootList() const noexcept { return FImpl->RootList; }
std::string TImportRunner::RunImport(TRunReporter& reporter) {
  // Waits without limit, unlike TryBeginRun. TTurn is handed the mutex already locked.
  FImpl->Turn.lock();
  TTurn turn(FImpl->Turn);
  return RunImportHeld(turn, reporter);
}
// Null means the turn was not obtained within the wait; otherwise the caller holds it and can pass
// it to RunImportHeld.
std::unique_ptr<TImportRunner::TTurn> TImportRunner::TryBeginRun(std::chrono::milliseconds wait) {
  if (!FImpl->Turn.try_lock_for(wait)) return nullptr;
  return std::make_unique<TTurn>(FImpl->Turn);
}
// Takes no lock itself: RunImport calls it with the mutex held, and locking again would deadlock.
std::string TImportRunner::RunImportHeld(TTurn&, TRunReporter& reporter) {
  reporter.Log(kRunSucceeded);
  reporter.ResetProgress();
  return kRunSucceeded;
}
void TImportRunner::RequestStop() noexcept {}
void TImportRunner::ImportDocument(std::uint32_t, const std::string&) {}

}  // namespace converter
