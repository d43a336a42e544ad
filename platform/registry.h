#pragma once
// The HKEY_LOCAL_MACHINE tree of Windows' registry.
//
// Windows: the system's own registry, through RegOpenKeyExA, RegCreateKeyExA and the
// rest. The store's path selects nothing for a program: DefaultRegistryPath() is "" and
// stands for HKEY_LOCAL_MACHINE itself. A test passes a key path under it
// ("Software\KarbexTest\1") that then stands for HKEY_LOCAL_MACHINE, created when
// first needed and left for the test to remove. Each call reaches the registry when it
// returns, so there are no batches: Commit always succeeds, HasChanges is always false,
// Problem() says only why the test root could not be opened, and the store file, its
// lock, its format and the name checks below do not apply (the system's own rules do:
// a '' in a key name separates keys). Results are the system's own codes, which are
// the numbers of platform/error.h.
//
// POSIX: the tree is kept in one text file in the .reg format of the registry editor:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Borland]
//   "Name"="data"             (\\ and \" escaped; a string value, REG_SZ)
//   "Count"=dword:0000000a    (REG_DWORD)
//   "Path"=hex(2):25,00,...   (any other type; hex(1)/hex(2)/hex(7) data as UTF-16LE)
//
// A key without values that has subkeys gets no section of its own: the sections of the
// keys below it make it exist again when the file is read. So a store that held nothing
// before holds, after a key has been created and given a value, the header, an empty
// line, that key's section and an empty line.
//
// Keys keep the order in which they were created, which is the order in which they are
// enumerated by index and written out; values keep the order in which they were first
// set. Names of keys and values compare without regard to ASCII case. The reader also
// takes CR LF line ends, REGEDIT4 files, comment lines (';'), continued hex lines and
// files in UTF-16LE with a byte-order mark (the editor's own export); such a file that
// holds characters beyond 8 bits cannot be read, so it is never overwritten.
//
// Batches. The first operation begins a batch: it checks that the store can be trusted
// (see Trusted), takes the store's lock (an advisory lock on the file beside it named
// path + ".lock", opened without following a symbolic link, which dies with its process), reads
// the file once and keeps the tree in memory. Every later operation works on that tree.
// Commit ends the batch: when something changed, the whole tree is written once to a
// temporary file beside the store, synced, renamed over the store and the folder synced,
// so a crash or a kill leaves the old or the new store, never a half-written or a half-
// changed one. Then the lock is let go, and the next operation reads the file afresh.
// A batch that is never committed (the store destroyed, the process killed) changes
// nothing. Two stores (in one process or in several) on one file never
// lose each other's changes: the second batch waits for the first one's commit (so one
// thread must not run batches of two stores on one file at once: it would wait for
// itself).
//
// A store file that cannot be read as a whole (a read error, not a regular file, keys
// nested deeper than kRegMaxDepth, characters beyond 8 bits) is never rewritten: every
// operation of that batch fails (kRegIoFailed or kRegCorrupt) and Problem() says why.
// Missing folders on the way to the file are made when a batch begins on a store that
// can be written. A store that cannot be written (no write right, or no write bit, on
// the file or its folder) refuses every create, change and delete, and every open that
// asks for all access, with kRegAccessDenied: such a key can be neither created nor
// opened for writing.
//
// Names: a key name is not empty and holds no '\', CR or LF; a value name holds no CR or
// LF. Others are refused with kRegInvalidParameter, so that everything the store writes
// reads back as the same tree.
//
// Results are the numbers of platform/error.h (0 for success).
// Thread safety: one TRegistryStore is used by one thread at a time.

#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using THKey = std::uintptr_t;
inline constexpr THKey kHKeyLocalMachine = 0x80000002u;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// The registry's results under the names its callers know; they are the numbers of
// platform/error.h.
inline constexpr int kRegSuccess = kErrNone;
inline constexpr int kRegFileNotFound = kErrFileNotFound;
inline constexpr int kRegAccessDenied = kErrAccessDenied;
inline constexpr int kRegInvalidHandle = kErrInvalidHandle;
inline constexpr int kRegInvalidParameter = kErrInvalidParameter;
inline constexpr int kRegNoMoreItems = kErrNoMoreItems;
inline constexpr int kRegCorrupt = kErrRegistryCorrupt;
inline constexpr int kRegIoFailed = kErrRegistryIoFailed;
inline constexpr int kRegKeyDeleted = kErrKeyDeleted;

