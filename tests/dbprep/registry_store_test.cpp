// The registry store under hostile files, failing reads, other processes and random
// trees: it never crashes, blocks, loses keys or writes what it cannot read back.
#include "platform/registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dbprep_test;
using platform::TRegAccess;
using platform::TRegistryStore;

namespace {

// Predefined handle for the local machine hive, passed wherever a call wants an open parent key.
// It was not obtained from OpenKey, so the random-tree test takes care not to close it.
constexpr auto kLocal = platform::kHKeyLocalMachine;
// The exact start of what the store writes, blank line included. Fixtures built on it in the
// written layout can be compared byte for byte with the file after a commit.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Joins the given number of one-letter names with backslashes, with none at either end: Chain(3)
// gives k\k\k and Chain(0) an empty path.
std::string Chain(std::size_t levels) {
  std::string path;
  for (std::size_t i = 0; i < levels; ++i) path += (i ? "\\k" : "k");
  return path;
}

// Number of direct subkeys of a key below the local machine hive. It returns -1 when the key
// cannot be opened or queried, so a missing key (-1) is told apart from a key without subkeys (0).
int SubkeyCount(TRegistryStore& store, const std::string& key) {
  platform::THKey handle = 0;
  if (store.OpenKey(kLocal, key, TRegAccess::Read, handle) != 0) return -1;
  std::uint32_t count = 0;
  std::uint32_t longest = 0;
  int err = store.QueryInfoKey(handle, count, longest);
  store.CloseKey(handle);
  return err == 0 ? static_cast<int>(count) : -1;
}

// The limit is checked on both ways into the tree: loading a file that holds a deep chain, and
// creating one through the API. A refused load must also leave the file untouched.
TEST(RegistryStoreDepth, RefusesAbsurdNestingInsteadOfCrashing) {
  struct Case {
    const char* what;
    std::size_t levels;  // below the hive
    bool loads;
  } cases[] = {
      {"the deepest the original platform allows", platform::kRegMaxDepth, true},
      {"one level deeper", platform::kRegMaxDepth + 1, false},
      {"50,000 levels in a 100 KB file", 50000, false},
  };
  for (const auto& c : cases) {
    TTempDir dir("depth");
    const auto file = dir.Path() / "r.reg";
    const std::string before = kHeader + "[HKEY_LOCAL_MACHINE\\" + Chain(c.levels) + "]\n\"v\"=\"deep\"\n\n" +
                               "[HKEY_LOCAL_MACHINE\\Other]\n\"w\"=\"1\"\n\n";
    WriteBytes(file, before);
    TRegistryStore store(file.string());
    platform::THKey key = 0;
    // The first call on a fresh store brings the load with it, so its result also tells how the
    // load went: 0 for a file that was read, kRegCorrupt for one nested too deep.
    const int created = store.CreateKey(kLocal, "New", TRegAccess::AllAccess, key);
    if (c.loads) {
      ASSERT_EQ(created, 0) << c.what;
      ASSERT_EQ(store.Commit(), 0) << c.what;
      // Written back whole, and read again down to the deepest key.
      EXPECT_EQ(ReadBytes(file), before + "[HKEY_LOCAL_MACHINE\\New]\n\n") << c.what;
      ASSERT_EQ(store.OpenKey(kLocal, Chain(c.levels), TRegAccess::Read, key), 0) << c.what;
      std::uint32_t type = 0;
      std::string data;
      EXPECT_EQ(store.QueryValue(key, "v", type, data), 0) << c.what;
      // A quoted string in the file comes back with its terminating NUL, hence five bytes for a
      // four-letter word. The explicit length is needed because a plain literal would end at the
      // NUL.
      EXPECT_EQ(data, std::string("deep\0", 5)) << c.what;
    } else {
      EXPECT_EQ(created, platform::kRegCorrupt) << c.what;
      EXPECT_NE(store.Problem().find("nested deeper than 512 levels (line 3)"), std::string::npos)
          << c.what << ": " << store.Problem();
      // After a refused load the batch has no changes, so Commit succeeds with nothing to write.
      // The comparison below shows that it did not replace the unreadable file with an empty tree.
      EXPECT_EQ(store.Commit(), 0) << c.what;
      EXPECT_EQ(ReadBytes(file), before) << c.what;
    }
  }
  // Nor can a create build such a chain.
  TTempDir dir("depth");
  TRegistryStore store((dir.Path() / "r.reg").string());
  platform::THKey key = 0;
  EXPECT_EQ(store.CreateKey(kLocal, Chain(platform::kRegMaxDepth + 1), TRegAccess::AllAccess, key),
            platform::kRegInvalidParameter);
  // This key is one level short of the limit of 512. Adding k\k would reach 511 + 2 = 513, so the
  // call is refused, although its first part alone would have fitted.
  ASSERT_EQ(store.CreateKey(kLocal, Chain(platform::kRegMaxDepth - 1), TRegAccess::AllAccess, key), 0);
  EXPECT_EQ(store.CreateKey(key, "k\\k", TRegAccess::AllAccess, key), platform::kRegInvalidParameter);
  // A count of 0 shows that the refused path was not half built: its first k, which was within the
  // limit, was not created either.
  EXPECT_EQ(SubkeyCount(store, Chain(platform::kRegMaxDepth - 1)), 0);
}

// Anything but a regular file (or none) is refused at once: a FIFO would block an
// ordinary open for ever.
TEST(RegistryStoreFile, RefusesWhatIsNotARegularFile) {
  struct Case {
    const char* what;
    bool fifo;    // else a folder
    bool atLock;  // else at the store's own path
    const char* problem;
  } cases[] = {
      {"FIFO as the store", true, false, "not a regular file"},
      {"folder as the store", false, false, "not a regular file"},
      {"FIFO as the lock file", true, true, "not a regular file"},
      {"folder as the lock file", false, true, "Is a directory"},
  };
  for (const auto& c : cases) {
    TTempDir dir("special");
    const auto file = dir.Path() / "r.reg";
    // The special file takes either the store's own path or that of the lock file, which is the
    // store's path with .lock added.
    const auto special = c.atLock ? dir.Path() / "r.reg.lock" : file;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(special.c_str(), 0644), 0);
    } else {
      fs::create_directories(special);
    }
    // With a readable store holding K in place, the failures below can come only from the lock
    // file. They also show that opening a key for reading needs the lock.
    if (c.atLock) WriteBytes(file, kHeader + "[HKEY_LOCAL_MACHINE\\K]\n\n");
    TRegistryStore store(file.string());
    platform::THKey key = 0;
    EXPECT_EQ(store.OpenKey(kLocal, "K", TRegAccess::Read, key), platform::kRegIoFailed) << c.what;
    EXPECT_NE(store.Problem().find(c.problem), std::string::npos) << c.what << ": " << store.Problem();
    EXPECT_EQ(store.CreateKey(kLocal, "New", TRegAccess::AllAccess, key), platform::kRegIoFailed) << c.what;
    EXPECT_EQ(store.Commit(), 0) << c.what;
    // Commit must not have replaced the FIFO or folder with a regular file, so the kind is checked
    // again after it.
    EXPECT_EQ(c.fifo ? fs::is_fifo(special) : fs::is_directory(special), true) << c.what;
  }
}

