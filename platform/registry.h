#pragma once
// The HKEY_LOCAL_MACHINE tree of the original platform's registry, kept in one text
// file in the .reg format of its registry editor:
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
// Every change rewrites the whole file through a temporary file that is renamed into
// place (with the old file's permissions), so a crash leaves the old or the new store,
// never a half-written one. Missing
// folders on the way to the file are made by the first change. A store
// that cannot be written (no write right, or no write bit, on the file or its folder)
// refuses every create, change and delete, and every open that asks for all access, with
// kRegAccessDenied: such a key can be neither created nor opened for writing.
//
// Results are the original platform's error numbers (0 for success).
// Thread safety: one TRegistryStore is used by one thread at a time.

#include <cstdint>
#include <map>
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

inline constexpr int kRegSuccess = 0;
inline constexpr int kRegFileNotFound = 2;
inline constexpr int kRegAccessDenied = 5;
inline constexpr int kRegInvalidHandle = 6;
inline constexpr int kRegNoMoreItems = 259;
inline constexpr int kRegKeyDeleted = 1018;

enum class TRegAccess { Read, AllAccess };

// The file that holds the store: $KARBEX_REGISTRY, or /var/lib/karbex/registry.reg.
std::string DefaultRegistryPath();

class TRegistryStore {
public:
  explicit TRegistryStore(std::string path);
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
  // data is the value's raw bytes, as the original platform stores them (a string
  // value with its terminating NUL).
  int SetValue(THKey key, const std::string& name, std::uint32_t type, const std::string& data);
  int QueryValue(THKey key, const std::string& name, std::uint32_t& type, std::string& data);
  int CloseKey(THKey key);

  // True when changes can be written to the file.
  bool Writable() const;

private:
  struct THandle {
    std::vector<std::string> Path;  // from the hive name down
    bool CanWrite;
  };
  int Resolve(THKey key, std::vector<std::string>& path) const;

  std::string FPath;
  std::map<THKey, THandle> FHandles;
  THKey FNextHandle = 0x100;
};

}  // namespace platform
