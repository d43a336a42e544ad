#pragma once
// TKarbexFS: one container data file. Many documents packed as chains of 4096-byte
// blocks under a directory of 20480 two-byte slots and a 65536-bit allocation bitmap;
// the block area grows in extents of four blocks (container/format.h).
//
// Contract: the object keeps only the path and a copy of the header. Each public
// operation opens the data file by path and closes it before it returns; a store or a
// removal holds it against every other writer from its first read until its last write
// (container/write_session.h), and waits while another writer has it.
//
// Beyond the system's own messages:
//  - a store opens its source before it touches the stored copy, so a source that cannot
//    be opened leaves the stored copy as it was;
//  - a data file whose header, length or bitmap cannot be trusted is refused before
//    anything is written ("Damaged data file PATH (...)"); a missing, empty or never
//    finished data file is made new, and a file made by someone else meanwhile is
//    opened, never emptied;
//  - a removal clears the directory entry before it frees the blocks; one whose chain
//    repeats a block, leads past the block area, meets a block that cannot be read, or
//    shares a block with another document's chain frees nothing and raises "Damaged
//    block chain of document N in PATH (...)";
//  - a failed or short read or write raises "Cannot read file PATH: ..." or "Cannot
//    write file PATH: ..."; a store undoes its work as for any failure; a source of 2 GiB
//    or more is refused.
//
// Thread safety: an object is used by one thread. Objects on the same file, in this
// process or others, wait for each other's stores and removals.

#include <chrono>
#include <cstdint>
#include <string>

#include "container/format.h"
#include "container/write_session.h"

namespace container {

class TKarbexFS {
public:
  // Opens the data file at FileName, or creates it with BaseNumber when no file of
  // that name exists. For an existing file the stored base number governs.
  TKarbexFS(const std::string& FileName, std::uint32_t BaseNumber);
  TKarbexFS(const std::string& FileName, std::uint32_t BaseNumber, const TSessionOptions& options);

  // Stores the bytes of SourcePath under DocNumber, replacing a stored copy.
  void StoreFile(std::uint32_t DocNumber, const std::string& SourcePath);
  // Removes the document stored under DocNumber; an empty slot is no error.
  void RemoveFile(std::uint32_t DocNumber);

  const std::string& FileName() const noexcept { return FFileName; }
  const TKarbexHeader& Header() const noexcept { return FHeader; }

  // How the data file is opened for a change: the wait for other writers, and whether
  // every chain is checked (and benign damage healed) first. The default checks the
  // header, length and bitmap only and waits up to a minute.
  void SetSessionOptions(const TSessionOptions& options) { FOptions = options; }
  // What healing mended in the last operation.
  const std::vector<std::string>& Healed() const noexcept { return FHealed; }

private:
  // Opens the data file for reading, fills FHeader and checks Magic. False when no file
  // of that name exists (a directory does not count), and nothing is read; true with
  // FHeader new when the file is empty or its creation never finished.
  bool ReadHeader();
  // Creates the data file with the new-file bytes for FHeader; a file made by someone
  // else meanwhile is read instead.
  void CreateDataFile();

  std::string FFileName;
  TKarbexHeader FHeader{};
  TSessionOptions FOptions;
  std::vector<std::string> FHealed;
};

}  // namespace container
