// The built dbprep, copied into a temporary installation beside substitute programs that
// record how they were started, run against its own registry store and services file.
#include "platform/windows_lookup.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace dbprep_test;

namespace {

bool AwaitLines(const fs::path& path, std::size_t lines) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) {
      std::string text = ReadBytes(path);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// inst/ holds dbprep and the substitutes, work/ is the directory dbprep is started in
// (with substitutes of its own, for launches by bare name), win/ the Windows directory.
struct TInstall {
  TTempDir Dir{"e2e"};
  fs::path Inst;
  fs::path Work;
  fs::path Store;
  fs::path Record;
  fs::path Stdout;
  fs::path Stderr;

  TInstall() {
    Inst = fs::canonical(Dir.Path()) / "inst";
    Work = fs::canonical(Dir.Path()) / "work";
    Store = Dir.Path() / "registry.reg";
    Record = Dir.Path() / "launches";
    Stdout = Dir.Path() / "stdout";
    Stderr = Dir.Path() / "stderr";
    fs::create_directories(Inst);
    fs::create_directories(Work);
    fs::copy_file(DBPREP_BINARY, Inst / "dbprep");
    for (const auto& [folder, tag] : {std::pair{Inst, std::string()}, std::pair{Work, std::string("cwd-")}}) {
      Substitute(folder / "instsvc.exe", tag + "instsvc", "");
      Substitute(folder / "ibwatch.exe", tag + "ibwatch", "");
    }
  }
  // A program that appends "tag|arguments|working directory" to the record.
  void Substitute(const fs::path& path, const std::string& tag, const std::string& extra) const {
    WriteBytes(path, "#!/bin/sh\n" + extra + "echo \"" + tag + "|$*|$(pwd)$late\" >> " + Q(Record) + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path Services(int platformId) const {
    return platformId == 2 ? Dir.Path() / "win/system32/drivers/etc/services" : Dir.Path() / "win/services";
  }
  int Run(int platformId, const std::string& display = "", const std::string& arguments = "") const {
    std::string command =
        "cd " + Q(Work) + " && env -u DISPLAY KARBEX_REGISTRY=" + Q(Store) + " KARBEX_WINDIR=" + Q(Dir.Path() / "win") +
        " KARBEX_PLATFORM_ID=" + std::to_string(platformId) + (display.empty() ? "" : " DISPLAY=" + display) + " " +
        Q(Inst / "dbprep") + " " + arguments + " > " + Q(Stdout) + " 2> " + Q(Stderr);
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string KeyText() const {
    const std::string root = Inst.string() + "/";
    return "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\n"
           "\"RootDirectory\"=\"" +
           root +
           "\"\n"
           "\"ServerDirectory\"=\"" +
           root +
           "\"\n"
           "\"Version\"=\"WI-V6.0.0\"\n"
           "\"GuardianOptions\"=\"1\"\n"
           "\"DefaultMode\"=\"-r\"\n";
  }
};

TEST(Dbprep, PreparesAndStartsTheServerOnEitherPlatform) {
  for (int platformId : {2, 1}) {
    TInstall install;
    WriteBytes(install.Store,
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion]\r\n"
               "\"RootDirectory\"=dword:00000001\r\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\Sub]\r\n"
               "\"x\"=\"y\"\r\n");
    WriteBytes(install.Services(platformId), "echo 7/tcp\r\nftp 21/tcp");
    EXPECT_EQ(install.Run(platformId), 0);
    EXPECT_EQ(ReadBytes(install.Stderr), "");
    EXPECT_NE(ReadBytes(install.Store).find(install.KeyText()), std::string::npos) << ReadBytes(install.Store);
    EXPECT_EQ(ReadBytes(install.Store).find("Sub"), std::string::npos);
    EXPECT_EQ(ReadBytes(install.Services(platformId)), "echo 7/tcp\r\nftp 21/tcp" + kEntryAppended);
    const std::string root = install.Inst.string();
    if (platformId == 2) {
      ASSERT_TRUE(AwaitLines(install.Record, 2));
      EXPECT_EQ(ReadBytes(install.Record),
                "instsvc|install " + root + "/ -auto|" + root + "\ninstsvc|start|" + root + "\n");
    } else {
      ASSERT_TRUE(AwaitLines(install.Record, 1));
      EXPECT_EQ(ReadBytes(install.Record), "ibwatch|-a|" + root + "\n");
    }
  }
}

// A broken installation does not pass for a working one: each launch that does not
// start is named on standard error with the system's reason, the steps go on, and the
// exit code is 1.
TEST(Dbprep, EachLaunchThatDoesNotStartIsNamedOnStandardError) {
  struct Case {
    const char* what;
    int platformId;
    const char* program;
    const char* reason;
    int lines;  // NT tries the installer twice: install, then start
  } cases[] = {
      {"installer missing", 2, "missing", "No such file or directory", 2},
      {"installer not executable", 2, "plain", "Permission denied", 2},
      {"installer a script without #!", 2, "bare", "Exec format error (not a program; a script needs a #! line)", 2},
      {"guardian missing", 1, "missing", "No such file or directory", 1},
      {"guardian a script without #!", 1, "bare", "Exec format error (not a program; a script needs a #! line)", 1},
  };
  for (const auto& c : cases) {
    TInstall install;
    const fs::path program = install.Inst / (c.platformId == 2 ? "instsvc.exe" : "ibwatch.exe");
    const std::string kind = c.program;
    fs::remove(program);
    if (kind == "plain") WriteBytes(program, "#!/bin/sh\necho ran >> " + Q(install.Record) + "\n");
    if (kind == "bare") {
      WriteBytes(program, "echo ran >> " + Q(install.Record) + "\n");
      fs::permissions(program, fs::perms::owner_all);
    }
    WriteBytes(install.Services(c.platformId), "gds_db 3050/tcp\r\n");
    EXPECT_EQ(install.Run(c.platformId), 1) << c.what;
    std::string expected;
    for (int i = 0; i < c.lines; ++i) expected += "Cannot start " + program.string() + ": " + c.reason + "\n";
    EXPECT_EQ(ReadBytes(install.Stderr), expected) << c.what;
    // The steps before the launches were all done.
    EXPECT_NE(ReadBytes(install.Store).find(install.KeyText()), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(install.Record)) << c.what;
  }
}

TEST(Dbprep, MissingServicesFileEndsWithTheReportAndStartsNothing) {
  TInstall install;
  fs::create_directories(install.Services(2).parent_path());
  EXPECT_EQ(install.Run(2), 1);
  const std::string err = ReadBytes(install.Stderr);
  EXPECT_EQ(err.substr(0, 18), "Application Error\n");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
  const std::string tail = "\n" + install.Services(2).string() + ": File not found.\n";
  ASSERT_GE(err.size(), tail.size()) << err;
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  // The store did not exist before: it holds the key's section alone.
  EXPECT_EQ(ReadBytes(install.Store), "Windows Registry Editor Version 5.00\n\n" + install.KeyText() + "\n");
  EXPECT_FALSE(fs::exists(install.Record));
}

// Without the right to write the store the key cannot be created, and no server root
// can be read back: programs of the installer's and guardian's names in the folder dbprep
// was started from are not run; the run ends with the report.
TEST(Dbprep, WithoutRightToTheStoreStartsNothing) {
  for (int platformId : {2, 1}) {
    TInstall install;
    const std::string before = "Windows Registry Editor Version 5.00\n\n";
    WriteBytes(install.Store, before);
    fs::permissions(install.Store, fs::perms::owner_read);
    WriteBytes(install.Services(platformId), "gds_db 3050/tcp\r\n");
    EXPECT_EQ(install.Run(platformId), 1);
    EXPECT_EQ(ReadBytes(install.Store), before);
    const std::string err = ReadBytes(install.Stderr);
    EXPECT_NE(err.find("\nNo server root in 'RootDirectory' of key "
                       "'\\Software\\Borland\\Interbase\\CurrentVersion'; nothing was started.\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(install.Record));
  }
}

// A store in a folder that others may write (and so swap the store between the write
// and its read-back) is refused before anything is written, naming the store and why.
TEST(Dbprep, AStoreAnotherUserCouldSwapIsRefusedBeforeAnythingIsWritten) {
  TInstall install;
  const std::string before = "Windows Registry Editor Version 5.00\n\n";
  WriteBytes(install.Store, before);
  WriteBytes(install.Services(2), "ftp 21/tcp\r\n");
  fs::permissions(install.Dir.Path(), fs::perms(0777));
  EXPECT_EQ(install.Run(2), 1);
  EXPECT_EQ(ReadBytes(install.Stderr),
            "Application Error\ndbprep stopped by a registry error\nRegistry store " + install.Store.string() +
                " cannot be trusted: folder " + install.Dir.Str() +
                " is writable by group or others without the sticky bit; nothing was written.\n");
  EXPECT_EQ(ReadBytes(install.Store), before);
  EXPECT_EQ(ReadBytes(install.Services(2)), "ftp 21/tcp\r\n");
  EXPECT_FALSE(fs::exists(install.Record));
}

// A store that cannot be read as a whole ends the run with the report, saying why, and
// is left as it is: a FIFO (refused at once, not waited on for ever), keys nested
// 50,000 deep (once a stack overflow), characters beyond 8 bits.
TEST(Dbprep, AStoreItCannotReadEndsTheRunAndStaysAsItWas) {
  struct Case {
    const char* what;
    std::string bytes;  // empty: a FIFO
    const char* problem;
  } cases[] = {
      {"FIFO", "", ": not a regular file"},
      {"50,000 levels",
       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE" +
           [] {
             std::string chain;
             for (int i = 0; i < 50000; ++i) chain += "\\k";
             return chain;
           }() +
           "]\n\"v\"=\"1\"\n",
       ": keys nested deeper than 512 levels (line 3)"},
      {"UTF-16 beyond 8 bits", std::string("\xFF\xFE[\0\x3A\x4E]\0", 8), ": characters beyond 8 bits"},
  };
  for (const auto& c : cases) {
    TInstall install;
    if (c.bytes.empty()) {
      ASSERT_EQ(::mkfifo(install.Store.c_str(), 0644), 0);
    } else {
      WriteBytes(install.Store, c.bytes);
    }
    WriteBytes(install.Services(2), "gds_db 3050/tcp\r\n");
    EXPECT_EQ(install.Run(2, "", "-v"), 1) << c.what;
    const std::string out = ReadBytes(install.Stdout);
    EXPECT_NE(out.find("nothing written (" + install.Store.string() + c.problem + ")."), std::string::npos)
        << c.what << ": " << out;
    const std::string err = ReadBytes(install.Stderr);
    EXPECT_EQ(err.rfind("Application Error\n", 0), 0u) << c.what << ": " << err;
    EXPECT_NE(err.find("nothing was started (" + install.Store.string() + c.problem + ").\n"), std::string::npos)
        << c.what << ": " << err;
    if (c.bytes.empty()) {
      EXPECT_TRUE(fs::is_fifo(install.Store)) << c.what;
    } else {
      EXPECT_EQ(ReadBytes(install.Store), c.bytes) << c.what;
    }
    EXPECT_FALSE(fs::exists(install.Record)) << c.what;
  }
}

// --help and --version print and do nothing else; any other argument is a usage error.
TEST(Dbprep, CommandLine) {
  struct Case {
    std::string arguments;
    int exitCode;
    std::string out;  // what standard output starts with
    bool usageError;
  } cases[] = {
      {"--help", 0, "Makes the InterBase 6 server", false},
      {"-h", 0, "Makes the InterBase 6 server", false},
      {"--version", 0, std::string("dbprep ") + DBPREP_VERSION + "\n", false},
      {"ignored", 2, "", true},
      {"-x", 2, "", true},
      {"-v extra", 2, "", true},
      {"--verbose=3", 2, "", true},
      {"--help-me", 2, "", true},
  };
  for (const auto& c : cases) {
    TInstall install;
    WriteBytes(install.Services(2), "ftp 21/tcp\r\n");
    EXPECT_EQ(install.Run(2, "", c.arguments), c.exitCode) << c.arguments;
    const std::string out = ReadBytes(install.Stdout);
    const std::string err = ReadBytes(install.Stderr);
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.arguments;
    if (c.usageError) {
      EXPECT_EQ(out, "") << c.arguments;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.arguments << ": " << err;
      EXPECT_EQ(err.rfind("dbprep: ", 0), 0u) << err;
      EXPECT_NE(err.find("dbprep --help"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << c.arguments;
      if (c.arguments != "--version") {
        EXPECT_NE(out.find("-v,--verbose"), std::string::npos) << out;
      }
    }
    // Nothing done.
    EXPECT_FALSE(fs::exists(install.Store)) << c.arguments;
    EXPECT_FALSE(fs::exists(install.Store.string() + ".lock")) << c.arguments;
    EXPECT_EQ(ReadBytes(install.Services(2)), "ftp 21/tcp\r\n") << c.arguments;
    EXPECT_FALSE(fs::exists(install.Record)) << c.arguments;
  }
}

// -v says what was done; without it a successful run says nothing.
TEST(Dbprep, VerboseSaysWhatItDid) {
  for (bool verbose : {true, false}) {
    TInstall install;
    WriteBytes(install.Services(1), "ftp 21/tcp\r\n");
    EXPECT_EQ(install.Run(1, "", verbose ? "-v" : ""), 0);
    ASSERT_TRUE(AwaitLines(install.Record, 1));
    const std::string root = install.Inst.string() + "/";
    EXPECT_EQ(ReadBytes(install.Stdout),
              verbose ? "Registry key HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion: written, "
                        "RootDirectory " +
                            root +
                            ".\n"
                            "Services file " +
                            install.Services(1).string() +
                            ": added the gds_db entry.\n"
                            "Started " +
                            root + "ibwatch.exe with \" -a\" in " + root + ".\n"
                      : "");
    EXPECT_EQ(ReadBytes(install.Stderr), "");
  }
}

// Takes the full ten seconds of the install's time limit.
TEST(Dbprep, StartFollowsAnInstallThatOutlastsTheTimeLimit) {
  TInstall install;
  const fs::path go = install.Dir.Path() / "go";
  const fs::path finished = install.Dir.Path() / "finished";
  install.Substitute(install.Inst / "instsvc.exe", "instsvc",
                     "if [ \"$1\" = install ]; then echo \"instsvc|$*|$(pwd)\" >> " + Q(install.Record) +
                         "; while [ ! -e " + Q(go) + " ]; do sleep 0.1; done; touch " + Q(finished) +
                         "; exit 0; fi\n[ -e " + Q(finished) + " ] && late=' after the install'\n");
  WriteBytes(install.Services(2), "gds_db 3050/tcp\r\n");
  EXPECT_EQ(install.Run(2), 0);
  ASSERT_TRUE(AwaitLines(install.Record, 2));
  WriteBytes(go, "");
  const std::string root = install.Inst.string();
  EXPECT_EQ(ReadBytes(install.Record),
            "instsvc|install " + root + "/ -auto|" + root + "\ninstsvc|start|" + root + "\n");
  for (int i = 0; i < 3000 && !fs::exists(finished); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A program we start with pipes on its standard input and output.
class TChild {
public:
  TChild(const std::vector<std::string>& argv, const std::string& display) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::setenv("DISPLAY", display.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FIn = in[1];
    FOut = out[0];
  }
  ~TChild() {
    if (FIn >= 0) ::close(FIn);
    if (FOut >= 0) ::close(FOut);
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  // The first line it prints; empty when it ends first.
  std::string FirstLine() {
    std::string line;
    char c;
    while (::read(FOut, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
};

// An X server of our own on a display number nobody uses.
class TXServer {
public:
  // With authority, only clients that hold its cookie get in.
  explicit TXServer(const fs::path& authority = {}) {
    // Xvfb picks a free display itself and names it on our pipe once it listens: no two
    // tests running at once can end up on one server.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"};
    if (!authority.empty()) {
      argv.push_back("-auth");
      argv.push_back(authority.string());
    }
    FServer = std::make_unique<TChild>(argv, "");
    const std::string number = FServer->FirstLine();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      FServer.reset();
      return;
    }
    FDisplay = ":" + number;
  }
  bool Up() const { return FServer != nullptr; }
  const std::string& Display() const { return FDisplay; }

private:
  std::string FDisplay;
  std::unique_ptr<TChild> FServer;
};

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

// Looks for a window with the process's DISPLAY set to the test server's.
bool WindowExists(const std::string& display, const std::string& className) {
  ::setenv("DISPLAY", display.c_str(), 1);
  bool found = platform::TopLevelWindowExists(className);
  ::unsetenv("DISPLAY");
  return found;
}

TEST(Dbprep, LeavesEverythingAloneWhileAGuardianWindowExists) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TXServer x;
  ASSERT_TRUE(x.Up());
  {
    TChild window({DBPREP_X_WINDOW, "IB_Guard"}, x.Display());
    ASSERT_EQ(window.FirstLine(), "ready");
    EXPECT_TRUE(WindowExists(x.Display(), "IB_Guard"));
    EXPECT_TRUE(WindowExists(x.Display(), "ib_GUARD"));
    EXPECT_FALSE(WindowExists(x.Display(), "IB_Server"));
    EXPECT_FALSE(WindowExists(x.Display(), "IB_Guar"));
    EXPECT_FALSE(WindowExists("", "IB_Guard"));

    TInstall install;
    WriteBytes(install.Services(2), "ftp 21/tcp\r\n");
    EXPECT_EQ(install.Run(2, x.Display()), 0);
    EXPECT_FALSE(fs::exists(install.Store));
    EXPECT_EQ(ReadBytes(install.Services(2)), "ftp 21/tcp\r\n");
    EXPECT_EQ(ReadBytes(install.Stderr), "");
    EXPECT_FALSE(fs::exists(install.Record));
  }
  // Once the guardian's window is gone, the same display lets the run go ahead.
  for (int i = 0; i < 3000 && WindowExists(x.Display(), "IB_Guard"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TChild other({DBPREP_X_WINDOW, "Other"}, x.Display());
  ASSERT_EQ(other.FirstLine(), "ready");
  TInstall second;
  WriteBytes(second.Services(1), "gds_db 3050/tcp\r\n");
  EXPECT_EQ(second.Run(1, x.Display()), 0);
  EXPECT_TRUE(AwaitLines(second.Record, 1));
}

// Class names are told apart without regard to case, as the original platform did.
TEST(Dbprep, AGuardianWindowCountsWhateverTheCaseOfItsClass) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TXServer x;
  ASSERT_TRUE(x.Up());
  TChild window({DBPREP_X_WINDOW, "ib_guard"}, x.Display());
  ASSERT_EQ(window.FirstLine(), "ready");
  TInstall install;
  WriteBytes(install.Services(2), "ftp 21/tcp\r\n");
  EXPECT_EQ(install.Run(2, x.Display()), 0);
  EXPECT_FALSE(fs::exists(install.Store));
  EXPECT_FALSE(fs::exists(install.Record));
}

// A display that does not let us in has no windows for us, and the run says nothing
// about it.
TEST(Dbprep, ADisplayThatRefusesUsIsNoDisplayAndStaysSilent) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TTempDir dir("xauth");
  // One cookie for every display (family "wild"); dbprep is not given it.
  auto field = [](const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
  };
  WriteBytes(dir.Path() / "authority",
             std::string("\xFF\xFF") + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field("0123456789abcdef"));
  TXServer x(dir.Path() / "authority");
  ASSERT_TRUE(x.Up());
  TInstall install;
  WriteBytes(install.Services(1), "gds_db 3050/tcp\r\n");
  const char* old = std::getenv("XAUTHORITY");
  const std::string saved = old ? old : "";
  ::setenv("XAUTHORITY", (dir.Path() / "none").c_str(), 1);
  EXPECT_EQ(install.Run(1, x.Display()), 0);
  if (old) {
    ::setenv("XAUTHORITY", saved.c_str(), 1);
  } else {
    ::unsetenv("XAUTHORITY");
  }
  EXPECT_EQ(ReadBytes(install.Stderr), "");
  EXPECT_TRUE(AwaitLines(install.Record, 1));
}

TEST(WindowLookup, FindsAClientInAWindowManagersFrame) {
  if (!OnPath("Xvfb") || !OnPath("jwm")) GTEST_SKIP() << "Xvfb or jwm is not installed";
  TXServer x;
  ASSERT_TRUE(x.Up());
  TChild manager({"jwm"}, x.Display());
  TChild window({DBPREP_X_WINDOW, "IB_Server", "--wait-reparent"}, x.Display());
  ASSERT_EQ(window.FirstLine(), "ready");
  EXPECT_TRUE(WindowExists(x.Display(), "IB_Server"));
  EXPECT_FALSE(WindowExists(x.Display(), "IB_Guard"));
}

}  // namespace
