/*
 * Sources are opened and read on a worker thread so that the store finds the next one ready. The
 * worker walks the jobs in order, passes each to ReadSource and queues the result; Take removes
 * results from the front. One mutex guards the queue, its byte count and the quit flag, and one
 * condition variable wakes both sides. Failures to open or read travel inside the source as Error
 * text.
 */
#include "converter/core/source_ahead.h"

#include <stdexcept>

#include "container/format.h"
#include "platform/error.h"
#include "platform/file.h"

namespace converter {

TSource ReadSource(std::size_t index, const std::string& path) {
  TSource source;
  source.Index = index;
  source.Path = path;
  source.Stamped = platform::GetFileStamp(path, source.Stamp);
  const int openError = platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::None,
                                              platform::TDisposition::OpenExisting, source.File);
  if (openError != platform::kErrNone) {
    // Only regular files open: a folder named like a document is refused as "access
    // denied", which would send the reader looking at permissions.
    const std::string reason = platform::DirectoryExists(path) ? std::string("it is a folder, not a file")
                                                               : platform::SystemErrorMessage(openError);
    source.Error = container::CannotOpenMessage(path) + (reason.empty() ? std::string() : ": " + reason);
    return source;
  }
  const std::uint64_t size = source.File.SizeAtOpen();
  // Returned with the file open, InMemory false and no Error: a 40 MiB source goes this way, one
  // of exactly 32 MiB is still read.
  if (size > kMaxAheadBytes) return source;
  source.Bytes.resize(static_cast<std::size_t>(size));
  try {
    // The size as the open found it: a source that shrinks meanwhile is a short read.
    if (source.File.ReadAt(0, source.Bytes.data(), source.Bytes.size()) != source.Bytes.size()) {
      source.Error = container::ReadFailedMessage(path, "the file ended before its size");
    }
  } catch (const platform::TIoError& e) {
    source.Error = container::ReadFailedMessage(path, e.what());
  }
  source.InMemory = source.Error.empty();
  return source;
}

TSourceAhead::TSourceAhead(std::vector<std::pair<std::size_t, std::string>> jobs) : FJobs(std::move(jobs)) {
  if (!FJobs.empty()) FThread = std::thread([this] { Work(); });
}

TSourceAhead::~TSourceAhead() {
  {
    // Set under the mutex, or the worker could test the flag, miss the notify and sleep on while
    // join waits.
    std::lock_guard lock(FMutex);
    FQuit = true;
  }
  FCv.notify_all();
  if (FThread.joinable()) FThread.join();
}

// Call at most once per job: with nothing left to queue, a further call would wait forever.
TSource TSourceAhead::Take(std::size_t index) {
  std::unique_lock lock(FMutex);
  FCv.wait(lock, [&] { return !FReady.empty(); });
  TSource source = std::move(FReady.front());
  FReady.pop_front();
  FBytes -= source.Bytes.size();
  lock.unlock();
  FCv.notify_all();
  if (source.Index != index) throw std::logic_error("sources read ahead out of order");
  return source;
}

void TSourceAhead::Work() {
  for (const auto& [index, path] : FJobs) {
    {
      std::unique_lock lock(FMutex);
      // The limits are tested before the read, so the queue can overshoot: with 15 MiB waiting, a
      // 32 MiB source still enters, making 47 MiB.
      FCv.wait(lock, [&] { return FQuit || FReady.empty() || (FReady.size() < kMaxItems && FBytes < kMaxBytes); });
      if (FQuit) return;
    }
    // Read without the lock, so Take can empty the queue meanwhile.
    TSource source = ReadSource(index, path);
    {
      std::lock_guard lock(FMutex);
      FBytes += source.Bytes.size();
      FReady.push_back(std::move(source));
    }
    FCv.notify_all();
  }
}

}  // namespace converter
