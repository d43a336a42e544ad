// karbex ls / cat / check / store / rm, run as the administrator runs them.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "karbex_version.h"
#include "test_files.h"
#include "tests/support/portable.h"

namespace {

namespace fs = std::filesystem;
using namespace testfiles;

struct TRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

class ToolTest : public ::testing::Test {
protected:
  void SetUp() override { FDir = ScratchDir(); }
  void TearDown() override { fs::remove_all(FDir); }

  TRun Run(const std::string& args) const {
    const auto out = FDir / "stdout.txt";
    const auto err = FDir / "stderr.txt";
#ifdef _WIN32
    // cmd.exe runs it; karbex.exe lies beside this test program.
    char self[MAX_PATH];
    const std::string tool = fs::path(std::string(self, ::GetModuleFileNameA(nullptr, self, MAX_PATH)))
                                 .replace_filename("karbex.exe")
                                 .string();
    const std::string command = "cd /d \"" + FDir.string() + "\" && \"" + tool + "\" " + args + " >\"" + out.string() +
                                "\" 2>\"" + err.string() + "\"";
    TRun run;
    run.Exit = std::system(("\"" + command + "\"").c_str());
#else
    const std::string command =
        "cd '" + FDir.string() + "' && '" KARBEX_BIN "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    TRun run;
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    auto outBytes = ReadAll(out);
    auto errBytes = ReadAll(err);
    run.Out.assign(outBytes.begin(), outBytes.end());
    run.Err.assign(errBytes.begin(), errBytes.end());
    return run;
  }
  void Source(const std::string& name, const TBytes& bytes) const { WriteAll(FDir / name, bytes); }

  fs::path FDir;
};

// One line on stderr that holds text.
void ExpectOneErrorLine(const TRun& run, const std::string& text) {
  EXPECT_NE(run.Exit, 0);
  EXPECT_NE(run.Err.find(text), std::string::npos) << run.Err;
  EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
}

TEST_F(ToolTest, StoreListCatRemove) {
  const TBytes doc = Pattern(9000, 4);
  Source("a.htm", doc);
  // No --base: the new file takes the base number of 10020005's range (NORM_2.DAT).
  ASSERT_EQ(Run("store NORM_2.DAT 10020005 a.htm").Exit, 0);
  Source("b.htm", Pattern(10, 5));
  ASSERT_EQ(Run("store NORM_2.DAT 10020001 b.htm").Exit, 0);

  TRun ls = Run("ls NORM_2.DAT");
  EXPECT_EQ(ls.Exit, 0);
  EXPECT_NE(ls.Out.find("Base number: 10020001"), std::string::npos) << ls.Out;
  EXPECT_NE(ls.Out.find("10020001        4      1"), std::string::npos) << ls.Out;
  EXPECT_NE(ls.Out.find("10020005        1      3"), std::string::npos) << ls.Out;

  ASSERT_EQ(Run("cat NORM_2.DAT 10020005 -o out.htm").Exit, 0);
  EXPECT_EQ(ReadAll(FDir / "out.htm"), doc);
  TRun raw = Run("cat NORM_2.DAT 10020005 --raw");
  EXPECT_EQ(raw.Out.size(), 3 * 4094u);
  EXPECT_EQ(Run("check NORM_2.DAT").Exit, 0);

  EXPECT_EQ(Run("rm NORM_2.DAT 10020005").Exit, 0);
  ExpectOneErrorLine(Run("cat NORM_2.DAT 10020005"), "File Not Found in this Karbex Data File !");
  EXPECT_EQ(Run("check NORM_2.DAT").Exit, 0);  // freed blocks are free in the bitmap too
}

TEST_F(ToolTest, ErrorsAreOneLineAndNonZero) {
  Source("a.htm", Pattern(100));
  ExpectOneErrorLine(Run("store X.DAT 30000000 a.htm"), "--base");
  EXPECT_FALSE(fs::exists(FDir / "X.DAT"));
  ASSERT_EQ(Run("store X.DAT 30000000 a.htm --base 29999990").Exit, 0);
  ExpectOneErrorLine(Run("store X.DAT 29999989 a.htm"), "karbex: X.DAT: Range Overflow !\n");
  ExpectOneErrorLine(Run("rm X.DAT 40000000"), "File Not Found in this Karbex Data File !");
  ExpectOneErrorLine(Run("store X.DAT 30000001 missing.htm"), "Cannot open file missing.htm: no such file\n");
  ExpectOneErrorLine(Run("rm Y.DAT 30000000"), "Cannot open file Y.DAT: no such file\n");
  EXPECT_FALSE(fs::exists(FDir / "Y.DAT"));
  ExpectOneErrorLine(Run("ls a.htm"), "karbex: a.htm: Invalid Karbex File Type !\n");
  EXPECT_NE(Run("ls").Exit, 0);
}

// A malformed number is a usage error like any other: exit 2, one line with the hint to
// the command's help, nothing touched.
TEST_F(ToolTest, MalformedNumbersAreUsageErrors) {
  Source("a.htm", Pattern(100));
  const struct {
    const char* Args;
    const char* Line;
  } cases[] = {
      {"cat X.DAT abc", "karbex cat: not a document number: abc; try 'karbex cat --help'\n"},
      {"cat X.DAT -5", "karbex cat: not a document number: -5; try 'karbex cat --help'\n"},
      {"cat X.DAT 99999999999", "karbex cat: not a document number: 99999999999; try 'karbex cat --help'\n"},
      {"rm X.DAT 1e5", "karbex rm: not a document number: 1e5; try 'karbex rm --help'\n"},
      {"store X.DAT 10000001 a.htm --base -5", "karbex store: not a document number: -5; try 'karbex store --help'\n"},
      {"repair X.DAT --base abc", "; try 'karbex repair --help'\n"},
#ifndef _WIN32  // map is a Linux command
      {"map X.DAT --width -5", "; try 'karbex map --help'\n"},
#endif
  };
  for (const auto& c : cases) {
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Exit, 2) << c.Args;
    EXPECT_TRUE(run.Err.size() >= std::strlen(c.Line) &&
                run.Err.compare(run.Err.size() - std::strlen(c.Line), std::string::npos, c.Line) == 0)
        << c.Args << ": " << run.Err;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << c.Args << ": " << run.Err;
  }
  EXPECT_FALSE(fs::exists(FDir / "X.DAT"));
}

