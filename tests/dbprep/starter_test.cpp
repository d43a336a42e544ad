// The starter's logic over a recording host: real files and a real registry store in a
// temporary folder, everything else set or recorded by the test.
#include "dbprep/dbprep.h"
#include "platform/launch.h"
#include "services_cases.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dbprep_test;

namespace {

// Runs the starter, whole through RunProgram or one step at a time, against a host that records
// launches, error boxes, warnings and reports, and compares those records and the files left on
// disk with fixed expectations. A test builds a TRig, writes a services file or registry store
// into its temporary folder, sets the host's fields, then runs. A full run goes through the
// registry step, the services step, the read-back of the server root and the launches, in that
// order. So a test of a failure in one step checks that the steps before it left their result and
// the later ones left no trace.
const std::string kNewKey =
    "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\n"
    "\"RootDirectory\"=\"/opt/ib/\"\n"
    "\"ServerDirectory\"=\"/opt/ib/\"\n"
    "\"Version\"=\"WI-V6.0.0\"\n"
    "\"GuardianOptions\"=\"1\"\n"
    "\"DefaultMode\"=\"-r\"\n\n";

// The parents of the key have no values, so they get no sections of their own.
const std::string kFreshStore = "Windows Registry Editor Version 5.00\n\n" + kNewKey;

// One run's world: a Windows directory, a registry store and the recording host.
struct TRig {
  // Must stay declared before Host: members are built in declaration order, and Host's initializer
  // asks Dir for its path. On the way out the order reverses, so the host is gone before the
  // folder.
  TTempDir Dir{"unit"};
  // Only a path is handed over; a test that needs an old key writes the file itself, and
  // DoesNothingWhileAServerOrGuardianWindowExists counts on no file being there.
  TFakeHost Host{(Dir.Path() / "registry.reg").string()};

