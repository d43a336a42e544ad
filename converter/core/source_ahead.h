#pragma once
// Read-ahead of an import's sources: each source to store is opened (shared with no
// one) and, unless it is very large, read whole on a thread of its own, a bounded amount
// ahead of its store. Internal to the import run.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/durable.h"
#include "platform/file.h"

namespace converter {

// A source opened and perhaps read. The stamp is taken before the open, as the delete
// compares it.
struct TSource {
  std::size_t Index = 0;  // in the folder's list of matches
  std::string Path;
  platform::TFileStamp Stamp;
  bool Stamped = false;
  platform::TFile File;
  std::vector<std::uint8_t> Bytes;
  bool InMemory = false;
  std::string Error;  // the store's failure when the source cannot be opened or read
};

// Sources larger than this are not read ahead but stored straight from the file.
inline constexpr std::uint64_t kMaxAheadBytes = 32u << 20;

TSource ReadSource(std::size_t index, const std::string& path);

// Opens and reads a folder's sources on a thread of its own, in the order they will be
// stored, a bounded amount ahead of the store.
class TSourceAhead {
public:
  // jobs: (match index, path) in the order Take will ask for them.
  explicit TSourceAhead(std::vector<std::pair<std::size_t, std::string>> jobs);
  ~TSourceAhead();
  TSourceAhead(const TSourceAhead&) = delete;
  TSourceAhead& operator=(const TSourceAhead&) = delete;

  // The source of match index; the matches are asked for in the order of the jobs.
  TSource Take(std::size_t index);

private:
  static constexpr std::size_t kMaxItems = 64;
  static constexpr std::size_t kMaxBytes = 16u << 20;

  void Work();

  const std::vector<std::pair<std::size_t, std::string>> FJobs;
  std::mutex FMutex;
  std::condition_variable FCv;
  std::deque<TSource> FReady;
  std::size_t FBytes = 0;
  bool FQuit = false;
  std::thread FThread;
};

}  // namespace converter
