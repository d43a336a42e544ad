#include "converter/core/store_batch.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "container/write_session.h"

namespace converter {

TStoreBatch::~TStoreBatch() {
  if (FFlusher.joinable()) FFlusher.join();
}

template <typename Step>
void TStoreBatch::ForEachSession(std::vector<std::string>& failures, Step step) {
  std::vector<std::string> broken;
  for (auto& [path, session] : FSessions) {
    try {
      step(*session);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
      broken.push_back(path);
    }
  }
  for (const auto& path : broken) Reopen(path);
}

void TStoreBatch::Store(std::uint32_t docNumber, TSource source, const container::TRangeRow& row) {
  const std::string dir = DirectoryPart(source.Path);
  const std::string dataPath = dir + row.DataFileName;
  if (auto refused = FMemory.Refused.find(dataPath); refused != FMemory.Refused.end()) {
    throw ERefusedBefore(refused->second);
  }
  // The source first: one that cannot be opened or read leaves the stored copy alone.
  if (!source.Error.empty()) throw std::runtime_error(source.Error);
  TPending pending{source.Path, dataPath, docNumber, source.Stamp, source.Stamped};
  container::TWriteSession& session = SessionFor(dataPath, row.BaseNumber);
  try {
    if (source.InMemory) {
      session.Store(docNumber, source.Bytes.data(), source.Bytes.size(), source.Path);
    } else {
      session.Store(docNumber, source.File, source.Path);
    }
  } catch (...) {
    // A failed store leaves the number's slot empty: an earlier source of the same
    // number whose delete still waits has lost its stored copy and must stay loose.
    for (auto* list : {&FPending, &FStagedPending}) {
      std::erase_if(*list, [&](const TPending& p) { return p.DataPath == dataPath && p.DocNumber == docNumber; });
    }
    if (session.Broken()) Reopen(dataPath);
    throw;
  }
  FDirs.insert(dir);
  FPending.push_back(std::move(pending));
  if (FTrace) FTrace(TTraceEvent::Stored, source.Path, dataPath);
}

std::vector<std::string> TStoreBatch::Hand() {
  auto failures = Join();
  ForEachSession(failures, [](container::TWriteSession& s) { s.PublishStaged(); });
  ForEachSession(failures, [](container::TWriteSession& s) { s.Stage(); });
  TSyncWork work = TakeWork();
  FStagedPending = std::move(FPending);
  FPending.clear();
  // The sessions are let go now and then, so that another writer waiting for a data
  // file gets its turn between batches.
  if (std::chrono::steady_clock::now() - FHeldSince > kHoldLimit) {
    ForEachSession(failures, [](container::TWriteSession& s) { s.PublishStaged(); });
    std::move(FStagedPending.begin(), FStagedPending.end(), std::back_inserter(work.Pending));
    FStagedPending.clear();
    RunHere(work, failures);
    Release(failures);
    return failures;
  }
  FFlusher = std::thread([this, work = std::move(work)]() mutable {
    FFlushFailures = RunSyncWork(work, FTrace);
    FFlushSynced = std::move(work.Synced);
    FFlushUndeleted = std::move(work.Undeleted);
  });
  return failures;
}

std::vector<std::string> TStoreBatch::Finish() {
  auto failures = Join();
  // Every batch published: the one staged before, then this one (after a sync of its own).
  ForEachSession(failures, [](container::TWriteSession& s) { s.Publish(); });
  std::move(FPending.begin(), FPending.end(), std::back_inserter(FStagedPending));
  FPending.clear();
  TSyncWork work = TakeWork();
  RunHere(work, failures);
  Release(failures);
  return failures;
}

void TStoreBatch::RunHere(TSyncWork& work, std::vector<std::string>& failures) {
  auto more = RunSyncWork(work, FTrace);
  NoteDurable(work.Synced);
  FUndeleted.Note(work.Undeleted);
  failures.insert(failures.end(), more.begin(), more.end());
}

// Lets the data files go, each with the blocks of the copies it replaced freed on disk
// (their switches are durable by now), so that a run leaves every data file check-clean.
void TStoreBatch::Release(std::vector<std::string>& failures) {
  for (auto& [path, session] : FSessions) {
    if (session->Broken()) continue;
    try {
      session->Checkpoint();
    } catch (const std::exception& e) {
      failures.push_back(std::string(e.what()) + " !");
    }
  }
  FSessions.clear();
}

std::vector<std::string> TStoreBatch::Join() {
  if (!FFlusher.joinable()) return {};
  FFlusher.join();
  NoteDurable(FFlushSynced);
  FUndeleted.Note(FFlushUndeleted);
  FFlushUndeleted.clear();
  return std::move(FFlushFailures);
}

// Folders whose entries are on disk: a later batch needs no sync of them until a data
// file is made there again.
void TStoreBatch::NoteDurable(const std::set<std::string>& synced) {
  for (const auto& dir : synced) {
    if (!FCreatedSince.count(dir)) FDurableDirs.insert(dir);
  }
  FCreatedSince.clear();
}

// The sync on the other thread, and the sources whose entries it makes durable (those
// published before it).
TSyncWork TStoreBatch::TakeWork() {
  TSyncWork work;
  work.Pending = std::move(FStagedPending);
  FStagedPending.clear();
  for (const auto& dir : FDirs) {
    if (!FDurableDirs.count(dir)) work.Dirs.insert(dir);
  }
  for (auto& [path, session] : FSessions) work.Files.emplace_back(path, session);
  FDirs.clear();
  return work;
}

container::TWriteSession& TStoreBatch::SessionFor(const std::string& dataPath, std::uint32_t baseNumber) {
  auto found = FSessions.find(dataPath);
  if (found != FSessions.end()) return *found->second;
  return OpenSession(dataPath, baseNumber);
}

// The first time a run meets a data file it checks the whole file and mends what a crash
// may have left (leaked blocks, a growth cut short); a file that cannot be trusted is
// refused for the rest of the run.
container::TWriteSession& TStoreBatch::OpenSession(const std::string& dataPath, std::uint32_t baseNumber) {
  container::TSessionOptions options;
  options.FullCheck = !FMemory.Checked.count(dataPath);
  options.Heal = true;
  TSessionPtr session;
  try {
    session = std::make_shared<container::TWriteSession>(dataPath, baseNumber, options);
  } catch (const container::EKarbexError& e) {
    if (RefusesFileForRun(e.Kind())) FMemory.Refused[dataPath] = e.what();
    throw;
  }
  // The range table gives each data file its base; a header that says otherwise (a
  // damaged or foreign file) would file every document under another number.
  if (session->Header().BaseNumber != baseNumber) {
    const std::string message = container::DamagedFileMessage(
        dataPath, "header: base number " + std::to_string(session->Header().BaseNumber) + "; this data file holds " +
                      "the numbers from " + std::to_string(baseNumber));
    FMemory.Refused[dataPath] = message;
    throw container::EKarbexError(container::TErrorKind::Damaged, message);
  }
  FMemory.Checked.insert(dataPath);
  if (session->Created()) {
    // Its entry in the folder must reach the disk before any of its sources goes.
    FDurableDirs.erase(DirectoryPart(dataPath));
    FCreatedSince.insert(DirectoryPart(dataPath));
  }
  if (FReporter) {
    for (const auto& healed : session->Healed()) FReporter->Log(dataPath + ": " + healed);
  }
  if (FSessions.empty()) FHeldSince = std::chrono::steady_clock::now();
  session->DeferPublish(true);
  return *FSessions.emplace(dataPath, std::move(session)).first->second;
}

// A session whose write failed takes no more changes: the next store opens the file
// afresh and checks it whole. The documents it stored in this batch stay loose until a
// later run; those of a batch already handed over were written before the failure and
// go with their sync.
void TStoreBatch::Reopen(const std::string& dataPath) {
  std::erase_if(FPending, [&](const TPending& p) { return p.DataPath == dataPath; });
  std::erase_if(FStagedPending, [&](const TPending& p) { return p.DataPath == dataPath; });
  FSessions.erase(dataPath);
  FMemory.Checked.erase(dataPath);
}

}  // namespace converter