TEST_F(ToolTest, CheckExitCodes) {
  Source("a.htm", Pattern(9000));
  ASSERT_EQ(Run("store NORM_1.DAT 10000001 a.htm").Exit, 0);
  const auto data = FDir / "NORM_1.DAT";
  // Block 3's next field points back at block 1, and block 2's bit is cleared.
  Patch(data, 0xC000 + 3 * 4096 + 4094, Le16(1));
  Patch(data, 0xA000, {0xD0});
  TRun check = Run("check NORM_1.DAT");
  EXPECT_EQ(check.Exit, 1);
  EXPECT_NE(check.Out.find("the chain loops"), std::string::npos) << check.Out;
  EXPECT_NE(check.Out.find("marked free: 2"), std::string::npos) << check.Out;
  EXPECT_NE(check.Err.find("2 problems"), std::string::npos) << check.Err;
  // The damaged document cannot be read, listing still works.
  ExpectOneErrorLine(Run("cat NORM_1.DAT 10000001"), "Damaged block chain");
  EXPECT_EQ(Run("ls NORM_1.DAT").Exit, 0);

  // Random directory and bitmap under a valid magic, a header claiming the most extents
  // and a file that ends after the header: every command ends, none crashes.
  TBytes hostile = Pattern(0xC00C, 99);
  const TBytes header = {'K', 'A', 'R', 'B', 'E', 'X', 1, 0, 0, 0, 0xFF, 0xFF};
  std::copy(header.begin(), header.end(), hostile.begin() + 0xC000);
  WriteAll(FDir / "H.DAT", hostile);
  EXPECT_EQ(Run("check H.DAT").Exit, 1);
  EXPECT_EQ(Run("ls H.DAT").Exit, 0);
  ExpectOneErrorLine(Run("cat H.DAT 1"), "H.DAT");
  ExpectOneErrorLine(Run("store H.DAT 1 a.htm"), "H.DAT");  // shorter than its header says

  EXPECT_EQ(Run("check a.htm").Exit, 2);
  EXPECT_EQ(Run("check missing.DAT").Exit, 2);
}

TEST_F(ToolTest, HelpDescribesEachSubcommand) {
  for (const char* sub : {"ls", "cat", "check", "store", "rm"}) {
    TRun help = Run(std::string(sub) + " --help");
    EXPECT_EQ(help.Exit, 0) << sub;
    EXPECT_NE(help.Out.find("DATAFILE"), std::string::npos) << sub << help.Out;
  }
  TRun help = Run("--help");
  EXPECT_EQ(help.Exit, 0);
  for (const char* sub : {"ls", "cat", "check", "store", "rm"}) EXPECT_NE(help.Out.find(sub), std::string::npos);
}

