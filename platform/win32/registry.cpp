// Win32 backend of platform/registry.h: the system's own registry.
//
// The store's path names the key under HKEY_LOCAL_MACHINE that stands for
// HKEY_LOCAL_MACHINE itself: "" is the real hive, and a test gives a key of its own
// ("Software\\KarbexTest\\123") so that it never touches the machine's settings. The
// key is created when the first call needs it. Handles given out are the system's
// handles; each is checked against the ones this store has open, so a closed or foreign
// handle is refused with kRegInvalidHandle as the POSIX store refuses it. Every call is
// durable when it returns (as far as the system promises), so a batch has nothing to
// hold: Commit has nothing left to write.
#include "platform/registry.h"

#include <windows.h>

#include <vector>

namespace platform {

struct TRegistryStore::TBatch {
  HKEY Root = nullptr;
  bool OwnRoot = false;  // opened by us (a test root), closed with the store
};

namespace {

REGSAM Sam(TRegAccess access) { return access == TRegAccess::AllAccess ? KEY_ALL_ACCESS : KEY_READ; }

HKEY AsHKey(THKey key) { return reinterpret_cast<HKEY>(key); }
THKey AsTHKey(HKEY key) { return reinterpret_cast<THKey>(key); }

// The system's handle for a key that Resolve accepted.
HKEY Pick(THKey key, HKEY root) { return key == kHKeyLocalMachine ? root : AsHKey(key); }

const char* ValueName(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

}  // namespace

std::string DefaultRegistryPath() { return {}; }

TRegistryStore::TRegistryStore(std::string path) : FPath(std::move(path)) {}

TRegistryStore::~TRegistryStore() {
  for (const auto& entry : FHandles) ::RegCloseKey(AsHKey(entry.first));
  if (FBatch && FBatch->OwnRoot) ::RegCloseKey(FBatch->Root);
}

int TRegistryStore::Begin() {
  if (FBatch) return kRegSuccess;
  auto batch = std::make_unique<TBatch>();
  if (FPath.empty()) {
    batch->Root = HKEY_LOCAL_MACHINE;
  } else {
    const LONG rc = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, FPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, &batch->Root, nullptr);
    if (rc != ERROR_SUCCESS) {
      FProblem = ErrorText("cannot open HKEY_LOCAL_MACHINE\\" + FPath, static_cast<int>(rc));
      return static_cast<int>(rc);
    }
    batch->OwnRoot = true;
  }
  FProblem.clear();
  FBatch = std::move(batch);
  return kRegSuccess;
}

// Whether key is the root or an open key of ours.
int TRegistryStore::Resolve(THKey key, std::vector<std::string>&) const {
  if (key == kHKeyLocalMachine) return FBatch ? kRegSuccess : kRegInvalidHandle;
  return FHandles.count(key) ? kRegSuccess : kRegInvalidHandle;
}

int TRegistryStore::OpenKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(parent, unused); rc != kRegSuccess) return rc;
  HKEY from = Pick(parent, FBatch->Root);
  HKEY key = nullptr;
  const LONG rc = ::RegOpenKeyExA(from, subKey.c_str(), 0, Sam(access), &key);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  out = AsTHKey(key);
  FHandles[out] = THandle{{}, access == TRegAccess::AllAccess};
  return kRegSuccess;
}

int TRegistryStore::CreateKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(parent, unused); rc != kRegSuccess) return rc;
  HKEY from = Pick(parent, FBatch->Root);
  HKEY key = nullptr;
  const LONG rc =
      ::RegCreateKeyExA(from, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, Sam(access), nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  out = AsTHKey(key);
  FHandles[out] = THandle{{}, access == TRegAccess::AllAccess};
  return kRegSuccess;
}

int TRegistryStore::QueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(key, unused); rc != kRegSuccess) return rc;
  HKEY handle = Pick(key, FBatch->Root);
  DWORD count = 0;
  DWORD longest = 0;
  const LONG rc = ::RegQueryInfoKeyA(handle, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  subKeys = count;
  maxSubKeyLen = longest;
  return kRegSuccess;
}

