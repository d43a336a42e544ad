// The POSIX backend under dbprep: the registry store file, launches and waits.
#include "dbprep/dbprep.h"
#include "platform/launch.h"
#include "platform/registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace dbprep_test;
using platform::TRegAccess;
using platform::TRegistryStore;

namespace {

constexpr auto kLocal = platform::kHKeyLocalMachine;

// Waits (bounded, generously) for a file that another process writes.
bool AwaitFile(const fs::path& path, const std::string& needle = "") {
  // Up to 3000 tries with 10 ms pauses give the other process at least 30 seconds. The default
  // empty needle is found in any contents, so then the file only has to exist, even if nothing has
  // been written to it yet.
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path) && ReadBytes(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void WriteScript(const fs::path& path, const std::string& body) {
  WriteBytes(path, "#!/bin/sh\n" + body);
  // The system runs a text file directly only if it has execute permission, and the "#!" line
  // written above names the interpreter.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(RegistryStore, ReadsWhatTheRegistryEditorWrites) {
  TTempDir dir("store");
  const auto file = dir.Path() / "r.reg";
  // The sample mixes the forms a reader must handle: a byte order mark, a comment, a default
  // value, escaped quotes and backslashes, a hex value continued over two lines, and a section
  // that deletes its key.
  WriteBytes(file,
             "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
             "; a comment\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\r\n"
             "@=\"default\"\r\n"
             "\"Quoted\"=\"say \\\"hi\\\" C:\\\\dir\\\\\"\r\n"
             "\"Count\"=dword:0000010a\r\n"
             "\"Path\"=hex(2):2f,00,61,00,\\\r\n"
             "  2f,00,00,00\r\n"
             "\"Blob\"=hex:01,ff\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Zeta]\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Alpha]\r\n"
             "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\r\n"
             "\"Ignored\"=\"x\"\r\n");
  TRegistryStore store(file.string());
  platform::THKey key = 0;
  // The key is written as "SOFTWARE\Vendor" and opened in lower case, so this also checks that key
  // names match without regard to case.
  ASSERT_EQ(store.OpenKey(kLocal, "software\\vendor", TRegAccess::Read, key), 0);
  // The expected data is raw value bytes. Strings include their closing zero, so "default" takes 8
  // bytes, and the dword 0x10a comes out low byte first as 0a 01 00 00. The UTF-16 units
  // 2f,00,61,00,2f,00,00,00 become the 4 bytes of "/a/" and its zero. Explicit lengths are needed
  // because building a string from a plain literal stops at the first zero.
  struct Case {
    const char* name;
    std::uint32_t type;
    std::string data;
  } cases[] = {
      {"", platform::kRegSz, std::string("default\0", 8)},
      {"quoted", platform::kRegSz, std::string("say \"hi\" C:\\dir\\\0", 17)},
      {"Count", platform::kRegDword, std::string("\x0a\x01\0\0", 4)},
      {"Path", platform::kRegExpandSz, std::string("/a/\0", 4)},
      {"Blob", platform::kRegBinary, "\x01\xff"},
  };
  for (const auto& c : cases) {
    std::uint32_t type = 0;
    std::string data;
    ASSERT_EQ(store.QueryValue(key, c.name, type, data), 0) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  std::uint32_t type = 0;
  std::string data;
  EXPECT_EQ(store.QueryValue(key, "Missing", type, data), platform::kRegFileNotFound);
  // Subkeys come in the order they were created, not sorted.
  std::uint32_t count = 0;
  std::uint32_t longest = 0;
  ASSERT_EQ(store.QueryInfoKey(key, count, longest), 0);
  EXPECT_EQ(count, 2u);
  // The longest name is "Alpha" with 5 characters, counted without a closing zero.
  EXPECT_EQ(longest, 5u);
  std::string name;
  EXPECT_EQ(store.EnumKey(key, 0, name), 0);
  EXPECT_EQ(name, "Zeta");
  // With two subkeys the valid indexes are 0 and 1, so index 2 is the first past the end.
  EXPECT_EQ(store.EnumKey(key, 2, name), platform::kRegNoMoreItems);
  // The "[-...]" section creates no key, and the value line below it must not bring the key into
  // being either.
  EXPECT_EQ(store.OpenKey(kLocal, "SOFTWARE\\Gone", TRegAccess::Read, key), platform::kRegFileNotFound);
}

// The registry editor's own export is UTF-16LE; it is read, and rewritten as 8-bit
// text, unless it holds characters that 8 bits cannot keep.
TEST(RegistryStore, ReadsTheEditorsUtf16Export) {
  // Builds UTF-16LE by putting the mark FF FE first and a zero high byte after each character,
  // which is right for the ASCII text used here. The extra unit is appended as raw bytes.
  auto wide = [](const std::string& narrow, const std::string& extraUnit = "") {
    std::string out = "\xFF\xFE";
    for (char c : narrow) out += std::string{c, '\0'};
    return out + extraUnit;
  };
  const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Other]\r\n\"K\"=\"v\"\r\n";
  TTempDir dir("store");
  const auto file = dir.Path() / "r.reg";
  WriteBytes(file, wide(text));
  TRegistryStore store(file.string());
  platform::THKey key = 0;
  // Creating a key gives the commit something to write, so the whole file is rewritten: the old
  // section comes back in 8-bit text with plain line feeds, followed by the new one.
  ASSERT_EQ(store.CreateKey(kLocal, "New", TRegAccess::AllAccess, key), 0);
  ASSERT_EQ(store.Commit(), 0);
  EXPECT_EQ(ReadBytes(file),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Other]\n\"K\"=\"v\"\n\n"
            "[HKEY_LOCAL_MACHINE\\New]\n\n");

  // The bytes 3A 4E form the unit 0x4E3A, which is above 0xFF and so does not fit in 8 bits.
  const std::string beyond = wide(text, std::string("\x3A\x4E", 2));
  WriteBytes(file, beyond);
  // The same store object has to notice that the file was replaced underneath it, and it refuses
  // the change instead of losing the character.
  EXPECT_EQ(store.CreateKey(kLocal, "New2", TRegAccess::AllAccess, key), platform::kRegCorrupt);
  EXPECT_NE(store.Problem().find("characters beyond 8 bits"), std::string::npos) << store.Problem();
  // The refused change leaves nothing to write, so the commit succeeds and the file keeps its
  // exact bytes.
  EXPECT_EQ(store.Commit(), 0);
  EXPECT_EQ(ReadBytes(file), beyond);
}

TEST(RegistryStore, WritesChangesAtomicallyInItsOwnFormat) {
  TTempDir dir("store");
  const auto file = dir.Path() / "r.reg";
  WriteBytes(file,
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"Exp\"=hex(2):2f,78,00\n\"N\"=dword:00000007\n"
             "\"Multi\"=\"two\\\\lines\"\n");
  // Owner-only permissions are set here so that the check after the commit can tell whether
  // rewriting the file preserves them.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  TRegistryStore store(file.string());
  platform::THKey key = 0;
  ASSERT_EQ(store.CreateKey(kLocal, "A\\B\\C", TRegAccess::AllAccess, key), 0);
  // This value is set again two lines below with its name in other case. The second call must
  // replace the data, yet the first spelling and the place ahead of "Lines" stay, as the expected
  // text shows.
  ASSERT_EQ(store.SetValue(key, "Q\"uote", platform::kRegSz, std::string("a\\b\"c\0", 6)), 0);
  // A line break cannot stand inside a quoted value, so this string is expected as hex(1). Its 5
  // bytes, closing zero included, become 10 because each is written as a UTF-16 unit.
  ASSERT_EQ(store.SetValue(key, "Lines", platform::kRegSz, std::string("x\r\ny\0", 5)), 0);
  ASSERT_EQ(store.SetValue(key, "q\"UOTE", platform::kRegSz, std::string("again\0", 6)), 0);
  ASSERT_EQ(store.Commit(), 0);
  // Under the REGEDIT4 heading, hex(2) data is 8-bit, so 2f,78,00 is rewritten as
  // 2f,00,78,00,00,00 to suit the version 5.00 heading. A\B gets no section of its own, since the
  // path of A\B\C already implies it.
  EXPECT_EQ(ReadBytes(file),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\A]\n"
            "\"Exp\"=hex(2):2f,00,78,00,00,00\n"
            "\"N\"=dword:00000007\n"
            "\"Multi\"=\"two\\\\lines\"\n\n"
            "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n"
            "\"Q\\\"uote\"=\"again\"\n"
            "\"Lines\"=hex(1):78,00,0d,00,0a,00,79,00,00,00\n\n");
  // What it wrote reads back the same; no temporary file is left behind.
  std::uint32_t type = 0;
  std::string data;
  ASSERT_EQ(store.QueryValue(key, "lines", type, data), 0);
  EXPECT_EQ(data, std::string("x\r\ny\0", 5));
  ASSERT_EQ(store.OpenKey(kLocal, "A", TRegAccess::Read, key), 0);
  ASSERT_EQ(store.QueryValue(key, "Exp", type, data), 0);
  EXPECT_EQ(data, std::string("/x\0", 3));
  // Besides the store itself, only its lock file may remain in the folder.
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    EXPECT_TRUE(entry.path() == file || entry.path() == dir.Path() / "r.reg.lock") << entry.path();
  }
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Only a key without subkeys can be deleted.
  EXPECT_EQ(store.DeleteKey(kLocal, "A\\B"), platform::kRegAccessDenied);
  // Once C is gone, A\B has no subkey left to imply it, so the next commit must write it
  // explicitly.
  EXPECT_EQ(store.DeleteKey(kLocal, "A\\B\\C"), 0);
  ASSERT_EQ(store.Commit(), 0);
  // A key left without values and subkeys keeps a section of its own.
  EXPECT_NE(ReadBytes(file).find("\n[HKEY_LOCAL_MACHINE\\A\\B]\n\n"), std::string::npos);
  EXPECT_EQ(store.DeleteKey(kLocal, "A\\B"), 0);
  EXPECT_EQ(store.DeleteKey(kLocal, "A\\B"), platform::kRegFileNotFound);
  ASSERT_EQ(store.Commit(), 0);
  // No section path may contain "\B" any more, which shows that the deletion reached the file.
  EXPECT_EQ(ReadBytes(file).find("\\B"), std::string::npos);

  // A store whose folder does not exist yet gets it with its first change.
  TRegistryStore fresh((dir.Path() / "new/sub/r.reg").string());
  ASSERT_EQ(fresh.CreateKey(kLocal, "K", TRegAccess::AllAccess, key), 0);
  ASSERT_EQ(fresh.Commit(), 0);
  EXPECT_EQ(ReadBytes(dir.Path() / "new/sub/r.reg"),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n\n");
}

