// The registry backend on the system's own registry, under a test key of HKEY_LOCAL_MACHINE
// that stands for the hive and is removed afterwards.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <set>
#include <string>

namespace {

using platform::kHKeyLocalMachine;
using platform::TRegAccess;
using platform::TRegistryStore;

class RegistryOnWindows : public ::testing::Test {
protected:
  RegistryOnWindows() {
    static int counter = 0;
    FRoot = "Software\\KarbexTest\\" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
  }
  ~RegistryOnWindows() override {
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, FRoot.c_str());
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\KarbexTest");  // only when no other test's key is left
  }
  // True when the key exists below the test root, looked at past the store.
  bool ExistsBelowRoot(const std::string& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, (FRoot + "\\" + path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    ::RegCloseKey(key);
    return true;
  }
  std::string FRoot;
};

TEST_F(RegistryOnWindows, CreateSetQueryEnumerateAndDelete) {
  TRegistryStore store(FRoot);
  platform::THKey key = 0;
  // Missing parents are made with the key.
  ASSERT_EQ(
      store.CreateKey(kHKeyLocalMachine, "Software\\Borland\\Interbase\\CurrentVersion", TRegAccess::AllAccess, key),
      platform::kErrNone);
  EXPECT_TRUE(ExistsBelowRoot("Software\\Borland\\Interbase\\CurrentVersion"));
  EXPECT_FALSE(ExistsBelowRoot("Software\\Nothing"));

  struct TValue {
    std::string Name;
    std::uint32_t Type;
    std::string Data;
  };
  const TValue values[] = {
      {"RootDirectory", platform::kRegSz, std::string("C:\\Program Files\\IB\\\0", 21)},
      {"", platform::kRegSz, std::string("default\0", 8)},
      {"Count", platform::kRegDword, std::string("\x0a\x01\0\0", 4)},
      {"Path", platform::kRegExpandSz, std::string("%WINDIR%\\x\0", 11)},
      {"Blob", platform::kRegBinary, std::string("\x01\xff\0\x80", 4)},
      {"Empty", platform::kRegSz, std::string()},
  };
  for (const auto& v : values) ASSERT_EQ(store.SetValue(key, v.Name, v.Type, v.Data), platform::kErrNone) << v.Name;
  std::map<std::string, std::pair<std::uint32_t, std::string>> enumerated;
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    std::string data;
    std::uint32_t type = 0;
    const int rc = store.EnumValue(key, i, name, type, data);
    if (rc == platform::kRegNoMoreItems) break;
    ASSERT_EQ(rc, platform::kErrNone);
    enumerated[name] = {type, data};
  }
  ASSERT_EQ(enumerated.size(), std::size(values));
  for (const auto& v : values) {
    std::uint32_t type = 0;
    std::string data;
    // Value names compare without regard to case.
    std::string upper = v.Name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(store.QueryValue(key, upper, type, data), platform::kErrNone) << v.Name;
    EXPECT_EQ(type, v.Type) << v.Name;
    EXPECT_EQ(data, v.Data) << v.Name;
    EXPECT_EQ(enumerated[v.Name], std::make_pair(v.Type, v.Data)) << v.Name;
  }
  std::uint32_t type = 0;
  std::string data;
  EXPECT_EQ(store.QueryValue(key, "Missing", type, data), platform::kRegFileNotFound);

