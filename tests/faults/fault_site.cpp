/*
 * Builds small document sites on disk, judges what a fault left of them, and runs work in a child
 * process that ends in a simulated power cut. MakeSite lays a site out; after the fault
 * SiteViolations compares the documents with their known bytes, reading stored copies through
 * Stored, and hands the data files to UnacceptedProblems. RepairAndCheck changes the data files,
 * so the faulted state has to be judged before it is called. Findings come back as text lines, an
 * empty list meaning nothing to report. Paths are joined to root by plain concatenation, so root
 * must end in '/'.
 */
#include "fault_site.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "container/range_table.h"
#include "container/reader.h"
#include "container/repair.h"
#include "container/uKarbexFS.h"
#include "site_fixture.h"

namespace faultsite {

namespace fs = std::filesystem;

// The state wraps modulo 2^32, so a seed gives the same bytes on every run. Each byte is the top
// eight bits of the state, because the low bits of such a generator repeat after short periods.
std::string DocBytes(std::uint32_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  // Size 0 stays empty; the emptiness test comes first because back() needs a character.
  if (!bytes.empty() && bytes.back() == '\0') bytes.back() = 'z';
  return bytes;
}

// The number must lie in a range FindRange knows: its result is dereferenced unchecked.
std::string DataFileOf(const std::string& root, const TDoc& doc) {
  return root + doc.Folder + "/" + container::FindRange(doc.Number)->DataFileName;
}

std::string LoosePathOf(const std::string& root, const TDoc& doc) {
  return root + doc.Folder + "/" + std::to_string(doc.Number) + ".htm";
}

void MakeSite(const std::string& root, const std::vector<TDoc>& docs, const std::vector<TDoc>& oldCopies) {
  // Old copies pass through one reused temporary file and end up only in the data file. A number
  // in both lists therefore starts out stored and loose at once.
  for (const auto& old : oldCopies) {
    const std::string source = root + "old-copy.tmp";
    testsite::WriteFile(source, old.Bytes);
    const auto row = container::FindRange(old.Number);
    fs::create_directories(root + old.Folder);
    container::TKarbexFS data(DataFileOf(root, old), row->BaseNumber);
    data.StoreFile(old.Number, source);
    fs::remove(source);
  }
  for (const auto& doc : docs) testsite::WriteFile(LoosePathOf(root, doc), doc.Bytes);
}

// Failures come back in the same string as document bytes, as markers starting with '<', so a
// caller can compare the result with the expected bytes and print it on a mismatch.
std::string Stored(const std::string& dataFile, std::uint32_t number) {
  if (!fs::exists(dataFile)) return "<no data file>";
  try {
    container::TKarbexReader reader(dataFile);
    std::string bytes;
    if (!reader.ReadDocument(number, false, [&](const char* d, std::size_t n) { bytes.append(d, n); })) {
      return "<none>";
    }
    return bytes;
  } catch (const std::exception& e) {
    return std::string("<damaged: ") + e.what() + ">";
  }
}

namespace {
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "length: the file is X bytes; E extents make Y" with X > Y.
bool LongerThanItsHeader(const std::string& line) {
  // All three numbers must parse. A file of 9000 bytes whose extents make 8192 is accepted; one of
  // 8192 whose extents make 9000 stays a problem.
  unsigned long long actual = 0, extents = 0, expected = 0;
  return std::sscanf(line.c_str(), "length: the file is %llu bytes; %llu extents make %llu", &actual, &extents,
                     &expected) == 3 &&
         actual > expected;
}

// No header yet, and no longer than a new file: what a creation cut short leaves.
bool CreationCutShort(const std::string& dataFile) {
  const std::string bytes = ReadAll(dataFile);
  if (bytes.size() > container::kNewFileSize) return false;
  // This test also keeps the range below inside the bytes that were read.
  if (bytes.size() < container::kHeaderOffset + sizeof(container::TKarbexHeader)) return true;
  return std::all_of(bytes.begin() + container::kHeaderOffset,
                     bytes.begin() + container::kHeaderOffset + sizeof(container::TKarbexHeader),
                     [](char b) { return b == 0; });
}
}  // namespace

std::vector<std::string> UnacceptedProblems(const std::string& dataFile) {
  if (!fs::exists(dataFile)) return {};
  if (CreationCutShort(dataFile)) return {};
  std::vector<std::string> unaccepted;
  try {
    container::TKarbexReader reader(dataFile);
    for (const auto& line : reader.Check()) {
      if (line.rfind("bitmap: blocks marked in use but in no document's chain", 0) == 0) continue;
      if (LongerThanItsHeader(line)) continue;
      unaccepted.push_back(dataFile + ": " + line);
    }
  } catch (const std::exception& e) {
    unaccepted.push_back(dataFile + ": " + e.what());
  }
  return unaccepted;
}

namespace {
// A short form of some bytes for messages.
std::string Describe(const std::string& bytes) {
  if (bytes.size() > 0 && bytes[0] == '<') return bytes;
  return std::to_string(bytes.size()) + " bytes";
}
}  // namespace

std::vector<std::string> SiteViolations(const std::string& root, const std::vector<TDoc>& docs) {
  std::vector<std::string> violations;
  for (const auto& doc : docs) {
    const std::string loose = LoosePathOf(root, doc);
    if (fs::exists(loose)) {
      const std::string bytes = ReadAll(loose);
      if (bytes != doc.Bytes) {
        violations.push_back(std::to_string(doc.Number) + ": loose copy has " + Describe(bytes) + ", not its " +
                             std::to_string(doc.Bytes.size()));
      }
      // The stored copy is not compared while the loose file exists, since the data file may
      // rightly still hold an old version.
      continue;
    }
    const std::string stored = Stored(DataFileOf(root, doc), doc.Number);
    if (stored != doc.Bytes) {
      violations.push_back(std::to_string(doc.Number) + ": source gone, stored copy is " + Describe(stored) +
                           ", not its " + std::to_string(doc.Bytes.size()) + " bytes");
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // The size test keeps size() - 4 from wrapping below zero and leaves out a file named just
    // ".DAT".
    if (entry.is_regular_file() && name.size() > 4 && name.compare(name.size() - 4, 4, ".DAT") == 0) {
      for (auto& line : UnacceptedProblems(entry.path().string())) violations.push_back(std::move(line));
    }
  }
  return violations;
}

std::vector<std::string> RepairAndCheck(const std::string& root) {
  // Paths are collected before any repair, because changing a folder during the walk leaves it
  // unspecified which entries the iterator shows.
  std::vector<std::string> dataFiles;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() > 4 && name.compare(name.size() - 4, 4, ".DAT") == 0) {
      dataFiles.push_back(entry.path().string());
    }
  }
  std::vector<std::string> problems;
  for (const auto& dataFile : dataFiles) {
    if (CreationCutShort(dataFile)) continue;
    try {
      container::RepairDataFile(dataFile, true);
      container::TKarbexReader reader(dataFile);
      // Nothing is filtered here, unlike in UnacceptedProblems: after a repair, leaked blocks and
      // surplus length count as problems too.
      for (const auto& line : reader.Check()) problems.push_back(dataFile + ": " + line);
    } catch (const std::exception& e) {
      problems.push_back(dataFile + ": " + e.what());
    }
  }
  return problems;
}