TEST(RegistryStore, AStoreThatCannotBeWrittenRefusesAllAccess) {
  // Two rounds cover the two ways a store can be unwritable: a read-only file in a writable
  // folder, and a writable file in a folder where no new file can be created.
  for (bool folderOnly : {false, true}) {
    TTempDir dir("store");
    const auto file = dir.Path() / "r.reg";
    const std::string before = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K\\Sub]\n\"V\"=\"1\"\n";
    WriteBytes(file, before);
    if (folderOnly) {
      fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
    } else {
      fs::permissions(file, fs::perms::owner_read);
    }
    TRegistryStore store(file.string());
    platform::THKey key = 0;
    EXPECT_EQ(store.OpenKey(kLocal, "K", TRegAccess::AllAccess, key), platform::kRegAccessDenied);
    EXPECT_EQ(store.CreateKey(kLocal, "K", TRegAccess::AllAccess, key), platform::kRegAccessDenied);
    // Asking only for read access does not help here, because a key that does not exist yet would
    // have to be written.
    EXPECT_EQ(store.CreateKey(kLocal, "New", TRegAccess::Read, key), platform::kRegAccessDenied);
    EXPECT_EQ(store.DeleteKey(kLocal, "K\\Sub"), platform::kRegAccessDenied);
    // Reading must still work on such a store; only the change that follows is refused.
    ASSERT_EQ(store.OpenKey(kLocal, "K\\Sub", TRegAccess::Read, key), 0);
    EXPECT_EQ(store.SetValue(key, "V", platform::kRegSz, std::string("2\0", 2)), platform::kRegAccessDenied);
    std::uint32_t type = 0;
    std::string data;
    EXPECT_EQ(store.QueryValue(key, "V", type, data), 0);
    // Gives the folder its write permission back, without which the entries inside it cannot be
    // removed.
    fs::permissions(dir.Path(), fs::perms::owner_all);
    EXPECT_EQ(ReadBytes(file), before);
  }
}