// Levels of keys below the hive, as on Windows.
inline constexpr std::size_t kRegMaxDepth = 512;

enum class TRegAccess { Read, AllAccess };

// The file that holds the store: $KARBEX_REGISTRY, or /var/lib/karbex/registry.reg
// (Windows: "", the real hive).
std::string DefaultRegistryPath();

// The POSIX store's file format alone, without a file (platform/common/reg_text.h): reads
// text as a store file and gives the text a store holding that tree writes. False, with
// the reason in problem, when the text cannot be read as a whole.
bool NormalizeRegistryText(const std::string& text, std::string& written, std::string& problem);

#ifndef _WIN32
// Test seam: the call that reads the store file, the system's read() unless replaced
// (nullptr restores it). It gives the bytes read, 0 at the end, or -1 with errno set.
using TRegistryReadCall = long (*)(int fd, void* buffer, std::size_t count);
void SetRegistryReadCall(TRegistryReadCall call);
#endif

class TRegistryStore {
public:
  explicit TRegistryStore(std::string path);
  ~TRegistryStore();
  TRegistryStore(const TRegistryStore&) = delete;
  TRegistryStore& operator=(const TRegistryStore&) = delete;

  const std::string& Path() const noexcept { return FPath; }

  // subKey is relative to parent, its parts separated by '\'.
  int OpenKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out);
  // Opens the key, or creates it with every missing parent.
  int CreateKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out);
  int QueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen);
  int EnumKey(THKey key, std::uint32_t index, std::string& name);
  // Deletes a key that has no subkeys.
  int DeleteKey(THKey parent, const std::string& subKey);
  // data is the value's raw bytes, as Windows stores them (a string
  // value with its terminating NUL).
  int SetValue(THKey key, const std::string& name, std::uint32_t type, const std::string& data);
  int QueryValue(THKey key, const std::string& name, std::uint32_t& type, std::string& data);
  // Values in the order in which they were first set.
  int EnumValue(THKey key, std::uint32_t index, std::string& name, std::uint32_t& type, std::string& data);
  int CloseKey(THKey key);

  // Ends the batch (see above). kRegSuccess, or kRegIoFailed when the changes could not
  // be written (the store file then stays as it was, and the changes are gone).
  int Commit();
  // Writes the batch's changes as Commit does, but the batch goes on: its lock stays
  // held and later operations work on the same tree until Commit, so what is read back
  // is what was written, whoever else waits for the store. kRegSuccess, or kRegIoFailed
  // when the changes could not be written (they are gone then, and the batch has ended).
  int Flush();
  // True while a batch holds changes that Commit has yet to write.
  bool HasChanges() const noexcept;
  // Why the last batch could not read the store or write it; empty when it could.
  const std::string& Problem() const noexcept { return FProblem; }

  // True when nobody but us and root can put another file in the store's place or
  // change its lock, as ssh judges its keys: the store's folder and every folder above
  // it are owned by us or root and writable by group or others only with the sticky bit,
  // the store and its lock are owned by us or root, and the lock is no symbolic link.
  // Otherwise false, with "<path> cannot be trusted: <reason>" in problem. A batch begins only on a
  // trusted store (every operation of an untrusted one gives kRegAccessDenied).
  // Windows: always true; the registry's own access rules guard it.
  bool Trusted(std::string& problem) const;

  // True when changes can be written to the file.
  bool Writable() const;

private:
  struct THandle {
    std::vector<std::string> Path;  // from the hive name down
    bool CanWrite;
  };
  struct TBatch;
  int Resolve(THKey key, std::vector<std::string>& path) const;
  // Begins the batch when none runs; kRegSuccess or the reason the store is unusable.
  int Begin();

  std::string FPath;
  std::map<THKey, THandle> FHandles;
  THKey FNextHandle = 0x100;
  std::unique_ptr<TBatch> FBatch;
  std::string FProblem;
};

}  // namespace platform