int TRegistryStore::EnumKey(THKey key, std::uint32_t index, std::string& name) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(key, unused); rc != kRegSuccess) return rc;
  HKEY handle = Pick(key, FBatch->Root);
  // A key name has at most 255 characters.
  char buffer[256];
  DWORD length = sizeof buffer;
  const LONG rc = ::RegEnumKeyExA(handle, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  name.assign(buffer, length);
  return kRegSuccess;
}

int TRegistryStore::DeleteKey(THKey parent, const std::string& subKey) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(parent, unused); rc != kRegSuccess) return rc;
  HKEY from = Pick(parent, FBatch->Root);
  return static_cast<int>(::RegDeleteKeyA(from, subKey.c_str()));
}

int TRegistryStore::SetValue(THKey key, const std::string& name, std::uint32_t type, const std::string& data) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(key, unused); rc != kRegSuccess) return rc;
  HKEY handle = Pick(key, FBatch->Root);
  return static_cast<int>(::RegSetValueExA(handle, ValueName(name), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                           static_cast<DWORD>(data.size())));
}

int TRegistryStore::QueryValue(THKey key, const std::string& name, std::uint32_t& type, std::string& data) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(key, unused); rc != kRegSuccess) return rc;
  HKEY handle = Pick(key, FBatch->Root);
  std::string buffer(256, '\0');
  for (;;) {
    DWORD kind = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size());
    const LONG rc =
        ::RegQueryValueExA(handle, ValueName(name), nullptr, &kind, reinterpret_cast<BYTE*>(buffer.data()), &size);
    // The value may grow between the two calls; then ask again.
    if (rc == ERROR_MORE_DATA) {
      buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    buffer.resize(size);
    type = kind;
    data = std::move(buffer);
    return kRegSuccess;
  }
}

int TRegistryStore::EnumValue(THKey key, std::uint32_t index, std::string& name, std::uint32_t& type,
                              std::string& data) {
  if (int rc = Begin(); rc != kRegSuccess) return rc;
  std::vector<std::string> unused;
  if (int rc = Resolve(key, unused); rc != kRegSuccess) return rc;
  HKEY handle = Pick(key, FBatch->Root);
  // A value name has at most 16383 characters.
  std::vector<char> nameBuffer(16384);
  std::string buffer(256, '\0');
  for (;;) {
    DWORD nameLength = static_cast<DWORD>(nameBuffer.size());
    DWORD kind = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size());
    const LONG rc = ::RegEnumValueA(handle, index, nameBuffer.data(), &nameLength, nullptr, &kind,
                                    reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    buffer.resize(size);
    name.assign(nameBuffer.data(), nameLength);
    type = kind;
    data = std::move(buffer);
    return kRegSuccess;
  }
}

int TRegistryStore::CloseKey(THKey key) {
  auto it = FHandles.find(key);
  if (it == FHandles.end()) return key == kHKeyLocalMachine ? kRegSuccess : kRegInvalidHandle;
  FHandles.erase(it);
  return static_cast<int>(::RegCloseKey(AsHKey(key)));
}

int TRegistryStore::Commit() { return kRegSuccess; }

int TRegistryStore::Flush() { return kRegSuccess; }

bool TRegistryStore::Trusted(std::string& problem) const {
  problem.clear();
  return true;
}

bool TRegistryStore::HasChanges() const noexcept { return false; }

bool TRegistryStore::Writable() const {
  HKEY root = HKEY_LOCAL_MACHINE;
  if (FBatch) {
    root = FBatch->Root;
  } else if (!FPath.empty()) {
    // Not made yet: whether it could be made is whether its parent takes new keys.
    return true;
  }
  HKEY key = nullptr;
  if (::RegOpenKeyExA(root, nullptr, 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

}  // namespace platform
