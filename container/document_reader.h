#pragma once
// TDocumentReader: one data file kept open across many document reads, for a server that
// answers request after request from it. Each read is consistent on its own: it takes the
// content lock shared for that read alone (directory entry, header and chain), so it never
// sees a store half done and holds a store up for no longer than one read, never for a
// client's slow connection.
//
// Between reads the file stays open. A data file made since the last look is read at
// once; one put in the place of the open file (a rename) within a quarter of a second.
// The header is kept as long as the file's stamp stays the same; a chain that runs past
// the area of a kept header is read once more with the header read again (the file may
// have grown meanwhile) before it counts as damaged.
// What the reader keeps of the layout (which blocks start chains, which are in use) only
// sizes its reads; the chain as read decides, so a stale layout costs a read, never a byte.
//
// Every read takes the blocks of a run of consecutive chain blocks in one positioned read,
// straight into the caller's buffer, and squeezes out the blocks' next fields in place.
// Where the system maps files (platform/file_view.h) the directory entry and the runs are
// copied from a view of the file instead, which saves a system call each: only bytes
// below the file's size as looked at under the read's lock, which no writer can shrink
// while it is held. The view is mapped again when the file has grown past it.
//
// Thread safety: one thread at a time (the content lock belongs to the open handle, which
// one thread's reads must not share with another's).

#include <cstdint>
#include <string>
#include <vector>

#include "container/chain.h"
#include "container/format.h"
#include "platform/file.h"
#include "platform/file_view.h"

namespace container {

class TDocumentReader {
public:
  explicit TDocumentReader(std::string path);
  TDocumentReader(const TDocumentReader&) = delete;
  TDocumentReader& operator=(const TDocumentReader&) = delete;

  const std::string& FileName() const noexcept { return FFileName; }

  enum class TOutcome {
    Read,    // the document's bytes were appended to out
    Empty,   // the file holds no document of this number (its slot is empty)
    NoFile,  // there is no data file at the path
  };
  // Appends the bytes stored under docNumber to out (without the zero bytes after the
  // document's end in its last block). stamp: the data file's stamp as last looked at,
  // at most a quarter of a second old (its ModifiedNs may be older than the bytes read);
  // with freshStamp, the stamp under the read's lock (the time of the bytes read or
  // later, for a decision that must not take an older copy for the current one). Raises EKarbexError when the
  // file cannot be opened or read, is no data file, does not hold docNumber's slot, or
  // the chain is damaged; out is then as it was.
  TOutcome ReadDocument(std::uint32_t docNumber, std::string& out, platform::TFileStamp& stamp,
                        bool freshStamp = false);

  // Reads so far, and how many positioned reads of blocks they took: for tests and
  // measurements of the run sizing.
  std::uint64_t DocumentReads() const noexcept { return FDocumentReads; }
  std::uint64_t BlockReads() const noexcept { return FWalker.Reads(); }
  // Times the file was opened (a replaced file is opened again).
  std::uint64_t Opens() const noexcept { return FOpens; }
  // How many of the file's bytes its view shows (0 where none is mapped): for tests.
  std::uint64_t MappedLength() const noexcept { return FView.Length(); }

private:
  void Reopen();
  // The file's bytes for this read (size: its size under the lock), or null when they
  // are to be read instead.
  const TFileBytes* MapFor(std::uint64_t size);
  TOutcome ReadHeld(std::uint32_t docNumber, std::string& out, const TFileBytes* mapped);
  std::size_t ReadBytes(std::uint64_t offset, void* buffer, std::size_t count, const TFileBytes* mapped);
  void ReadHeader();
  void RefreshLayout(const platform::TFileStamp& stamp, std::uint32_t blockLimit);
  void Walk(std::uint32_t docNumber, const TKarbexHeader& header, std::uint16_t first, const TFileBytes* mapped,
            std::string& out);

  std::string FFileName;
  platform::TFile FFile;
  platform::TFileView FView;  // of FFile, or nothing
  TFileBytes FMapped;
  platform::TFileStamp FOpenStamp{};  // the open file's stamp when it was opened
  std::int64_t FPathCheckedAt = 0;    // steady milliseconds of the last look at the path
  platform::TFileStamp FPathStamp{};  // the path's stamp at the last look
  TKarbexHeader FHeader{};
  bool FHeaderRead = false;
  // The layout as last loaded: only a hint for the size of reads.
  TRunLayout FLayout;
  bool FLayoutLoaded = false;
  platform::TFileStamp FLayoutStamp{};
  std::uint64_t FLayoutReadAt = 0;  // FDocumentReads when it was loaded
  TRunWalker FWalker;               // kept across reads: a read allocates nothing of its own
  std::uint64_t FDocumentReads = 0;
  std::uint64_t FOpens = 0;
};

}  // namespace container