// Fails the Nth read call of the store's loader with EIO.
int gReadCalls = 0;
// Counts from 1, like gReadCalls, which is raised before the comparison. The initial 0 therefore
// matches no call.
int gFailAt = 0;
// Stands in for read(2) and keeps its contract: -1 with errno set on failure, otherwise the byte
// count. The counters are globals because a plain function has no state of its own to carry them.
long FailingRead(int fd, void* buffer, std::size_t count) {
  if (++gReadCalls == gFailAt) {
    errno = EIO;
    return -1;
  }
  return static_cast<long>(::read(fd, buffer, count));
}

// A read that fails part of the way must not pass for the end of the file. Otherwise the next
// commit would write back a cut-off tree and drop the remaining keys.
TEST(RegistryStoreFile, AReadErrorIsNoEndOfFile) {
  TTempDir dir("eio");
  const auto file = dir.Path() / "r.reg";
  std::string text = kHeader;
  // Each round adds 82 characters plus the digits of i, about 257,000 in all. That is above the
  // 196,608 asserted below, so a failure at the second or third read falls inside the text.
  for (int i = 0; i < 3000; ++i) {
    text += "[HKEY_LOCAL_MACHINE\\Many\\Key" + std::to_string(i) + "]\n\"Value\"=\"" + std::string(40, 'x') + "\"\n\n";
  }
  WriteBytes(file, text);
  ASSERT_GT(text.size(), 3u * 65536);  // several reads
  // Failing at 1 leaves the loader with nothing, while 2 and 3 leave it with a valid-looking
  // beginning, which is the case that could be mistaken for a shorter file.
  for (int failAt : {1, 2, 3}) {
    gReadCalls = 0;
    gFailAt = failAt;
    // The replaced call stays in force until it is reset below. The checks in between are EXPECTs,
    // which do not leave the test; an ASSERT could return early and leave the failing reader
    // installed for later tests.
    platform::SetRegistryReadCall(&FailingRead);
    {
      TRegistryStore store(file.string());
      platform::THKey key = 0;
      EXPECT_EQ(store.CreateKey(kLocal, "New", TRegAccess::AllAccess, key), platform::kRegIoFailed) << failAt;
      EXPECT_NE(store.Problem().find("read error"), std::string::npos) << store.Problem();
      // Just one read call fails, and the counter is already past it, so a fresh load here would
      // succeed. The error expected instead means that the batch remembers its failed load.
      EXPECT_EQ(store.DeleteKey(kLocal, "Many\\Key0"), platform::kRegIoFailed) << failAt;
      EXPECT_EQ(store.Commit(), 0);
    }
    platform::SetRegistryReadCall(nullptr);
    EXPECT_EQ(ReadBytes(file), text) << failAt;
  }
  TRegistryStore store(file.string());
  // With the normal read call back, a new store finds all the keys, so the failures above did no
  // lasting harm.
  EXPECT_EQ(SubkeyCount(store, "Many"), 3000);
}

