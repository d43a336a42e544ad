#pragma once
// Interim: the runner's turn, complete, until the core's own definition is merged.
#include <mutex>

#include "converter/core/import_runner.h"

namespace converter {
class TImportRunner::TTurn {
public:
  explicit TTurn(std::timed_mutex& m) : Lock(m, std::adopt_lock) {}
  std::unique_lock<std::timed_mutex> Lock;
};
}  // namespace converter