  // Platform id 2 stands for NT and 1 for 9x; the id decides where Services() points and which
  // programs a run launches.
  explicit TRig(std::uint32_t platformId = 2) {
    Host.WindowsDir = (Dir.Path() / "win").string();
    Host.PlatformId = platformId;
    // Comes after the fields are set, since Startup works out IsWinNT from the host.
    // AddServicesEntry, RunAndWait and GetWindowsDir take no host argument, so they work on the
    // one given here. A test that changes PlatformId later has to call Startup again.
    dbprep::Startup(Host);
  }
  // Follows Host.PlatformId at the moment of the call: 2 gives win/system32/drivers/etc/services,
  // another id gives win/services. It does not ask the starter, so it is an independent statement
  // of where the file belongs.
  fs::path Services() const {
    return platformIdIsNT() ? Dir.Path() / "win/system32/drivers/etc/services" : Dir.Path() / "win/services";
  }
  bool platformIdIsNT() const { return Host.PlatformId == 2; }
  std::string Store() const { return ReadBytes(Dir.Path() / "registry.reg"); }
};

TEST(ServicesFile, AppendsTheEntryOnlyWhenNoLineOutsideCommentsNamesIt) {
  for (const auto& c : ServicesCases()) {
    // A new rig for each case gives it its own folder, so no services file carries over from the
    // case before.
    TRig rig;
    WriteBytes(rig.Services(), c.Before);
    dbprep::AddServicesEntry();
    // An empty After means "unchanged", so the table cannot express a file that should end up
    // empty. For the case "empty", Before is empty and After is the entry line.
    const std::string expected = c.After.empty() ? c.Before : c.After;
    EXPECT_EQ(ReadBytes(rig.Services()), expected) << c.What;
    // Once the step has run, the file names the service: the next run leaves it alone.
    dbprep::AddServicesEntry();
    EXPECT_EQ(ReadBytes(rig.Services()), expected) << c.What << ", second run";
  }
}

// A services file that is a symbolic link is written through only to a regular file;
// anything else ends the run with the report, and nothing is launched.
TEST(ServicesFile, ALinkIsWrittenThroughOnlyToARegularFile) {
  // The target decides what is put behind the link. The before and after texts count only for a
  // regular file; the other kinds are judged by the message.
  struct Case {
    const char* what;
    const char* target;  // "file", "fifo", "folder", "nothing"
    std::string before;  // of a regular target
    std::string after;
    const char* message;  // of the report; empty: the run goes on
  } cases[] = {
      {"to a file without the entry", "file", "ftp 21/tcp\n", "ftp 21/tcp\n" + kServicesEntryLineLf, ""},
      {"to a file with a Ctrl-Z in its tail", "file", "ftp 21/tcp\r\n\x1A junk", "ftp 21/tcp\r\n" + kEntryLine, ""},
      {"to a file with the entry", "file", "gds_db 3050/tcp\r\n", "gds_db 3050/tcp\r\n", ""},
      {"to a FIFO", "fifo", "", "", "File access denied."},
      {"to a folder", "folder", "", "", "File access denied."},
      {"to nothing", "nothing", "", "", "File not found."},
  };
  for (const auto& c : cases) {
    TRig rig;
    const std::string target = c.target;
    // The target lies outside the Windows directory, so the link leads into another folder. For
    // "nothing" none of the branches below creates it and the link dangles.
    const fs::path where = rig.Dir.Path() / "target";
    if (target == "file") WriteBytes(where, c.before);
    if (target == "fifo") {
      // Mode 0600 gives the owner reading and writing, so the expected refusal is about the kind
      // of file and not its permissions. A plain blocking open of a FIFO for reading waits for a
      // writer, and there is none here: a run that did that would hang instead of failing.
      ASSERT_EQ(::mkfifo(where.c_str(), 0600), 0);
    }
    if (target == "folder") fs::create_directories(where);
    // Creating a link does not create its folder, so the path down to etc has to exist first. The
    // link itself may point at a missing target.
    fs::create_directories(rig.Services().parent_path());
    fs::create_symlink(where, rig.Services());
    // Looks at the first character of the message: an empty string starts with its terminator,
    // which counts as false and gives exit code 0.
    const int expectedExit = *c.message ? 1 : 0;
    EXPECT_EQ(dbprep::RunProgram(rig.Host), expectedExit) << c.what;
    // Replacing the file by renaming a new one over it would turn the link into a regular file;
    // the link has to survive in the failing cases as well.
    EXPECT_TRUE(fs::is_symlink(rig.Services())) << c.what;
    if (*c.message) {
      // An ASSERT, because the next line reads element 0. It leaves the whole test function, so
      // the remaining cases are skipped when it fails.
      ASSERT_EQ(rig.Host.Boxes.size(), 1u) << c.what;
      EXPECT_EQ(rig.Host.Boxes[0], "Application Error\ndbprep stopped by an input/output error\n" +
                                       rig.Services().string() + ": " + c.message)
          << c.what;
      EXPECT_TRUE(rig.Host.Launches.empty()) << c.what;
    } else {
      EXPECT_TRUE(rig.Host.Boxes.empty()) << c.what;
      EXPECT_EQ(ReadBytes(where), c.after) << c.what;
    }
    if (target == "fifo") {
      // The refusal must leave the FIFO in place, neither removed nor replaced by a regular file.
      EXPECT_TRUE(fs::is_fifo(where)) << c.what;
    }
  }
}

TEST(ServicesFile, LiesDirectlyInTheWindowsDirectoryOn9x) {
  TRig rig(1);
  WriteBytes(rig.Services(), "ftp 21/tcp");
  // A second file at the NT location, also without the entry, shows a wrong choice of path: it has
  // to keep its bytes while the other one gains the entry.
  WriteBytes(rig.Dir.Path() / "win/system32/drivers/etc/services", "ftp 21/tcp");
  dbprep::AddServicesEntry();
  EXPECT_EQ(ReadBytes(rig.Dir.Path() / "win/services"), "ftp 21/tcp" + kEntryAppended);
  EXPECT_EQ(ReadBytes(rig.Dir.Path() / "win/system32/drivers/etc/services"), "ftp 21/tcp");
}

TEST(ServicesFile, ReadOnlyFileWithTheEntryIsOnlyRead) {
  TRig rig;
  WriteBytes(rig.Services(), "gds_db 3050/tcp\r\n");
  // Takes away all write permission, so the run succeeds only if it finds the entry without
  // needing to open the file for writing.
  fs::permissions(rig.Services(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(dbprep::RunProgram(rig.Host), 0);
  EXPECT_EQ(ReadBytes(rig.Services()), "gds_db 3050/tcp\r\n");
  EXPECT_EQ(rig.Host.Launches.size(), 2u);
}

// Each failure of the services step ends the run with its message and exit code 1,
// after the registry step and before any launch.
TEST(ServicesFile, FailuresEndTheRunWithTheirMessage) {
  // The setup below compares these labels as strings, so renaming one here without its branch
  // there silently drops that case's setup.
  struct Case {
    const char* what;
    const char* message;
  } cases[] = {
      {"missing file", "File not found."},
      {"missing folder", "Invalid filename."},
      {"too many open files", "Too many open files."},
      {"read-only without the entry", "File access denied."},
      {"held open for writing", "I/O error 32."},
      {"other error on append", "I/O error 112."},
  };
  for (const auto& c : cases) {
    TRig rig;
    const std::string what = c.what;
    // Declared in the loop body ahead of the run, so the file it may hold stays open until the
    // case is over.
    platform::TFile holder;
    if (what == "missing folder") {
      // Stops one level above etc, so the folder of the services file is missing. The next branch
      // creates etc as well and leaves out just the file, which gives the other message.
      fs::create_directories(rig.Dir.Path() / "win/system32/drivers");
    } else if (what == "missing file") {
      fs::create_directories(rig.Services().parent_path());
    } else {
      WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
    }
    // The host takes these as results of successive opens. With a single error in the list, the
    // first open of the services file already fails.
    if (what == "too many open files") rig.Host.OpenErrors = {platform::kErrTooManyOpenFiles};
    // The leading 0 lets the first open succeed, so the disk-full error meets the second one,
    // which is for the append. It reaches the user as the bare number 112.
    if (what == "other error on append") rig.Host.OpenErrors = {0, platform::kErrDiskFull};
    // Reading is still allowed, so the starter can find that the entry is missing; the refusal
    // comes when it wants to write. The system does not hold root to these bits.
    if (what == "read-only without the entry") fs::permissions(rig.Services(), fs::perms::owner_read);
    if (what == "held open for writing") {
      // The holder itself shares reading and writing, so the clash comes from the starter's side,
      // which does not accept another writer next to it. That is the error 32 in the table.
      ASSERT_EQ(platform::TFile::Open(rig.Services().string(), platform::TAccess::ReadWrite,
                                      platform::TShare::ReadWrite, platform::TDisposition::OpenExisting, holder),
                platform::kErrNone);
    }
    EXPECT_EQ(dbprep::RunProgram(rig.Host), 1) << what;
    ASSERT_EQ(rig.Host.Boxes.size(), 1u) << what;
    // The report names the file before the reason.
    EXPECT_EQ(rig.Host.Boxes[0], "Application Error\ndbprep stopped by an input/output error\n" +
                                     rig.Services().string() + ": " + c.message)
        << what;
    EXPECT_TRUE(rig.Host.Launches.empty()) << what;
    // The registry step has already been saved by then and is not rolled back when the services
    // step fails.
    EXPECT_EQ(rig.Store(), kFreshStore) << what;
    // The two "missing" cases have no file to read back; in the others the failed step must not
    // have changed a byte.
    if (what != "missing file" && what != "missing folder") {
      EXPECT_EQ(ReadBytes(rig.Services()), "ftp 21/tcp\r\n") << what;
    }
  }
}

TEST(Registry, ReplacesTheKeyWithExactlyTheFiveValuesDeletingSubkeysHighestFirst) {
  TRig rig;
  // The old key has values to lose, two levels of subkeys to delete, and a neighbour, Other, that
  // must survive. The file has CR LF breaks, while the saved store below has LF.
  WriteBytes(rig.Dir.Path() / "registry.reg",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\r\n"
             "\"Old\"=\"1\"\r\n"
             "\"RootDirectory\"=\"C:\\\\old\\\\\"\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\A]\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\A\\A1]\r\n"
             "\"v\"=dword:00000001\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\A\\A2]\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\B]\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\Other]\r\n"
             "\"keep\"=\"yes\"\r\n");
  WriteBytes(rig.Services(), "gds_db 3050/tcp\r\n");
  EXPECT_EQ(dbprep::RunProgram(rig.Host), 0);
  // Subkeys go from the last to the first, and a key goes only after its own subkeys: B, then A2
  // and A1 before A, then the key itself. Counting down keeps the indexes of the subkeys still to
  // come valid, and a key that still has subkeys cannot be deleted by the plain registry call.
  EXPECT_EQ(rig.Host.Deleted,
            (std::vector<std::string>{"B", "A2", "A1", "A", "Software\\Borland\\Interbase\\CurrentVersion"}));
  // Old and the former RootDirectory are gone, not merged with the new values; Other keeps its
  // place and the new key comes after it.
  EXPECT_EQ(rig.Store(),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\Other]\n"
            "\"keep\"=\"yes\"\n\n" +
                kNewKey);
  ASSERT_EQ(rig.Host.Launches.size(), 2u);
  EXPECT_EQ(rig.Host.Launches[0].Parameters, " install /opt/ib/ -auto");
}

// Without the right to create the key nothing is written and the services step still
// runs; the server root then is empty, and instead of launching the bare names (whatever
// lies in the current folder under them) the run stops with the report.
TEST(Registry, NoRightToTheStoreStartsNothing) {
  // Both platforms are tried because they launch different programs, and neither may be launched
  // without a root.
  for (std::uint32_t platformId : {2u, 1u}) {
    // Two ways to lack the right: the store file is writable but its folder is not, or the folder
    // is writable but the file is read-only. Either one must be enough to stop the writing.
    for (bool folderOnly : {false, true}) {
      TRig rig(platformId);
      const std::string before =
          "Windows Registry Editor Version 5.00\n\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\n\"RootDirectory\"=\"/old/\"\n";
      WriteBytes(rig.Dir.Path() / "registry.reg", before);
      WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
      if (folderOnly) {
        // Only the top folder loses its write bits. The folders under win keep theirs, so the
        // services step can still change its file.
        fs::permissions(rig.Dir.Path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
      } else {
        fs::permissions(rig.Dir.Path() / "registry.reg", fs::perms::owner_read);
      }
      EXPECT_EQ(dbprep::RunProgram(rig.Host), 1);
      // Given back before the checks, since an ASSERT below may leave the function, and files
      // cannot be removed from a folder without write permission when the rig is cleaned up. In
      // the other case it changes nothing.
      fs::permissions(rig.Dir.Path(), fs::perms::owner_all, fs::perm_options::add);
      EXPECT_EQ(rig.Store(), before);
      // The entry is added although the run ends with 1: the missing root is noticed only after
      // the services step.
      EXPECT_EQ(ReadBytes(rig.Services()), "ftp 21/tcp\r\n" + kEntryLine);
      EXPECT_TRUE(rig.Host.Launches.empty());
      ASSERT_EQ(rig.Host.Boxes.size(), 1u);
      EXPECT_EQ(rig.Host.Boxes[0],
                "Application Error\ndbprep stopped by a registry error\n"
                "No server root in 'RootDirectory' of key '\\Software\\Borland\\Interbase\\CurrentVersion'; "
                "nothing was started.");
    }
  }
}

// A value that cannot be set ends the run inside the registry step: the store keeps the
// old key whole, rather than a deleted key and part of the new values.
TEST(Registry, AValueThatCannotBeSetEndsTheRunAndLeavesTheStoreAsItWas) {
  TRig rig;
  const std::string before =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\n\"RootDirectory\"=\"/old/\"\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\Sub]\n\"x\"=\"y\"\n\n";
  WriteBytes(rig.Dir.Path() / "registry.reg", before);
  WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
  // Version stands third in kNewKey, behind two values that can be set. A store saved value by
  // value would therefore show a half-written key here.
  rig.Host.FailSetValue = "Version";
  EXPECT_EQ(dbprep::RunProgram(rig.Host), 1);
  ASSERT_EQ(rig.Host.Boxes.size(), 1u);
  EXPECT_EQ(rig.Host.Boxes[0],
            "Application Error\ndbprep stopped by a registry error\nFailed to set data for 'Version'.");
  // The subkey Sub is part of the comparison, so the deletions made before the failing value must
  // not have reached the file either.
  EXPECT_EQ(rig.Store(), before);
  EXPECT_EQ(ReadBytes(rig.Services()), "ftp 21/tcp\r\n");
  EXPECT_TRUE(rig.Host.Launches.empty());
}

// The registry step's changes that cannot be saved end the run before the services step.
TEST(Registry, ChangesThatCannotBeSavedEndTheRunAndLeaveTheStoreAsItWas) {
  TRig rig;
  const std::string before =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\n\"RootDirectory\"=\"/old/\"\n\n";
  WriteBytes(rig.Dir.Path() / "registry.reg", before);
  WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
  // Deleting and setting still work; the failure comes only when the changes are to be saved, so
  // this covers a later point than FailSetValue does.
  rig.Host.FlushError = platform::kRegIoFailed;
  EXPECT_EQ(dbprep::RunProgram(rig.Host), 1);
  ASSERT_EQ(rig.Host.Boxes.size(), 1u);
  EXPECT_EQ(rig.Host.Boxes[0],
            "Application Error\ndbprep stopped by a registry error\n"
            "Failed to save key '\\Software\\Borland\\Interbase\\CurrentVersion'.");
  EXPECT_EQ(rig.Store(), before);
  EXPECT_EQ(ReadBytes(rig.Services()), "ftp 21/tcp\r\n");
  EXPECT_TRUE(rig.Host.Launches.empty());
}

// A store that another user could swap ends the run before anything is written: no key
// deleted, no services entry, nothing launched.
TEST(Registry, AStoreAnotherUserCouldChangeEndsTheRunBeforeAnythingIsWritten) {
  TRig rig;
  const std::string before =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\n\"RootDirectory\"=\"/old/\"\n\n";
  WriteBytes(rig.Dir.Path() / "registry.reg", before);
  WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
  // Set after the files are written. Without the sticky bit, write permission on a folder lets
  // other users rename or delete files in it that they do not own, whatever the mode of the file
  // itself.
  fs::permissions(rig.Dir.Path(), fs::perms(0777));
  EXPECT_EQ(dbprep::RunProgram(rig.Host), 1);
  ASSERT_EQ(rig.Host.Boxes.size(), 1u);
  EXPECT_EQ(rig.Host.Boxes[0], "Application Error\ndbprep stopped by a registry error\nRegistry store " +
                                   (rig.Dir.Path() / "registry.reg").string() + " cannot be trusted: folder " +
                                   rig.Dir.Str() +
                                   " is writable by group or others without the sticky bit; "
                                   "nothing was written.");
  EXPECT_EQ(rig.Store(), before);
  // Not even the lock file may appear, so the check of the folder has to come before the lock is
  // taken.
  EXPECT_FALSE(fs::exists(rig.Dir.Path() / "registry.reg.lock"));
  EXPECT_EQ(ReadBytes(rig.Services()), "ftp 21/tcp\r\n");
  EXPECT_TRUE(rig.Host.Launches.empty());
  // The host records deletions as they are asked for, so this also rules out deletions that were
  // made and then not saved.
  EXPECT_TRUE(rig.Host.Deleted.empty());
}

// The store stays held from the registry step's write through the services step to the
// read-back of the server root: nobody can take its lock meanwhile, and what is launched
// is what was written even when the file is changed behind the lock's back. A run that
// stops in the services step lets the store go.
TEST(Registry, TheServerRootIsReadBackUnderTheLockOfItsWrite) {
  // In the failing round no services file is written, so the run ends with exit code 1 in that
  // step while it holds the store.
  for (bool servicesFail : {false, true}) {
    TRig rig;
    const std::string store = (rig.Dir.Path() / "registry.reg").string();
    // Tells whether the lock is free at this moment, by trying to take it. True means nobody held
    // it; the lock is dropped again with the descriptor, so the probe does not get in the way of
    // the run.
    auto lockTaken = [&] {
      int fd = ::open((store + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
      // A missing lock file also gives false, so the probe after the run shows two things: the
      // file exists and nobody holds it.
      if (fd < 0) return false;
      // flock ties a lock to one open of the file, so this second open conflicts with the
      // starter's lock even inside the same process. Record locks from fcntl belong to the process
      // and would not show it. LOCK_NB makes the call return at once instead of waiting forever
      // for the code it is called from.
      const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      return got;
    };
    if (!servicesFail) WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
    int opens = 0;
    // Starts as true so that the check below fails if the hook is never called.
    bool takenDuringServices = true;
    rig.Host.OnOpen = [&](const std::string&) {
      // Acts on the first open only; later ones are counted and otherwise left alone, so the store
      // is probed and overwritten once.
      if (opens++ > 0) return;
      takenDuringServices = lockTaken();
      // flock is advisory, so this plain write goes through although the lock is held. A read-back
      // from the file would then return /evil/.
      WriteBytes(store,
                 "Windows Registry Editor Version 5.00\n\n"
                 "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\n"
                 "\"RootDirectory\"=\"/evil/\"\n\n");
    };
    EXPECT_EQ(dbprep::RunProgram(rig.Host), servicesFail ? 1 : 0) << servicesFail;
    EXPECT_GE(opens, 1) << servicesFail;
    EXPECT_FALSE(takenDuringServices) << servicesFail;
    // The lock must be free once RunProgram returns, on the failing path too; otherwise a later
    // run in this process would find it held.
    EXPECT_TRUE(lockTaken()) << servicesFail;
    if (servicesFail) {
      EXPECT_TRUE(rig.Host.Launches.empty());
    } else {
      ASSERT_EQ(rig.Host.Launches.size(), 2u);
      // The root as written by this run, not the /evil/ put into the file meanwhile.
      EXPECT_EQ(rig.Host.Launches[0].File, "/opt/ib/instsvc.exe");
      EXPECT_EQ(rig.Host.Launches[1].File, "/opt/ib/instsvc.exe");
    }
  }
}

TEST(Registry, ServerRootMustBeAStringValue) {
  struct Case {
    std::uint32_t type;
    // Raw value bytes, which may include NULs; the lengths in the table are spelled out because a
    // plain literal would stop at the first one. The root ends at the first NUL: "/srv/ib/\0junk"
    // gives "/srv/ib/", and data with no NUL is taken whole.
    std::string data;
    bool fails;
    std::string root;
  } cases[] = {
      {platform::kRegDword, std::string("\x01\0\0\0", 4), true, ""},
      {platform::kRegBinary, "/x/", true, ""},
      {platform::kRegExpandSz, std::string("/srv/ib/\0junk", 13), false, "/srv/ib/"},
      {platform::kRegSz, "/no/nul/", false, "/no/nul/"},
      // A relative root would launch from the current folder: refused like a missing one.
      {platform::kRegSz, std::string("relative/ib/\0", 13), true, ""},
      {platform::kRegSz, std::string("\0/after/nul/\0", 14), true, ""},
  };
  for (const auto& c : cases) {
    TRig rig;
    WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
    // From here on the host answers the read of the root with this type and data, whatever the
    // registry step wrote.
    rig.Host.OverrideRoot = true;
    rig.Host.RootType = c.type;
    rig.Host.RootData = c.data;
    EXPECT_EQ(dbprep::RunProgram(rig.Host), c.fails ? 1 : 0) << c.type;
    // The entry is there in the failing cases as well, because the root is read only after the
    // services step.
    EXPECT_EQ(ReadBytes(rig.Services()), "ftp 21/tcp\r\n" + kEntryLine) << c.type;
    if (c.fails) {
      ASSERT_EQ(rig.Host.Boxes.size(), 1u);
      // Without a NUL, find gives npos and substr keeps the whole text. For "\0/after/nul/\0" it
      // gives 0, so the root is empty and the message is the one for a missing root.
      const std::string root = c.data.substr(0, c.data.find('\0'));
      // The type is judged before the content, so the binary value "/x/" is refused for its type
      // although its text is an absolute path.
      const std::string message =
          c.type != platform::kRegSz ? "Invalid data type for 'RootDirectory'."
          : root.empty()             ? "No server root in 'RootDirectory' of key "
                                       "'\\Software\\Borland\\Interbase\\CurrentVersion'; nothing was started."
                         : "Server root '" + root + "' in 'RootDirectory' is no absolute path; nothing was started.";
      EXPECT_EQ(rig.Host.Boxes[0], "Application Error\ndbprep stopped by a registry error\n" + message);
      EXPECT_TRUE(rig.Host.Launches.empty());
    } else {
      ASSERT_EQ(rig.Host.Launches.size(), 2u);
      EXPECT_EQ(rig.Host.Launches[0].File, c.root + "instsvc.exe");
      EXPECT_EQ(rig.Host.Launches[0].Parameters, " install " + c.root + " -auto");
      EXPECT_EQ(rig.Host.Launches[1].Directory, c.root);
    }
  }
}

// A root with a blank reaches the installer as one argument (quoted on the parameter
// line); the start line has no root and stays as it was.
TEST(Registry, ARootWithABlankIsOneArgumentOfTheInstaller) {
  TRig rig;
  WriteBytes(rig.Services(), "gds_db 3050/tcp\r\n");
  rig.Host.OverrideRoot = true;
  rig.Host.RootType = platform::kRegSz;
  // The 23 bytes are the 22 characters of the path and its NUL; the explicit length keeps the
  // terminator in the data.
  rig.Host.RootData = std::string("/opt/Program Files/ib/\0", 23);
  EXPECT_EQ(dbprep::RunProgram(rig.Host), 0);
  ASSERT_EQ(rig.Host.Launches.size(), 2u);
  EXPECT_EQ(rig.Host.Launches[0].Parameters, " install \"/opt/Program Files/ib/\" -auto");
  // Splitting the line again gives the path without its quotes and in one piece, so the quoting
  // matches what the launching side understands.
  EXPECT_EQ(platform::SplitParameters(rig.Host.Launches[0].Parameters),
            (std::vector<std::string>{"install", "/opt/Program Files/ib/", "-auto"}));
  EXPECT_EQ(rig.Host.Launches[1].Parameters, " start ");
  EXPECT_EQ(rig.Host.Launches[1].Directory, "/opt/Program Files/ib/");
}

TEST(Run, DoesNothingWhileAServerOrGuardianWindowExists) {
  // Each window class is enough on its own to stop the run, and finding one is no error: the exit
  // code is 0.
  for (const char* window : {"IB_Server", "IB_Guard"}) {
    TRig rig;
    rig.Host.Windows = {window};
    // Lacks the entry on purpose, so a services step that ran anyway would change it.
    WriteBytes(rig.Services(), "ftp 21/tcp\r\n");
    EXPECT_EQ(dbprep::RunProgram(rig.Host), 0);
    EXPECT_FALSE(fs::exists(rig.Dir.Path() / "registry.reg")) << window;
    EXPECT_EQ(ReadBytes(rig.Services()), "ftp 21/tcp\r\n") << window;
    EXPECT_TRUE(rig.Host.Launches.empty()) << window;
  }
}

TEST(Run, InstallsThenStartsOnNTWhateverTheInstallGives) {
  // The install may end, outlast its limit or fail to be waited for; the start must follow in each
  // case, and none of them counts as a failure in the exit code.
  for (std::uint32_t outcome : {platform::kWaitObject0, platform::kWaitTimeout, platform::kWaitFailed}) {
    TRig rig;
    rig.Host.WaitOutcome = outcome;
    WriteBytes(rig.Services(), "gds_db 3050/tcp\r\n");
    EXPECT_EQ(dbprep::RunProgram(rig.Host), 0);
    const auto& l = rig.Host.Launches;
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(l[0].Waited);
    EXPECT_EQ(l[0].Mask, 0x540u);
    EXPECT_EQ(l[0].Verb, "Open");
    EXPECT_EQ(l[0].File, "/opt/ib/instsvc.exe");
    EXPECT_EQ(l[0].Parameters, " install /opt/ib/ -auto");
    EXPECT_EQ(l[0].Directory, "/opt/ib/");
    EXPECT_EQ(l[0].Show, 0);
    EXPECT_EQ(l[0].TimeLimit, 10000u);
    EXPECT_FALSE(l[1].Waited);
    EXPECT_EQ(l[1].Verb, "Open");
    EXPECT_EQ(l[1].File, "/opt/ib/instsvc.exe");
    EXPECT_EQ(l[1].Parameters, " start ");
    EXPECT_EQ(l[1].Directory, "/opt/ib/");
    EXPECT_EQ(l[1].Show, 0);
    // The one handle comes from the launch that was waited for, and it must be closed exactly once
    // even when the wait timed out or failed.
    EXPECT_EQ(rig.Host.Closed, std::vector<dbprep::TProcessHandle>{4242});
  }
}

TEST(Run, StartsTheGuardianOn9x) {
  TRig rig(1);
  WriteBytes(rig.Services(), "gds_db 3050/tcp\r\n");
  EXPECT_EQ(dbprep::RunProgram(rig.Host), 0);
  // On 9x there is no install step, just this one launch, and nobody waits for it.
  ASSERT_EQ(rig.Host.Launches.size(), 1u);
  const auto& l = rig.Host.Launches[0];
  EXPECT_FALSE(l.Waited);
  EXPECT_EQ(l.Verb, "Open");
  EXPECT_EQ(l.File, "/opt/ib/ibwatch.exe");
  EXPECT_EQ(l.Parameters, " -a");
  EXPECT_EQ(l.Directory, "/opt/ib/");
  EXPECT_EQ(l.Show, 0);
}

// A launch that does not start ends nothing: the steps after it still run, but each such
// launch gets its own line on standard error and the exit code is 1. No error box: the
// box is for errors that end the run.
TEST(Run, EachLaunchThatDoesNotStartIsReportedAndMakesTheExitCode1) {
  // The field launchOk applies to every launch of the run. On NT the start is tried even though
  // the install did not start, which gives two equal warnings; they are not merged into one.
  struct Case {
    const char* what;
    std::uint32_t platformId;
    bool launchOk;
    std::size_t launches;
    std::vector<std::string> warnings;
  } cases[] = {
      {"NT, both start", 2, true, 2, {}},
      {"NT, neither starts",
       2,
       false,
       2,
       {"Cannot start /opt/ib/instsvc.exe: Permission denied", "Cannot start /opt/ib/instsvc.exe: Permission denied"}},
      {"9x, guardian starts", 1, true, 1, {}},
      {"9x, guardian does not start", 1, false, 1, {"Cannot start /opt/ib/ibwatch.exe: Permission denied"}},
  };
  for (const auto& c : cases) {
    TRig rig(c.platformId);
    WriteBytes(rig.Services(), "gds_db 3050/tcp\r\n");
    rig.Host.LaunchOk = c.launchOk;
    rig.Host.LaunchWhy = "Permission denied";
    EXPECT_EQ(dbprep::RunProgram(rig.Host), c.launchOk ? 0 : 1) << c.what;
    EXPECT_EQ(rig.Host.Warnings, c.warnings) << c.what;
    EXPECT_EQ(rig.Host.Launches.size(), c.launches) << c.what;
    EXPECT_TRUE(rig.Host.Boxes.empty()) << c.what;
    EXPECT_EQ(rig.Store(), kFreshStore) << c.what;
  }
}

TEST(Startup, IsWinNTOnlyForPlatformId2) {
  struct Case {
    bool ok;
    std::uint32_t id;
    bool nt;
  } cases[] = {{true, 2, true}, {true, 1, false}, {true, 3, false}, {false, 2, false}};
  for (const auto& c : cases) {
    // The rig has already run Startup as NT, so the second call below also proves that IsWinNT is
    // worked out anew and not left at its earlier value.
    TRig rig;
    rig.Host.VersionOk = c.ok;
    rig.Host.PlatformId = c.id;
    dbprep::Startup(rig.Host);
    EXPECT_EQ(dbprep::IsWinNT, c.nt) << c.ok << " " << c.id;
    EXPECT_EQ(dbprep::GuardianExe, "ibwatch.exe");
    EXPECT_EQ(dbprep::ServicesFileName, "services");
  }
}

TEST(RunAndWait, MapsLaunchAndWaitOutcomes) {
  // The result is 0 when the program ended, 1 when the time ran out, 2 when the wait failed, 3
  // when nothing was launched and 4 for another wait outcome, here 0x80. Without a launch the
  // outcome is not looked at.
  struct Case {
    bool launches;
    std::uint32_t outcome;
    int result;
  } cases[] = {
      {false, 0, 3},
      {true, platform::kWaitObject0, 0},
      {true, platform::kWaitTimeout, 1},
      {true, platform::kWaitFailed, 2},
      {true, 0x80, 4},
  };
  for (const auto& c : cases) {
    TRig rig;
    rig.Host.LaunchOk = c.launches;
    rig.Host.WaitOutcome = c.outcome;
    EXPECT_EQ(dbprep::RunAndWait(7, "Open", "/x/prog", " a ", "/x/", 0, 1234), c.result) << c.outcome;
    // A launch that failed has no process handle, so there must be nothing to close.
    EXPECT_EQ(rig.Host.Closed.size(), c.launches ? 1u : 0u);
    if (c.launches) {
      EXPECT_EQ(rig.Host.Launches[0].TimeLimit, 1234u);
    }
  }
}

TEST(GetWindowsDir, TakesWhatFitsIntoTheOfferedBytes) {
  TRig rig;
  // With its terminator this path takes 1023 bytes and still fits. One character more and the
  // result is empty: a path that is too long is dropped whole, never cut to a different folder.
  // Setting the field after Startup works because the host is asked at each call.
  rig.Host.WindowsDir = std::string(1022, 'w');
  EXPECT_EQ(dbprep::GetWindowsDir(), rig.Host.WindowsDir);
  rig.Host.WindowsDir = std::string(1023, 'w');
  EXPECT_EQ(dbprep::GetWindowsDir(), "");
}

// "Done." keeps its single full stop, while "Oops" gets one added.
TEST(LastResort, AddsAFullStopOnlyWhenMissing) {
  EXPECT_EQ(dbprep::LastResortText(std::runtime_error("Done.")), "dbprep stopped by an error\nDone.");
  EXPECT_EQ(dbprep::LastResortText(std::runtime_error("Oops")), "dbprep stopped by an error\nOops.");
}

}  // namespace

namespace {

// The verbose account: one line per thing done, or the one reason nothing was.
TEST(Report, SaysWhatTheRunDidOrWhyItDidNothing) {
  const std::string key = "Registry key HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion: ";
  // An empty window means none exists and the run goes ahead. With a window the expected account
  // is one line, whatever the other fields say.
  struct Case {
    const char* what;
    std::uint32_t platformId;
    const char* window;
    bool oldKey;
    std::string services;
    bool launchOk;
    std::uint32_t waitOutcome;
    std::vector<std::string> reports;  // "%s" stands for the services file's path
  } cases[] = {
      {"guardian runs",
       2,
       "IB_Guard",
       true,
       "ftp 21/tcp\r\n",
       true,
       platform::kWaitObject0,
       {"A window of class IB_Guard exists: the server or its guardian is running; nothing done."}},
      {"server runs",
       2,
       "IB_Server",
       false,
       "ftp 21/tcp\r\n",
       true,
       platform::kWaitObject0,
       {"A window of class IB_Server exists: the server or its guardian is running; nothing done."}},
      {"NT, install outlasts its limit",
       2,
       "",
       false,
       "ftp 21/tcp\r\n",
       true,
       platform::kWaitTimeout,
       {key + "written, RootDirectory /opt/ib/.", "Services file %s: added the gds_db entry.",
        "Ran /opt/ib/instsvc.exe with \" install /opt/ib/ -auto\" in /opt/ib/: still running after 10000 ms; "
        "going on.",
        "Started /opt/ib/instsvc.exe with \" start \" in /opt/ib/."}},
      {"NT, nothing launches",
       2,
       "",
       false,
       "gds_db 3050/tcp\r\n",
       false,
       platform::kWaitObject0,
       {key + "written, RootDirectory /opt/ib/.", "Services file %s: already names gds_db; left as it was.",
        "Ran /opt/ib/instsvc.exe with \" install /opt/ib/ -auto\" in /opt/ib/: could not be launched.",
        "Could not start /opt/ib/instsvc.exe with \" start \" in /opt/ib/."}},
      {"9x over an old key",
       1,
       "",
       true,
       "gds_db 3050/tcp\r\n",
       true,
       platform::kWaitObject0,
       {key + "deleted the old key.", key + "written, RootDirectory /opt/ib/.",
        "Services file %s: already names gds_db; left as it was.",
        "Started /opt/ib/ibwatch.exe with \" -a\" in /opt/ib/."}},
  };
  for (const auto& c : cases) {
    TRig rig(c.platformId);
    if (*c.window) rig.Host.Windows = {c.window};
    if (c.oldKey) {
      // Holds only a subkey and no header line. CurrentVersion exists merely as the parent of Old,
      // and that is enough for the account to speak of an old key.
      WriteBytes(rig.Dir.Path() / "registry.reg",
                 "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\Old]\n\"x\"=\"y\"\n");
    }
    WriteBytes(rig.Services(), c.services);
    rig.Host.LaunchOk = c.launchOk;
    rig.Host.WaitOutcome = c.waitOutcome;
    // An install that is still running at its limit gives 0; only launches that did not start give
    // 1.
    EXPECT_EQ(dbprep::RunProgram(rig.Host), c.launchOk ? 0 : 1) << c.what;
    std::vector<std::string> expected = c.reports;
    for (auto& line : expected) {
      // The path is known only once the rig has its temporary folder, so it is filled in here. The
      // 2 is the length of the mark; lines without it stay as they are.
      if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, rig.Services().string());
    }
    // Compares the whole list, so an extra line or a changed order fails as well as a missing
    // line.
    EXPECT_EQ(rig.Host.Reports, expected) << c.what;
  }
}

}  // namespace