TEST(Launch, SplitsTheParameterLineAtBlanks) {
  using V = std::vector<std::string>;
  // Leading, trailing and repeated blanks produce no empty arguments.
  EXPECT_EQ(platform::SplitParameters(" install /a/ -auto"), (V{"install", "/a/", "-auto"}));
  EXPECT_EQ(platform::SplitParameters(" install  -auto"), (V{"install", "-auto"}));
  EXPECT_EQ(platform::SplitParameters(" start "), (V{"start"}));
  EXPECT_EQ(platform::SplitParameters("   "), V{});
  // Only the blank separates arguments; a tab stays part of the word.
  EXPECT_EQ(platform::SplitParameters("a\tb"), V{"a\tb"});
  // A quoted span keeps its blanks: a server root under "Program Files" is one argument.
  EXPECT_EQ(platform::SplitParameters(" install \"/opt/my ib/\" -auto"), (V{"install", "/opt/my ib/", "-auto"}));
  // The backslash before the closing quote is an ordinary character and does not escape it, so a
  // folder path may end in one.
  EXPECT_EQ(platform::SplitParameters(" install \"C:\\Program Files\\IB\\\" -auto"),
            (V{"install", "C:\\Program Files\\IB\\", "-auto"}));
  // Quotes may open and close in the middle of a word, which gives "ab cd", and an empty pair
  // stands for an empty argument.
  EXPECT_EQ(platform::SplitParameters("a\"b c\"d \"\""), (V{"ab cd", ""}));
}

