#pragma once
// The import run: walks the configured roots, stores every numbered document into the
// data file that covers its number and deletes the loose file once its stored copy is
// on disk.
//
// Thread safety: one run at a time in the whole program. RunImport may be called from
// any thread; a caller waits for its turn, then runs on its own thread. Runs that wait
// are served in order of arrival.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "converter/core/run_reporter.h"

namespace converter {

// "转档成功！" in GBK: the closing line and result of every run.
inline constexpr const char* kRunSucceeded = "\xD7\xAA\xB5\xB5\xB3\xC9\xB9\xA6\xA3\xA1";

class TImportRunner {
public:
  explicit TImportRunner(std::string rootList);
  ~TImportRunner();

  // The configured root list (comma-separated, as read from the configuration file).
  const std::string& RootList() const noexcept;

  // Waits for its turn, performs one complete run over all roots and returns
  // kRunSucceeded. Every report goes to reporter, on the calling thread.
  std::string RunImport(TRunReporter& reporter);

  // For a caller that must keep an event loop going while it waits (the window's
  // menu run): TryBeginRun waits at most `wait` for the turn and returns a held turn
  // or null; RunImportHeld runs within a held turn. The turn ends with the token.
  class TTurn;
  std::unique_ptr<TTurn> TryBeginRun(std::chrono::milliseconds wait);
  std::string RunImportHeld(TTurn& turn, TRunReporter& reporter);

  // Runs under way stop after their current document (its store, sync and delete
  // complete); later runs return at once. For shutdown.
  void RequestStop() noexcept;

  // Stores one document and deletes its source; raises a failure with a message.
  void ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace converter
