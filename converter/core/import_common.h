#pragma once
// What the parts of an import run share: how a run names folders and reasons, what it
// keeps about data files across its folders and batches, and the errors that refuse a
// data file for the rest of the run. Internal to the import run (import_runner.cpp).

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "container/format.h"
#include "converter/core/import_runner.h"

namespace converter {

// Directory part of a path: up to and including its last separator.
std::string DirectoryPart(const std::string& path);

// A folder as log lines name it.
std::string Shown(const std::string& dir);

// "what: the system's words", or the number when the system has none.
std::string WithReason(const std::string& what, int err);

// What a run keeps about data files across its folders and batches.
struct TRunMemory {
  std::set<std::string> Checked;               // data files checked whole in this run
  std::map<std::string, std::string> Refused;  // data file -> why no store goes into it
};

// Whether a data file's failure of this kind holds for the rest of the run.
bool RefusesFileForRun(container::TErrorKind kind);

// A document that goes into a data file already refused in this run: it fails like the
// first one, whose line told why; the run counts it without telling it again.
class ERefusedBefore : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The hook called from one thread at a time: the syncs and deletes of a batch report
// from their own thread while the next batch is stored.
TTraceHook Serialised(TTraceHook hook);

}  // namespace converter