TEST(Launch, RunsTheFileDirectlyInTheGivenDirectory) {
  TTempDir dir("launch");
  const auto prog = dir.Path() / "prog dir" / "rec.exe";
  const auto rec = dir.Path() / "rec";
  // The script records each argument in brackets on its own line, so wrong splitting shows, and
  // then its working directory.
  WriteScript(prog, "for a in \"$@\"; do echo \"[$a]\" >> '" + rec.string() + "'; done\npwd >> '" + rec.string() +
                        "'\necho noise\n");
  const auto work = dir.Path() / "work";
  fs::create_directories(work);
  platform::TProcessHandle process = platform::kNoProcess;
  // The program lies in a folder with a blank in its name. The file is passed apart from the
  // parameters, so that blank must not split it, while the parameters break into four arguments.
  ASSERT_EQ(platform::LaunchWithHandle(prog.string(), " install /a b/  -auto", work.string(), process),
            platform::kErrNone);
  EXPECT_EQ(platform::WaitForProcess(process, 60000), platform::kWaitObject0);
  platform::CloseProcess(process);
  EXPECT_EQ(ReadBytes(rec), "[install]\n[/a]\n[b/]\n[-auto]\n" + work.string() + "\n");

  // An empty directory keeps ours.
  fs::remove(rec);
  // Without parameters the script's loop writes nothing, so the record holds the working directory
  // alone.
  ASSERT_EQ(platform::LaunchWithHandle(prog.string(), "", "", process), platform::kErrNone);
  EXPECT_EQ(platform::WaitForProcess(process, 60000), platform::kWaitObject0);
  EXPECT_EQ(ReadBytes(rec), fs::current_path().string() + "\n");

  // What cannot be run is a failed launch, with the reason.
  WriteBytes(dir.Path() / "plain.exe", "#!/bin/sh\n");
  // No shell steps in for an executable text without a "#!" line.
  WriteBytes(dir.Path() / "bare.exe", "echo ran > '" + rec.string() + "'\n");
  fs::permissions(dir.Path() / "bare.exe", fs::perms::owner_all);
  struct TCase {
    std::string File;
    std::string Directory;
    int Expected;
  };
  // In order: no such file, a file without execute permission, a text the system cannot run, a
  // working directory that does not exist, and an empty file name.
  const TCase cases[] = {
      {(dir.Path() / "missing.exe").string(), "", platform::kErrFileNotFound},
      {(dir.Path() / "plain.exe").string(), "", platform::kErrAccessDenied},
      {(dir.Path() / "bare.exe").string(), "", platform::kErrBadExeFormat},
      {prog.string(), (dir.Path() / "nowhere").string(), platform::kErrDirectory},
      {"", "", platform::kErrInvalidParameter},
  };
  // Both kinds of launch must return the same code, so even a detached start has to report to its
  // caller that the program could not be run.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::LaunchWithHandle(c.File, "", c.Directory, process), c.Expected)
        << c.File << " in " << c.Directory;
    EXPECT_EQ(platform::LaunchDetached(c.File, "", c.Directory), c.Expected) << c.File << " in " << c.Directory;
  }
  // Nor is a relative name run, not even one that names a program in the current folder
  // or in the working directory given.
  fs::remove(rec);
  // The current folder belongs to the whole process, so it is saved here and put back before later
  // tests depend on it.
  const auto saved = fs::current_path();
  fs::current_path(prog.parent_path());
  EXPECT_EQ(platform::LaunchWithHandle("rec.exe", "", "", process), platform::kErrInvalidParameter);
  EXPECT_EQ(platform::LaunchWithHandle("./rec.exe", "", prog.parent_path().string(), process),
            platform::kErrInvalidParameter);
  EXPECT_EQ(platform::LaunchDetached("rec.exe", "", prog.parent_path().string()), platform::kErrInvalidParameter);
  fs::current_path(saved);
  // The record was deleted before these attempts, so its absence proves that none of them ran the
  // program.
  EXPECT_FALSE(fs::exists(rec));
}