// Every batch holds the store against the other processes from its load to its write.
TEST(RegistryStoreLock, TwoProcessesChangingTheStoreLoseNothing) {
  TTempDir dir("race");
  const std::string file = (dir.Path() / "r.reg").string();
  constexpr int kPerProcess = 100;
  // A starting gun: nothing is ever written to it. Each child closes its own copy of the write end
  // and blocks in read, which returns 0 once the parent has closed the last copy. A child that
  // kept its copy would wait for ever.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    // The child reports through its exit code, since a failed gtest check in it would not reach
    // the parent: 3 when the pipe misbehaves, 1 when a store call fails. It leaves with _exit, so
    // it does not run the parent's exit handlers.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // both start when the pipe closes
      for (int i = 0; i < kPerProcess; ++i) {
        // A new store in each round makes each key a complete cycle of load, change and commit.
        // The two processes thus have 200 chances to overwrite each other's work.
        TRegistryStore store(file);
        platform::THKey key = 0;
        // The process number is part of the name, as in P0-7 and P1-7, so no two rounds create the
        // same key. An update lost to the other process shows up as a missing key.
        if (store.CreateKey(kLocal, "Race\\P" + std::to_string(p) + "-" + std::to_string(i), TRegAccess::AllAccess,
                            key) != 0 ||
            store.SetValue(key, "i", platform::kRegSz, std::to_string(i) + '\0') != 0 || store.Commit() != 0)
          ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal fails here too, because WIFEXITED is false for it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TRegistryStore store(file);
  EXPECT_EQ(SubkeyCount(store, "Race"), 2 * kPerProcess);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerProcess; ++i) {
      platform::THKey key = 0;
      EXPECT_EQ(store.OpenKey(kLocal, "Race\\P" + std::to_string(p) + "-" + std::to_string(i), TRegAccess::Read, key),
                0);
    }
  }
}