// Usage errors exit 2 with a hint to the help of what was typed; help and version exit 0.
TEST_F(ToolTest, UsageConventions) {
  // The git description as of the last configure, after the project's version.
  const std::string kVersionLine = std::string("karbex ") + karbex::kVersion + "\n";
  ASSERT_EQ(kVersionLine.rfind(std::string("karbex ") + KARBEX_VERSION, 0), 0u);
  struct TCase {
    const char* Args;
    int Exit;
    bool OnStdout;
    const char* Text;
  };
  const TCase cases[] = {
      {"", 2, false, "karbex: no command given; try 'karbex --help'\n"},
      {"foo", 2, false, "karbex: unknown command 'foo'; try 'karbex --help'\n"},
      {"help", 0, true, "Usage: karbex [OPTIONS] SUBCOMMAND"},
      {"--help", 0, true, "Usage: karbex [OPTIONS] SUBCOMMAND"},
      {"help store", 0, true, "Usage: karbex store [OPTIONS] DATAFILE NUMBER SOURCE"},
      {"--version", 0, true, kVersionLine.c_str()},
      {"cat NORM_1.DAT", 2, false, "karbex cat: NUMBER is required; try 'karbex cat --help'\n"},
      {"ls a b", 2, false, "try 'karbex ls --help'\n"},
      {"store --bogus A 1 B", 2, false, "try 'karbex store --help'\n"},
      {"serve --port http", 2, false, "try 'karbex serve --help'\n"},
  };
  for (const auto& c : cases) {
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Exit, c.Exit) << c.Args;
    const std::string& stream = c.OnStdout ? run.Out : run.Err;
    EXPECT_NE(stream.find(c.Text), std::string::npos) << c.Args << ": " << stream;
    if (c.Exit == 2) {
      EXPECT_EQ(run.Out, "") << c.Args;  // a usage error is not output
      EXPECT_EQ(run.Err.find("109"), std::string::npos) << c.Args;
    }
  }
}

// What a value is, not its C++ type; the program's own name, not the path it ran from.
TEST_F(ToolTest, HelpNamesValuesAndProgram) {
  for (const char* args :
       {"--help", "ls --help", "cat --help", "store --help", "serve --help", "import --help", "trigger --help"}) {
    const TRun help = Run(args);
    ASSERT_EQ(help.Exit, 0) << args;
    for (const char* word : {" TEXT", " UINT", " INT", "/bin/"})
      EXPECT_EQ(help.Out.find(word), std::string::npos) << args << " shows '" << word << "':\n" << help.Out;
  }
  EXPECT_NE(Run("cat --help").Out.find("-o,--output FILE"), std::string::npos);
  EXPECT_NE(Run("store --help").Out.find("--base NUMBER"), std::string::npos);
  EXPECT_NE(Run("serve --help").Out.find("--port PORT"), std::string::npos);
  EXPECT_NE(Run("trigger --help").Out.find("--host ADDR"), std::string::npos);
}

// The reason a file cannot be opened comes with the name.
TEST_F(ToolTest, OpenFailuresSayWhy) {
  fs::create_directories(FDir / "folder.DAT");
  ExpectOneErrorLine(Run("ls folder.DAT"),
                     "karbex: Cannot open file folder.DAT: permission denied, or not a regular file\n");
  ExpectOneErrorLine(Run("check none/NORM_1.DAT"), "karbex: Cannot open file none/NORM_1.DAT: no such folder\n");
  ExpectOneErrorLine(Run("cat missing.DAT 1"), "karbex: Cannot open file missing.DAT: no such file\n");
}

// A data file of the range table takes the numbers of its own range only, unless forced.
TEST_F(ToolTest, StoreRefusesAnotherRangesNumber) {
  Source("a.htm", Pattern(100));
  struct TCase {
    const char* Args;
    bool Stored;
    const char* Error;
  };
  const TCase cases[] = {
      {"store NORM_1.DAT 10020001 a.htm", false, "it belongs in NORM_2.DAT"},
      {"store NORM_1.DAT 10000000 a.htm", false, "no range holds it"},
      {"store sub/../norm_1.dat 20000001 a.htm", false, "it belongs in FIRM_1.DAT"},
      {"store FIRM_20.DAT 20380000 a.htm", false, "FIRM_20.DAT's range 20380001..20400000"},
      {"store NORM_1.DAT 10000001 a.htm", true, ""},
      {"store NORM_1.DAT 10020000 a.htm", true, ""},
      {"store NORM_1.DAT 10020001 a.htm --force", true, ""},
      {"store OTHER.DAT 10020001 a.htm", true, ""},
  };
  fs::create_directories(FDir / "sub");
  for (const auto& c : cases) {
    const TRun run = Run(c.Args);
    if (c.Stored) {
      EXPECT_EQ(run.Exit, 0) << c.Args << ": " << run.Err;
    } else {
      ExpectOneErrorLine(run, c.Error);
      EXPECT_NE(run.Err.find("--force"), std::string::npos) << run.Err;
    }
  }
  // The refusals created nothing, the forced store landed in NORM_1.DAT's last slot but one.
  if (testsupport::kCaseSensitiveNames) {
    EXPECT_FALSE(fs::exists(FDir / "norm_1.dat"));
  }
  EXPECT_FALSE(fs::exists(FDir / "FIRM_20.DAT"));
  const TRun ls = Run("ls NORM_1.DAT");
  EXPECT_NE(ls.Out.find("Documents:   3"), std::string::npos) << ls.Out;
  EXPECT_NE(ls.Out.find("10020001 "), std::string::npos) << ls.Out;
}