TEST(Launch, ADetachedProgramIsNoChildOfOurs) {
  TTempDir dir("launch");
  const auto prog = dir.Path() / "rec.exe";
  const auto rec = dir.Path() / "rec";
  // The line goes to a temporary name and is then renamed, so the record appears complete. This
  // matters because AwaitFile returns as soon as the file exists.
  WriteScript(prog,
              "echo \"$PPID $*\" > '" + rec.string() + ".tmp'; mv '" + rec.string() + ".tmp' '" + rec.string() + "'\n");
  ASSERT_EQ(platform::LaunchDetached(prog.string(), " -a", dir.Str()), platform::kErrNone);
  ASSERT_TRUE(AwaitFile(rec));
  const std::string line = ReadBytes(rec);
  // For a line such as "1234 -a" this compares everything from the first blank on, which is the
  // argument list.
  EXPECT_EQ(line.substr(line.find(' ')), " -a\n");
  // The number before the blank is the program's parent process id. It differs from ours only if
  // the launch left the program under another parent.
  EXPECT_NE(std::stoi(line), static_cast<int>(::getpid()));
}

// The install wait through the real system: a time limit that passes leaves the program
// running.
TEST(RunAndWait, OnThisSystem) {
  TTempDir dir("wait");
  // Startup receives the host before the first RunAndWait call, which takes no host itself.
  dbprep::TSystemHost host((dir.Path() / "r.reg").string());
  dbprep::Startup(host);
  const auto quick = dir.Path() / "quick.exe";
  const auto slow = dir.Path() / "slow.exe";
  const auto done = dir.Path() / "done";
  WriteScript(quick, "exit 5\n");
  const auto go = dir.Path() / "go";
  // The slow one runs until we let it go, so the limit surely passes first.
  WriteScript(slow, "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\necho done > '" + done.string() + "'\n");
  // The script exits with 5, yet 0 is expected: the result tells that the program ran to its end,
  // not what it returned. In the calls below, 3 stands for a failed launch and 1 for a limit that
  // passed.
  EXPECT_EQ(dbprep::RunAndWait(0, "Open", quick.string(), "", dir.Str(), 0, 60000), 0);
  EXPECT_EQ(dbprep::RunAndWait(0, "Open", (dir.Path() / "missing.exe").string(), "", dir.Str(), 0, 60000), 3);
  EXPECT_EQ(dbprep::RunAndWait(0, "Open", slow.string(), "", dir.Str(), 0, 50), 1);
  // Creating this file ends the slow script's loop. It can write its last file only if it outlived
  // the limit, and waiting for the text matters because the shell creates that file empty before
  // filling it.
  WriteBytes(go, "");
  EXPECT_TRUE(AwaitFile(done, "done"));
}

}  // namespace