// A process killed in the middle of a batch leaves the store as it was, and its lock
// goes with it.
TEST(RegistryStoreLock, AKilledBatchChangesNothingAndHoldsNothing) {
  TTempDir dir("kill");
  const auto file = dir.Path() / "r.reg";
  std::string before = kHeader;
  for (int i = 0; i < 5; ++i) {
    before += "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\Sub" + std::to_string(i) +
              "]\n\"x\"=\"" + std::to_string(i) + "\"\n\n";
  }
  WriteBytes(file, before);
  // The child uses this pipe to say that its deletions are done, so the parent does not look at
  // the file or kill the child too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    TRegistryStore store(file.string());
    // Deletes Sub4, Sub3 and Sub2 in memory and never commits. The file must therefore still show
    // all five subkeys, both while the child lives and after it is killed.
    for (int i = 4; i >= 2; --i) {
      if (store.DeleteKey(kLocal, "Software\\Borland\\Interbase\\CurrentVersion\\Sub" + std::to_string(i)) != 0)
        ::_exit(1);
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // Keeps the process, and with it the open batch, alive until the parent's SIGKILL. The loop is
    // there because pause returns after a handled signal.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // If the child fails before it writes, its end of the pipe closes and read returns 0, as the
  // parent has closed its own copy. The test then fails here instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The child holds the lock now, with half of the subkeys deleted in its batch.
  EXPECT_EQ(ReadBytes(file), before);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been waited for, so the kernel has closed its files and dropped its lock. The
  // calls below would not get through if a dead process could still hold the store.
  TRegistryStore store(file.string());
  EXPECT_EQ(SubkeyCount(store, "Software\\Borland\\Interbase\\CurrentVersion"), 5);
  platform::THKey key = 0;
  ASSERT_EQ(store.CreateKey(kLocal, "After", TRegAccess::AllAccess, key), 0);
  ASSERT_EQ(store.Commit(), 0);
  EXPECT_EQ(ReadBytes(file), before + "[HKEY_LOCAL_MACHINE\\After]\n\n");
}

// Runs three batches' worth of changes against one file: one dropped without a commit, one
// committed, and one whose commit cannot write. After each, the bytes on disk are compared with
// what they should be.
TEST(RegistryStoreBatch, ChangesReachTheFileWholeAtCommitOnly) {
  TTempDir dir("batch");
  const auto file = dir.Path() / "r.reg";
  const std::string before = kHeader + "[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n\n";
  WriteBytes(file, before);
  {
    TRegistryStore store(file.string());
    platform::THKey key = 0;
    ASSERT_EQ(store.OpenKey(kLocal, "K", TRegAccess::AllAccess, key), 0);
    ASSERT_EQ(store.SetValue(key, "a", platform::kRegSz, std::string("2\0", 2)), 0);
    // The value set just before goes with the key. Both changes exist in this batch alone, and K
    // is found again by the second store, which creates Sub beneath it.
    ASSERT_EQ(store.DeleteKey(kLocal, "K"), 0);
    EXPECT_TRUE(store.HasChanges());
    // The batch sees its own changes; the file does not yet.
    EXPECT_EQ(store.OpenKey(kLocal, "K", TRegAccess::Read, key), platform::kRegFileNotFound);
    EXPECT_EQ(ReadBytes(file), before);
    // Dropped without a commit: nothing happened.
  }
  EXPECT_EQ(ReadBytes(file), before);
  TRegistryStore store(file.string());
  platform::THKey key = 0;
  ASSERT_EQ(store.CreateKey(kLocal, "K\\Sub", TRegAccess::AllAccess, key), 0);
  // A DWORD is passed as its four raw bytes, lowest first: 01 00 00 00 is written to the file as
  // dword:00000001.
  ASSERT_EQ(store.SetValue(key, "b", platform::kRegDword, std::string("\1\0\0\0", 4)), 0);
  EXPECT_EQ(ReadBytes(file), before);
  ASSERT_EQ(store.Commit(), 0);
  EXPECT_FALSE(store.HasChanges());
  EXPECT_EQ(ReadBytes(file), before + "[HKEY_LOCAL_MACHINE\\K\\Sub]\n\"b\"=dword:00000001\n\n");
  // A commit that cannot write says so and leaves the file alone: here the store's
  // folder is moved aside and a plain file put in its place.
  ASSERT_EQ(store.SetValue(key, "c", platform::kRegSz, std::string("3\0", 2)), 0);
  // Taken after c was set but before it could be written, so it holds b and not c. This is the
  // content the failed commit has to leave behind.
  const std::string committed = ReadBytes(file);
  const auto aside = dir.Path().string() + "-aside";
  // Once the folder is moved, its old path is taken by a plain file. No temporary file can be
  // created beneath that, so the commit fails even for root, whom folder permissions would not
  // stop.
  fs::rename(dir.Path(), aside);
  WriteBytes(dir.Path(), "in the way");
  EXPECT_EQ(store.Commit(), platform::kRegIoFailed);
  EXPECT_NE(store.Problem().find("cannot make a temporary file"), std::string::npos) << store.Problem();
  // The plain file has to go first, since a folder cannot be renamed onto something that is not a
  // folder. After the rename the store's path is valid again and the file can be compared.
  fs::remove(dir.Path());
  fs::rename(aside, dir.Path());
  EXPECT_EQ(ReadBytes(file), committed);
}

TEST(RegistryStoreNames, RefusesNamesTheFileCannotHold) {
  TTempDir dir("names");
  TRegistryStore store((dir.Path() / "r.reg").string());
  platform::THKey key = 0;
  // A section name occupies one line of the file, so a line break in it could not be read back.
  // The last name is valid up to its second part, which is where the refusal has to come from.
  for (const char* name : {"a\nb", "a\rb", "Good\\bad\n"}) {
    EXPECT_EQ(store.CreateKey(kLocal, name, TRegAccess::AllAccess, key), platform::kRegInvalidParameter) << name;
  }
  // Not even the valid first part of the refused path was created, so the names are checked before
  // the tree is changed. -1 means that there is no such key.
  EXPECT_EQ(SubkeyCount(store, "Good"), -1);
  ASSERT_EQ(store.CreateKey(kLocal, "Good", TRegAccess::AllAccess, key), 0);
  for (const char* name : {"line\nbreak", "\r"}) {
    EXPECT_EQ(store.SetValue(key, name, platform::kRegSz, std::string("x\0", 2)), platform::kRegInvalidParameter)
        << name;
  }
  std::string name;
  std::uint32_t type = 0;
  std::string data;
  // Index 0 is already past the end: neither refused value was stored under a shortened or altered
  // name.
  EXPECT_EQ(store.EnumValue(key, 0, name, type, data), platform::kRegNoMoreItems);
}

// Files the store once read wrongly: what it writes from them must read back the same.
TEST(RegistryStoreFormat, HostileFilesComeBackAsTheSameTree) {
  // Each case gives an input text and the exact text the store must make of it. The inputs have no
  // header line, while the expected texts do.
  struct Case {
    const char* what;
    std::string text;
    std::string written;
  } cases[] = {
      {"a section with a leading backslash names no hive (once written as a deletion)",
       "[\\-x]\n\"v\"=\"1\"\n[HKEY_LOCAL_MACHINE\\-y]\n\"w\"=\"2\"\n",
       kHeader + "[HKEY_LOCAL_MACHINE\\-y]\n\"w\"=\"2\"\n\n"},
      {"a hex line ending in a backslash does not swallow the next section",
       "[HKEY_LOCAL_MACHINE\\A]\n\"h\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\B]\n\"v\"=\"2\"\n",
       kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"h\"=hex:01\n\n[HKEY_LOCAL_MACHINE\\B]\n\"v\"=\"2\"\n\n"},
      {"continued hex lines are still joined",
       "[HKEY_LOCAL_MACHINE\\A]\n\"h\"=hex(2):41,00,\\\n  42,00,\\\n  00,00\n\"n\"=\"x\"\n",
       kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"h\"=hex(2):41,00,42,00,00,00\n\"n\"=\"x\"\n\n"},
      {"another hive without values or subkeys keeps its section", "[Other]\n[HKEY_LOCAL_MACHINE]\n",
       kHeader + "[Other]\n\n"},
      {"a string ending in a backslash", "[HKEY_LOCAL_MACHINE\\A]\n\"s\"=\"C:\\\\\"\n\"t\"=\"x\"\n",
       kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"s\"=\"C:\\\\\"\n\"t\"=\"x\"\n\n"},
  };
  for (const auto& c : cases) {
    std::string written;
    std::string again;
    std::string problem;
    // Two passes check two things: the first that the input is understood as intended, the second
    // that the written form is stable. Without the second, a text that changes its meaning when
    // read again would go unnoticed.
    ASSERT_TRUE(platform::NormalizeRegistryText(c.text, written, problem)) << c.what << ": " << problem;
    EXPECT_EQ(written, c.written) << c.what;
    ASSERT_TRUE(platform::NormalizeRegistryText(written, again, problem)) << c.what;
    EXPECT_EQ(again, written) << c.what;
  }
}

// ---- the round-trip property over random trees with hostile names and values ----

struct TModelValue {
  // Keeps the spelling of the first set. A later set under a name that differs only in case
  // replaces Type and Data and leaves the name alone, and the store is expected to do the same.
  std::string Name;
  std::uint32_t Type;
  std::string Data;
};
// What a key should hold, kept in plain vectors beside the store. Their order matters:
// ExpectSameTree compares by index, so values and subkeys must be enumerated in the order in which
// they were first added.
struct TModelKey {
  std::string Name;
  std::vector<TModelValue> Values;
  std::vector<TModelKey> Subkeys;
};

// Lowers A to Z and nothing else, so two names with different bytes above 127 stay different.
// Unlike tolower, it does not depend on the locale and is well defined for negative char values.
std::string Folded(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Finds a direct subkey without regard to case, or returns null. The pointer leads into the
// Subkeys vector and becomes invalid once that vector grows or loses an element.
TModelKey* ModelChild(TModelKey& key, const std::string& name) {
  for (auto& sub : key.Subkeys) {
    if (Folded(sub.Name) == Folded(name)) return &sub;
  }
  return nullptr;
}

// The tree as the store shows it through enumeration, against the model.
void ExpectSameTree(TRegistryStore& store, platform::THKey key, const TModelKey& model, const std::string& where) {
  // Runs one index past the model's last value, so a surplus value in the store is caught as well
  // as a missing one. A failed ASSERT leaves just this call, and the caller goes on with the next
  // key.
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    std::uint32_t type = 0;
    std::string data;
    int err = store.EnumValue(key, i, name, type, data);
    if (i >= model.Values.size()) {
      EXPECT_EQ(err, platform::kRegNoMoreItems) << where;
      break;
    }
    ASSERT_EQ(err, 0) << where;
    EXPECT_EQ(name, model.Values[i].Name) << where;
    EXPECT_EQ(type, model.Values[i].Type) << where << " value " << name;
    EXPECT_EQ(data, model.Values[i].Data) << where << " value " << name;
  }
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    int err = store.EnumKey(key, i, name);
    if (i >= model.Subkeys.size()) {
      EXPECT_EQ(err, platform::kRegNoMoreItems) << where;
      break;
    }
    ASSERT_EQ(err, 0) << where;
    // An ASSERT, unlike the value checks above, because comparing the contents of two different
    // keys would only produce follow-up failures.
    ASSERT_EQ(name, model.Subkeys[i].Name) << where;
    platform::THKey sub = 0;
    ASSERT_EQ(store.OpenKey(key, name, TRegAccess::Read, sub), 0) << where;
    ExpectSameTree(store, sub, model.Subkeys[i], where + "\\" + name);
    store.CloseKey(sub);
  }
}

