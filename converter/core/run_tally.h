#pragma once
// How far a run is, from what a view receives: the folder under way, its documents done
// of those it holds, and the documents done in the whole run. The console's progress line
// and the window's tray tip both show it.
//
// The first match of a folder gets no step (it is under way when the folder is counted);
// each further one gets one. Not thread-safe: a view keeps one and calls it from its
// delivery calls, which never overlap.

#include <cstddef>
#include <string>

namespace converter {

class TRunTally {
public:
  // A folder's matches were counted; its first one is under way.
  void FolderCounted(const std::string& folder, std::size_t matches) {
    FFolder = folder;
    FFolderTotal = matches;
    FFolderDone = matches > 0 ? 1 : 0;
    FRunDone += FFolderDone;
  }
  // steps more documents of the folder are under way.
  void Steps(std::size_t steps) {
    FFolderDone += steps;
    FRunDone += steps;
  }
  // The run ended (its bar was emptied): nothing is under way.
  void Clear() {
    FFolder.clear();
    FFolderTotal = 0;
    FFolderDone = 0;
    FRunDone = 0;
  }

  bool Active() const noexcept { return FFolderTotal > 0; }
  const std::string& Folder() const noexcept { return FFolder; }
  std::size_t FolderDone() const noexcept { return FFolderDone; }
  std::size_t FolderTotal() const noexcept { return FFolderTotal; }
  std::size_t RunDone() const noexcept { return FRunDone; }

private:
  std::string FFolder;
  std::size_t FFolderTotal = 0;
  std::size_t FFolderDone = 0;
  std::size_t FRunDone = 0;
};

}  // namespace converter
