#pragma once
// The import run: walks the configured roots, stores every numbered document into the
// data file that covers its number and deletes the loose file once its stored copy is
// on disk.
//
// Thread safety: one run at a time in the whole program, across all runners and the run
// service (one queue of turns, turn_queue.h). RunImport may be called from any thread; a
// caller waits for its turn, then runs on its own thread. Runs that wait are served in
// order of arrival.
//
// Across processes: a run holds each folder's lock (platform/folder_lock.h) while it
// handles that folder's documents, so two programs importing one site take turns per
// folder; a run that finds a folder taken logs one line and waits. It holds one folder at
// a time, so two runs can never wait for each other. The data files of the folder stay
// open for writing while their stored documents wait for the sync: no other writer can
// change them before the sources are deleted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "converter/core/run_reporter.h"

namespace converter {

// "转档成功！" in GBK: the closing line and result of every run.
inline constexpr const char* kRunSucceeded = "\xD7\xAA\xB5\xB5\xB3\xC9\xB9\xA6\xA3\xA1";

// What one run did, for callers that want more than the result text.
struct TRunStats {
  std::size_t Found = 0;           // matches of the folders' search patterns
  std::size_t Stored = 0;          // documents stored (their sources deleted, but see NotDeleted)
  std::size_t NotDeleted = 0;      // of those stored, sources the system refused to delete: they stay
                                   // loose and every run stores them again (one log line per folder)
  std::size_t Failed = 0;          // matches not stored for a failure, and folders that could not be
                                   // searched or locked; each told in a log line, except that a data
                                   // file refused for the run is told once, whatever it costs
  std::size_t LeftBadName = 0;     // name part not 8 characters: left alone
  std::size_t LeftOutOfRange = 0;  // number in no data file's range: left alone
  std::size_t LeftDuplicate = 0;   // another file of the same number in the folder was stored instead
};

// Points on a document's way from loose file to stored copy, in the order they happen;
// for tests that check that no source is deleted before its stored copy is on disk.
enum class TTraceEvent {
  Stored,      // path = source, other = data file
  SyncedFile,  // path = data file
  SyncedDir,   // path = folder whose data files were stored into
  Deleted,     // path = source (the deletion was asked; it may have been refused)
  Locked,      // path = folder whose lock the run now holds
};
using TTraceHook = std::function<void(TTraceEvent event, const std::string& path, const std::string& other)>;

// Splits a root list at its commas: every text before a comma is a root (also an empty
// one), the rest after the last comma is one only when it is not empty. Nothing is trimmed.
std::vector<std::string> SplitRootList(const std::string& rootList);

// Deletes of stored sources wait for the sync of their data files; this many stored
// documents at most wait at a time (a folder's end syncs too).
inline constexpr std::size_t kSyncBatch = 256;

class TImportRunner {
  struct TImpl;

public:
  explicit TImportRunner(std::string rootList);
  ~TImportRunner();

  // The configured root list (comma-separated, as read from the configuration file).
  const std::string& RootList() const noexcept;

  // Waits for its turn, performs one complete run over all roots and returns
  // kRunSucceeded. Every report goes to reporter, on the calling thread.
  std::string RunImport(TRunReporter& reporter);
  std::string RunImport(TRunReporter& reporter, TRunStats& stats);
  // The same for a caller that holds the program's turn already (the run service, which
  // queues its runs in the program's queue of turns: turn_queue.h).
  std::string RunImportInTurn(TRunReporter& reporter, TRunStats& stats);

  // Runs under way stop after their current document: the documents stored so far are
  // published, synced and their sources deleted as at a folder's end, then the run
  // returns without its closing line. Later runs return at once without reporting. For
  // shutdown and for an interrupted `karbex import`.
  void RequestStop() noexcept;

  // Stores one document and deletes its source once the stored copy is on disk; raises
  // a failure with a message, also when the source cannot be deleted after its store.
  // Waits for its turn like a run (so never call it while holding a turn).
  void ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath);

  // For tests: observe (or disturb, by acting on the files) each step of a document's
  // way; and the number of stored documents whose deletes wait for one sync.
  void SetTraceHook(TTraceHook hook);
  void SetSyncBatch(std::size_t documents);

private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace converter