// Applies the same random operations to a store and to a simple model, with commits and reloads in
// between, then compares the two and checks that the final file is in its normal form.
TEST(RegistryStoreFormat, EveryRandomTreeReadsBackTheSame) {
  // Bytes that mean something to the file format, or to its reader.
  const std::string hostile =
      std::string("-[]\"\\@=;# \t,:()hexHEXdword\x1A\x7F\xFF\xEF\xBB\xBF\x01", 31) + std::string(1, '\0') + "aA0";
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // Fixed seeds make a failure repeatable. The sequence of mt19937 is set by the standard, and
    // pick takes a plain remainder because the library's distributions may differ between
    // implementations.
    std::mt19937 random(seed);
    // Gives 0 to n - 1, so n must not be 0. That holds for paths too: the hive's empty path is
    // never removed from it.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto text = [&](std::size_t maxLength, bool keyName) {
      std::string s;
      // Key names get at least one character, value names and data may be empty: text(8, true) is
      // 1 to 8 long, text(10, false) 0 to 9.
      const std::size_t length = (keyName ? 1 : 0) + pick(maxLength);
      for (std::size_t i = 0; i < length; ++i) {
        char c = pick(3) == 0 ? static_cast<char>(pick(256)) : hostile[pick(hostile.size())];
        // Line breaks are replaced because the store refuses them in names, and a backslash in a
        // key name would split it into two levels. The model would then expect one key where the
        // store made two.
        if (c == '\n' || c == '\r' || (keyName && c == '\\')) c = '-';
        s += c;
      }
      return s;
    };
    TTempDir dir("roundtrip");
    const std::string file = (dir.Path() / "r.reg").string();
    TModelKey model{"HKEY_LOCAL_MACHINE", {}, {}};
    auto store = std::make_unique<TRegistryStore>(file);
    std::vector<std::vector<std::string>> paths{{}};  // keys the model holds
    for (int step = 0; step < 300; ++step) {
      // A copy, not a reference, since the step may add to or erase from paths while this one is
      // still in use.
      const std::vector<std::string> at = paths[pick(paths.size())];
      TModelKey* node = &model;
      std::string atPath;
      for (const auto& part : at) {
        node = ModelChild(*node, part);
        atPath += (atPath.empty() ? "" : "\\") + part;
      }
      ASSERT_NE(node, nullptr);
      platform::THKey key = kLocal;
      if (!at.empty()) {
        ASSERT_EQ(store->OpenKey(kLocal, atPath, TRegAccess::AllAccess, key), 0) << atPath;
      }
      // 0 to 3 creates a key, 4 to 8 sets a value, and 9 deletes the key if it has no subkeys. At
      // the hive itself, 4 to 9 do nothing.
      const std::size_t op = pick(10);
      if (op < 4) {
        const std::string name = text(8, true);
        platform::THKey sub = 0;
        ASSERT_EQ(store->CreateKey(key, name, TRegAccess::AllAccess, sub), 0) << seed << ":" << step;
        store->CloseKey(sub);
        // Creating a key that exists under another case succeeds and opens the existing one. The
        // model and the list of paths then stay as they are; a second entry would expect a key
        // that the store does not have.
        if (!ModelChild(*node, name)) {
          node->Subkeys.push_back({name, {}, {}});
          auto path = at;
          path.push_back(name);
          paths.push_back(path);
        }
      } else if (op < 9 && !at.empty()) {
        // kRegSz is listed twice, which gives strings two chances in nine. The types without a
        // named constant must survive the round trip like the others.
        static const std::uint32_t kTypes[] = {
            platform::kRegSz,     platform::kRegSz,    platform::kRegExpandSz, platform::kRegMultiSz,
            platform::kRegBinary, platform::kRegDword, platform::kRegNone,     0x10,
            0xFFFFFFFFu};
        const std::string name = text(10, false);
        const std::uint32_t type = kTypes[pick(std::size(kTypes))];
        std::string data = text(24, false);
        // Half of the strings get a terminating NUL and the others usually do not. Since a quoted
        // string reads back with one, data without it must be written in a way that keeps the
        // difference.
        if (type == platform::kRegSz && pick(2)) data += '\0';
        // The text has at least one character, so this is always one random byte and three fixed
        // ones, a full DWORD. A first byte of 41 gives the value 80ff0041. Otherwise the length is
        // mostly wrong for a DWORD, and the data must still come back unchanged.
        if (type == platform::kRegDword && pick(2)) data = text(4, true).substr(0, 1) + std::string("\0\xff\x80", 3);
        ASSERT_EQ(store->SetValue(key, name, type, data), 0) << seed << ":" << step;
        bool found = false;
        for (auto& value : node->Values) {
          if (Folded(value.Name) == Folded(name)) {
            value.Type = type;
            value.Data = data;
            found = true;
          }
        }
        if (!found) node->Values.push_back({name, type, data});
      } else if (!at.empty() && node->Subkeys.empty()) {
        ASSERT_EQ(store->DeleteKey(kLocal, atPath), 0) << atPath;
        TModelKey* parent = &model;
        // Stops one part before the end. For a path of one part the loop does not run, and the
        // parent is the hive.
        for (std::size_t i = 0; i + 1 < at.size(); ++i) parent = ModelChild(*parent, at[i]);
        for (auto it = parent->Subkeys.begin(); it != parent->Subkeys.end(); ++it) {
          if (Folded(it->Name) == Folded(at.back())) {
            parent->Subkeys.erase(it);
            break;
          }
        }
        // Drops each path that starts with the deleted one, compared without regard to case. A
        // path left behind would send a later step to a key that neither the store nor the model
        // has any more.
        paths.erase(std::remove_if(paths.begin(), paths.end(),
                                   [&](const std::vector<std::string>& p) {
                                     if (p.size() < at.size()) return false;
                                     for (std::size_t i = 0; i < at.size(); ++i) {
                                       if (Folded(p[i]) != Folded(at[i])) return false;
                                     }
                                     return true;
                                   }),
                    paths.end());
      }
      if (key != kLocal) store->CloseKey(key);
      // Now and then a commit, and the next steps work on the tree read back.
      if (pick(25) == 0) {
        ASSERT_EQ(store->Commit(), 0);
        // Handles do not outlast a step: each one opens its key by path again, so nothing refers
        // to the store replaced here.
        store = std::make_unique<TRegistryStore>(file);
      }
    }
    ASSERT_EQ(store->Commit(), 0);
    TRegistryStore reread(file);
    // Checks the meaning of the final file through a fresh store. The comparison after it checks
    // the form: loading and writing the file once more must not change a byte.
    ExpectSameTree(reread, kLocal, model, "seed " + std::to_string(seed));
    // And what was written is what that tree writes.
    std::string written;
    std::string problem;
    ASSERT_TRUE(platform::NormalizeRegistryText(ReadBytes(file), written, problem)) << problem;
    EXPECT_EQ(written, ReadBytes(file)) << "seed " << seed;
  }
}

}  // namespace

