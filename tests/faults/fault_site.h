#pragma once
// Shared pieces of the fault tables: documents with known bytes, what a data file and a
// site must look like after any fault, and a forked child that loses power.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault_injection.h"

namespace faultsite {

// A document of the test site: its number, its folder below the root ("OTHER" or
// "ltd"), and its bytes (never ending in a zero byte, so that the stored copy read
// back without its block padding is the document itself).
struct TDoc {
  std::uint32_t Number = 0;
  std::string Folder;
  std::string Bytes;
};

// size bytes that differ for every seed.
std::string DocBytes(std::uint32_t seed, std::size_t size);

// The data file of a document's folder (root with its final '/').
std::string DataFileOf(const std::string& root, const TDoc& doc);
std::string LoosePathOf(const std::string& root, const TDoc& doc);

// Lays out a site below root: every doc as a loose file, and every old copy stored
// in its data file beforehand (so that the run replaces it).
void MakeSite(const std::string& root, const std::vector<TDoc>& docs, const std::vector<TDoc>& oldCopies);

// The bytes stored under number, "<none>" for an empty slot, "<no data file>", or
// "<damaged: ...>" when the chain cannot be read.
std::string Stored(const std::string& dataFile, std::uint32_t number);

// What is wrong with a data file beyond what a fault may leave by design: Check()'s
// lines except blocks marked in use that no chain holds (the leak a failed undo leaves)
// and a file longer than its header says (a growth cut short); and a file with no
// header that is no longer than a new one counts as a creation cut short, which the
// next store makes new. Empty when the file is sound or shows only those; a missing
// file gives no lines.
std::vector<std::string> UnacceptedProblems(const std::string& dataFile);

// Checks that every document is loose with its exact bytes or, when its loose file is
// gone, stored whole with exact bytes in its data file; and that every data file below
// root shows no problem beyond the accepted leak. Returns one line per violation.
std::vector<std::string> SiteViolations(const std::string& root, const std::vector<TDoc>& docs);

// Repairs every data file below root (as `karbex repair` does) and returns what Check()
// still finds in any of them afterwards: empty when every data file is sound. A
// creation cut short is left for the next store to make new.
std::vector<std::string> RepairAndCheck(const std::string& root);

// The documents still loose.
std::size_t LooseCount(const std::string& root, const std::vector<TDoc>& docs);

// Runs work in a forked child. The child ends through a power cut (a rule's, or
// faults::PowerCut after work returns) or with exit code 1 when work throws. Returns the
// lines work reported through report; the child's exit is checked to be the cut's.
using TReport = std::function<void(const std::string& line)>;
std::vector<std::string> RunInChildAndCut(const std::function<void(const TReport& report)>& work);

// The calls an I/O-error table fails, one position after the other.
inline constexpr platform::faults::TCallSet kWriteAndSync =
    platform::faults::kAnyWrite | platform::faults::kAnySync | platform::faults::TCall::Ftruncate;

// How a fault table fails its position: EIO once, or a full disk from then on.
struct TFaultMode {
  const char* Name;
  int Error;
  bool FromThenOn;
};
inline constexpr TFaultMode kFaultModes[] = {{"EIO once", EIO, false}, {"ENOSPC from then on", ENOSPC, true}};

}  // namespace faultsite