std::size_t LooseCount(const std::string& root, const std::vector<TDoc>& docs) {
  std::size_t loose = 0;
  for (const auto& doc : docs) loose += fs::exists(LoosePathOf(root, doc)) ? 1 : 0;
  return loose;
}

std::vector<std::string> RunInChildAndCut(const std::function<void(const TReport& report)>& work) {
#ifdef _WIN32
  (void)work;
  throw std::runtime_error("a power cut needs a forked child, which Windows has not");
#else
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& line) {
      // Written straight to the pipe without buffering, so lines reported before a sudden exit
      // still reach the parent.
      const std::string text = line + "\n";
      (void)!::write(fds[1], text.data(), text.size());
    };
    // An exception must not leave this block, or the child would unwind into the caller and carry
    // on as a second test process.
    try {
      work(report);
    } catch (const std::exception& e) {
      report(std::string("exception: ") + e.what());
      ::_exit(1);
    }
    platform::faults::PowerCut();
  }
  ::close(fds[1]);
  // The read loop ends only when no write end is open, hence the parent closes its own first.
  // Draining the pipe before waitpid keeps a child with much to report from blocking on a full
  // pipe while the parent waits for it.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == platform::faults::kPowerCutExitCode)
      << "the child did not end by a power cut:\n"
      << text;
  std::vector<std::string> lines;
  // Only text closed by a newline becomes a line: "a\nb\nc" gives "a" and "b", and the unfinished
  // tail is dropped.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
#endif
}

}  // namespace faultsite