namespace {

// A store that another user could swap or whose lock another user could hold is refused
// before anything is read or written: its folders, the store and the lock are judged as
// ssh judges its keys. Cases of another user's files need root to make them.
TEST(RegistryStoreTrust, RefusesAStoreAnotherUserCouldChange) {
  const bool root = ::geteuid() == 0;
  // A user id other than root's, which is what the cases that use it run as. The expected problems
  // spell out the same number.
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* what;
    bool needsRoot;
    // Turns a correct pair of folders into the case to be judged. It runs after both have been
    // created with mode 0755 and before the store object exists.
    std::function<void(const fs::path& top, const fs::path& folder)> setUp;
    const char* problem;  // "" when trusted; "%f" stands for the store's folder, "%t" the top
  } cases[] = {
      {"folder only ours", false, [](auto&, auto& f) { fs::permissions(f, fs::perms(0755)); }, ""},
      {"folder writable by group", false, [](auto&, auto& f) { fs::permissions(f, fs::perms(0775)); },
       "folder %f is writable by group or others without the sticky bit"},
      {"folder writable by others", false, [](auto&, auto& f) { fs::permissions(f, fs::perms(0757)); },
       "folder %f is writable by group or others without the sticky bit"},
      {"folder writable by all, sticky", false, [](auto&, auto& f) { fs::permissions(f, fs::perms(01777)); }, ""},
      {"a folder above writable by all", false, [](auto& t, auto&) { fs::permissions(t, fs::perms(0777)); },
       "folder %t is writable by group or others without the sticky bit"},
      {"folder still to be made under one writable by all", false,
       [](auto& t, auto& f) {
         // With the store's folder gone, the nearest existing one is top. The refusal must come
         // from there, before the missing folder is created.
         fs::remove_all(f);
         fs::permissions(t, fs::perms(0777));
       },
       "folder %t is writable by group or others without the sticky bit"},
      {"store a link to our file", false,
       [](auto& t, auto& f) {
         WriteBytes(t / "real.reg", kHeader);
         fs::create_symlink(t / "real.reg", f / "registry.reg");
       },
       ""},
      {"lock a link", false,
       [](auto& t, auto& f) {
         // The link leads to an empty file that is compared again at the end, so anything written
         // through the link would show.
         WriteBytes(t / "elsewhere", "");
         fs::create_symlink(t / "elsewhere", f / "registry.reg.lock");
       },
       "%f/registry.reg.lock is a symbolic link"},
      {"lock a dangling link", false,
       [](auto& t, auto& f) { fs::create_symlink(t / "nowhere", f / "registry.reg.lock"); },
       "%f/registry.reg.lock is a symbolic link"},
      {"store another user's", true,
       [](auto&, auto& f) {
         WriteBytes(f / "registry.reg", kHeader);
         ASSERT_EQ(::chown((f / "registry.reg").c_str(), kOther, kOther), 0);
       },
       "%f/registry.reg is owned by another user (uid 4242)"},
      {"store a link to another user's file", true,
       [](auto& t, auto& f) {
         WriteBytes(t / "theirs.reg", kHeader);
         ASSERT_EQ(::chown((t / "theirs.reg").c_str(), kOther, kOther), 0);
         // The link itself belongs to us and its target does not. The expected problem shows that
         // the owner of the target decides.
         fs::create_symlink(t / "theirs.reg", f / "registry.reg");
       },
       "%f/registry.reg is owned by another user (uid 4242) (through a symbolic link)"},
      {"lock another user's", true,
       [](auto&, auto& f) {
         WriteBytes(f / "registry.reg.lock", "");
         ASSERT_EQ(::chown((f / "registry.reg.lock").c_str(), kOther, kOther), 0);
       },
       "%f/registry.reg.lock is owned by another user (uid 4242)"},
      {"folder another user's", true, [](auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0); },
       "folder %f is owned by another user (uid 4242)"},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    TTempDir dir("trust");
    const fs::path top = dir.Path() / "top";
    const fs::path folder = top / "store";
    fs::create_directories(folder);
    // Creation is subject to the umask: with 002 the folders would come out as 0775, writable by
    // group, and be refused even in the cases meant to pass.
    fs::permissions(top, fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    c.setUp(top, folder);
    const std::string storePath = (folder / "registry.reg").string();
    // symlink_status looks at the link itself, so a link at the store's path counts as existing
    // whatever it leads to.
    const bool storeExisted = fs::exists(fs::symlink_status(storePath));
    const std::string before = storeExisted ? ReadBytes(storePath) : "";
    std::string expected = c.problem;
    for (auto [mark, path] : {std::pair{"%f", folder.string()}, std::pair{"%t", top.string()}}) {
      // Replaces the marks one at a time, searching from the start again after each. This ends
      // because the inserted paths are not expected to contain a mark themselves.
      for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
        expected.replace(at, 2, path);
    }

    TRegistryStore store(storePath);
    std::string problem;
    EXPECT_EQ(store.Trusted(problem), expected.empty()) << c.what;
    platform::THKey key = 0;
    // Trusted only reports; this call shows that the same judgement is also enforced when the
    // store is used, with kRegAccessDenied and the same text in Problem.
    const int created = store.CreateKey(kLocal, "Software\\Test", TRegAccess::AllAccess, key);
    if (expected.empty()) {
      EXPECT_EQ(problem, "") << c.what;
      EXPECT_EQ(created, platform::kRegSuccess) << c.what;
      EXPECT_EQ(store.SetValue(key, "v", platform::kRegSz, std::string("1\0", 2)), platform::kRegSuccess) << c.what;
      EXPECT_EQ(store.Commit(), platform::kRegSuccess) << c.what;
      EXPECT_NE(ReadBytes(storePath).find("[HKEY_LOCAL_MACHINE\\Software\\Test]"), std::string::npos) << c.what;
    } else {
      const std::string whole = storePath + " cannot be trusted: " + expected;
      EXPECT_EQ(problem, whole) << c.what;
      EXPECT_EQ(created, platform::kRegAccessDenied) << c.what;
      EXPECT_EQ(store.Problem(), whole) << c.what;
      // The refused call left no changes in the batch, so there is nothing to write and Commit
      // reports success.
      EXPECT_EQ(store.Commit(), platform::kRegSuccess) << c.what;
      // Nothing was made or changed: no store, no folder, no lock where there was none.
      EXPECT_EQ(fs::exists(fs::symlink_status(storePath)), storeExisted) << c.what;
      if (storeExisted) {
        EXPECT_EQ(ReadBytes(storePath), before) << c.what;
      }
      EXPECT_EQ(ReadBytes(top / "elsewhere"), "") << c.what;
      // Opening a dangling link for creation would make its target. Its absence shows that the
      // link was not followed.
      EXPECT_FALSE(fs::exists(top / "nowhere")) << c.what;
    }
    std::error_code ec;
    // Sets back the mode that a case may have opened up before the temporary folder goes. The
    // error_code overload keeps a failure here from throwing out of the test.
    fs::permissions(top, fs::perms(0755), ec);
  }
}