// A data file of the range table whose header gives another base (one byte of the header
// damaged) would file a store under another number and replace an intact document: check
// names it, store and rm refuse it and change nothing, unless forced.
TEST_F(ToolTest, ARangeFileWhoseHeaderGivesAnotherBaseIsRefused) {
  Source("a.htm", Pattern(9000, 1));
  Source("b.htm", Pattern(9000, 2));
  Source("c.htm", Pattern(500, 3));
  ASSERT_EQ(Run("store NORM_1.DAT 10000001 a.htm").Exit, 0);
  ASSERT_EQ(Run("store NORM_1.DAT 10000002 b.htm").Exit, 0);
  TBytes bytes = ReadAll(FDir / "NORM_1.DAT");
  bytes[0xC006] = 0x82;  // base 10000001 becomes 10000002
  WriteAll(FDir / "NORM_1.DAT", bytes);

  const TRun check = Run("check NORM_1.DAT");
  EXPECT_EQ(check.Exit, 1);
  EXPECT_NE(check.Out.find("header: base number 10000002; NORM_1.DAT holds the numbers from 10000001"),
            std::string::npos)
      << check.Out;
  for (const char* args : {"store NORM_1.DAT 10000001 c.htm", "rm NORM_1.DAT 10000002"}) {
    SCOPED_TRACE(args);
    ExpectOneErrorLine(Run(args), "header: base number 10000002; NORM_1.DAT holds the numbers from 10000001");
    EXPECT_EQ(ReadAll(FDir / "NORM_1.DAT"), bytes) << "nothing changed";
  }
  // Forced, the header's base governs: 10000002 lands in slot 0, over a's copy.
  EXPECT_EQ(Run("store NORM_1.DAT 10000002 c.htm --force").Exit, 0);
  const TRun cat = Run("cat NORM_1.DAT 10000002 --raw");
  EXPECT_EQ(cat.Exit, 0) << cat.Err;
  EXPECT_EQ(TBytes(cat.Out.begin(), cat.Out.begin() + 500), Pattern(500, 3));
  EXPECT_EQ(Run("rm NORM_1.DAT 10000002 --force").Exit, 0);
}

// A new data file whose first 64 KiB were lost in a power cut while later blocks
// survived reaches no document: the next store makes it new (65536 bytes again) instead
// of refusing it for ever. One whose directory still holds an entry is refused.
TEST_F(ToolTest, AFileWithZeroHeaderAndDirectoryIsMadeNewByTheNextStore) {
  Source("a.htm", Pattern(100, 7));
  TBytes lost(0xC000 + 6 * 4096, 0);
  std::fill(lost.begin() + 0xC000 + 4096, lost.end(), 0x5A);  // blocks that survived
  WriteAll(FDir / "NORM_1.DAT", lost);
  const TRun store = Run("store NORM_1.DAT 10000005 a.htm");
  EXPECT_EQ(store.Exit, 0) << store.Err;
  EXPECT_EQ(fs::file_size(FDir / "NORM_1.DAT"), 65536u);
  EXPECT_EQ(Run("check NORM_1.DAT").Exit, 0);
  const TRun cat = Run("cat NORM_1.DAT 10000005");
  EXPECT_EQ(TBytes(cat.Out.begin(), cat.Out.end()), Pattern(100, 7));

  lost[4] = 1;  // an entry: some document may still be reached
  WriteAll(FDir / "NORM_2.DAT", lost);
  ExpectOneErrorLine(Run("store NORM_2.DAT 10020001 a.htm"), "Invalid Karbex File Type !");
  EXPECT_EQ(ReadAll(FDir / "NORM_2.DAT"), lost);
}

#ifndef _WIN32
// A data file that is a symbolic link to a missing file can be neither opened nor
// created: the store says so at once instead of waiting for another writer.
TEST_F(ToolTest, ADanglingLinkAsDataFileFailsAtOnceWithTheReason) {
  Source("a.htm", Pattern(100));
  fs::create_symlink(FDir / "gone" / "NORM_1.DAT", FDir / "NORM_1.DAT");
  const auto start = std::chrono::steady_clock::now();
  ExpectOneErrorLine(Run("store NORM_1.DAT 10000001 a.htm"), "Cannot create file NORM_1.DAT: ");
  // Far below the minute a store waits for another writer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
#endif

}  // namespace