  // Subkeys: counted, the longest name measured, enumerated by index.
  platform::THKey sub = 0;
  for (const char* name : {"a", "Longest_Name", "mid"}) {
    ASSERT_EQ(store.CreateKey(key, std::string(name) + "\\leaf", TRegAccess::AllAccess, sub), platform::kErrNone);
    ASSERT_EQ(store.CloseKey(sub), platform::kErrNone);
  }
  std::uint32_t count = 0;
  std::uint32_t longest = 0;
  ASSERT_EQ(store.QueryInfoKey(key, count, longest), platform::kErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(longest, 12u);
  std::set<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name;
    ASSERT_EQ(store.EnumKey(key, i, name), platform::kErrNone);
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "Longest_Name", "mid"}));
  std::string name;
  EXPECT_EQ(store.EnumKey(key, count, name), platform::kRegNoMoreItems);

  // A key with subkeys is not deleted; its leaves are, and then it.
  EXPECT_NE(store.DeleteKey(key, "mid"), platform::kErrNone);
  EXPECT_TRUE(ExistsBelowRoot("Software\\Borland\\Interbase\\CurrentVersion\\mid"));
  EXPECT_EQ(store.DeleteKey(key, "mid\\leaf"), platform::kErrNone);
  EXPECT_EQ(store.DeleteKey(key, "MID"), platform::kErrNone);
  EXPECT_FALSE(ExistsBelowRoot("Software\\Borland\\Interbase\\CurrentVersion\\mid"));
  EXPECT_EQ(store.OpenKey(key, "mid", TRegAccess::Read, sub), platform::kRegFileNotFound);
  EXPECT_EQ(store.DeleteKey(key, "mid"), platform::kRegFileNotFound);
}

TEST_F(RegistryOnWindows, HandlesAreCheckedAndEveryChangeIsSeenAtOnce) {
  TRegistryStore writer(FRoot);
  TRegistryStore reader(FRoot);
  platform::THKey key = 0;
  ASSERT_EQ(writer.CreateKey(kHKeyLocalMachine, "K", TRegAccess::AllAccess, key), platform::kErrNone);
  ASSERT_EQ(writer.SetValue(key, "V", platform::kRegSz, std::string("1\0", 2)), platform::kErrNone);
  // No batch to commit: the other store sees the value before any Commit.
  EXPECT_FALSE(writer.HasChanges());
  platform::THKey seen = 0;
  ASSERT_EQ(reader.OpenKey(kHKeyLocalMachine, "K", TRegAccess::Read, seen), platform::kErrNone);
  std::uint32_t type = 0;
  std::string data;
  ASSERT_EQ(reader.QueryValue(seen, "V", type, data), platform::kErrNone);
  EXPECT_EQ(data, std::string("1\0", 2));
  // A key opened for reading refuses a change.
  EXPECT_EQ(reader.SetValue(seen, "V", platform::kRegSz, std::string("2\0", 2)), platform::kRegAccessDenied);
  EXPECT_EQ(writer.Commit(), platform::kErrNone);

  // Handles of another store, and closed ones, are refused.
  EXPECT_EQ(writer.QueryValue(seen, "V", type, data), platform::kRegInvalidHandle);
  ASSERT_EQ(writer.CloseKey(key), platform::kErrNone);
  EXPECT_EQ(writer.SetValue(key, "V", platform::kRegSz, std::string("3\0", 2)), platform::kRegInvalidHandle);
  EXPECT_EQ(writer.CloseKey(key), platform::kRegInvalidHandle);
  EXPECT_EQ(writer.EnumKey(0x1234, 0, data), platform::kRegInvalidHandle);
}

TEST_F(RegistryOnWindows, TheDefaultStoreIsTheRealHive) {
  EXPECT_EQ(platform::DefaultRegistryPath(), "");
  TRegistryStore store(platform::DefaultRegistryPath());
  platform::THKey key = 0;
  // Every Windows installation has this key.
  ASSERT_EQ(store.OpenKey(kHKeyLocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion", TRegAccess::Read, key),
            platform::kErrNone);
  std::uint32_t type = 0;
  std::string data;
  EXPECT_EQ(store.QueryValue(key, "CurrentVersion", type, data), platform::kErrNone);
  EXPECT_EQ(type, platform::kRegSz);
  // The test root of the fixture is not made by a store that does not use it.
  HKEY root = nullptr;
  EXPECT_NE(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, FRoot.c_str(), 0, KEY_READ, &root), ERROR_SUCCESS);
}

}  // namespace