// A lock file that another user slips in after the store was judged, between the check
// and the open, is caught on the handle that was opened.
TEST(RegistryStoreTrust, JudgesTheLockItOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  TTempDir dir("trust-lock");
  const std::string storePath = (dir.Path() / "registry.reg").string();
  TRegistryStore store(storePath);
  std::string problem;
  // At this point there is no lock file, so the verdict is favourable. The file made next changes
  // that, and CreateKey must not rely on the earlier answer.
  ASSERT_TRUE(store.Trusted(problem)) << problem;
  WriteBytes(storePath + ".lock", "");
  ASSERT_EQ(::chown((storePath + ".lock").c_str(), 4242, 4242), 0);
  platform::THKey key = 0;
  EXPECT_EQ(store.CreateKey(kLocal, "Software\\Test", TRegAccess::AllAccess, key), platform::kRegAccessDenied);
  EXPECT_NE(store.Problem().find(storePath + ".lock is owned by another user (uid 4242)"), std::string::npos)
      << store.Problem();
  // The refusal came before anything was written: no store file was created.
  EXPECT_FALSE(fs::exists(storePath));
}

// Flush writes the changes and keeps the lock: another process cannot take it until
// Commit, and the tree read meanwhile is the one written.
TEST(RegistryStoreBatch, FlushWritesAndKeepsTheLock) {
  TTempDir dir("flush");
  const std::string storePath = (dir.Path() / "registry.reg").string();
  TRegistryStore store(storePath);
  platform::THKey key = 0;
  ASSERT_EQ(store.CreateKey(kLocal, "Software\\Test", TRegAccess::AllAccess, key), platform::kRegSuccess);
  ASSERT_EQ(store.SetValue(key, "v", platform::kRegSz, std::string("1\0", 2)), platform::kRegSuccess);
  ASSERT_EQ(store.Flush(), platform::kRegSuccess);
  // Flush leaves no changes pending, so the Commit at the end has nothing new to write and is
  // there to give up the lock.
  EXPECT_FALSE(store.HasChanges());
  const std::string written = ReadBytes(storePath);
  EXPECT_NE(written.find("\"v\"=\"1\""), std::string::npos) << written;

  auto lockTaken = [&] {
    // A second open file description: flock conflicts with ours as another process's would.
    int fd = ::open((storePath + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes the probe return at once. A waiting call would never come back, because the
    // lock is held by the store in this same thread. Closing the descriptor gives up a lock the
    // probe did get, so it leaves nothing behind.
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  EXPECT_FALSE(lockTaken());
  // Someone who ignores the lock rewrites the file: the batch still reads what it wrote.
  WriteBytes(storePath, kHeader + "[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"v\"=\"2\"\n\n");
  std::uint32_t type = 0;
  std::string data;
  EXPECT_EQ(store.QueryValue(key, "v", type, data), platform::kRegSuccess);
  // Still 1 and not the 2 now in the file: between Flush and Commit the batch answers from its own
  // tree and does not load the file again.
  EXPECT_EQ(data, std::string("1\0", 2));
  EXPECT_EQ(store.Commit(), platform::kRegSuccess);
  // The lock is free after Commit. This also shows that the probe can open the lock file, so its
  // earlier false meant a held lock and not a failed open.
  EXPECT_TRUE(lockTaken());
}

}  // namespace
