#pragma once
// The documents stored in one folder whose sources wait for the sync of their data
// files. The data files stay open for writing (others may read) until the sources are
// deleted, so what is deleted is exactly what the data file holds.
//
// A full batch is synced and its sources deleted on a thread of its own (batch_sync.h)
// while the next batch is stored into the same sessions: the sessions stay held by both
// until the deletes are done, and a sync covers every write made before it. Internal to
// the import run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/range_table.h"
#include "converter/core/batch_sync.h"
#include "converter/core/import_common.h"
#include "converter/core/run_reporter.h"
#include "converter/core/source_ahead.h"

namespace converter {

class TStoreBatch {
public:
  TStoreBatch(const TTraceHook& trace, TRunMemory& memory, TRunReporter* reporter)
      : FTrace(trace), FMemory(memory), FReporter(reporter) {}
  ~TStoreBatch();
  TStoreBatch(const TStoreBatch&) = delete;
  TStoreBatch& operator=(const TStoreBatch&) = delete;

  // Stores one document and queues its source for deletion. Raises the store's failure.
  void Store(std::uint32_t docNumber, TSource source, const container::TRangeRow& row);

  std::size_t Size() const noexcept { return FPending.size(); }

  // Hands the stored documents to a sync on another thread (after the one before it has
  // ended) and returns that earlier one's failures. One sync a batch: the batch is
  // staged (its chains, growth and bitmap written), the sync on the other thread makes it
  // durable together with the entries of the batch before, which are switched now that
  // the previous sync covered their chains; the sources of that earlier batch go after
  // the sync.
  std::vector<std::string> Hand();

  // Syncs and deletes what is stored, waits for every sync under way, and lets the data
  // files go. Returns the failures.
  std::vector<std::string> Finish();

  // After Finish: the sources stored whose deletion the system refused, and one line
  // for each folder and reason that says so.
  std::size_t NotDeleted() const noexcept { return FUndeleted.Count(); }
  std::vector<std::string> NotDeletedLines() const { return FUndeleted.Lines(); }

private:
  // How long the sessions stay held across batches before they are let go.
  static constexpr std::chrono::seconds kHoldLimit{2};

  void Release(std::vector<std::string>& failures);
  std::vector<std::string> Join();
  void NoteDurable(const std::set<std::string>& synced);
  TSyncWork TakeWork();
  // Runs work on this thread and notes what it did.
  void RunHere(TSyncWork& work, std::vector<std::string>& failures);
  container::TWriteSession& SessionFor(const std::string& dataPath, std::uint32_t baseNumber);
  container::TWriteSession& OpenSession(const std::string& dataPath, std::uint32_t baseNumber);
  // A step of every session's publication; a data file whose step fails keeps its
  // sources loose.
  template <typename Step>
  void ForEachSession(std::vector<std::string>& failures, Step step);
  void Reopen(const std::string& dataPath);

  const TTraceHook& FTrace;
  TRunMemory& FMemory;
  TRunReporter* FReporter;
  std::vector<TPending> FPending;        // stored since the last hand-over
  std::vector<TPending> FStagedPending;  // staged at the last hand-over; entries not yet switched
  std::set<std::string> FDirs;           // folders stored into
  std::map<std::string, TSessionPtr> FSessions;
  std::chrono::steady_clock::time_point FHeldSince;
  std::thread FFlusher;
  std::vector<std::string> FFlushFailures;  // of the work on FFlusher, read after its join
  std::set<std::string> FFlushSynced;       // the same
  std::vector<TUndeleted> FFlushUndeleted;  // the same
  TUndeletedTally FUndeleted;
  std::set<std::string> FDurableDirs;   // folders synced since their last data file was made
  std::set<std::string> FCreatedSince;  // folders where a data file was made since the last hand-over
};

}  // namespace converter
