// karbex ls / cat / check / store / rm, run as the administrator runs them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_files.h"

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
    const std::string command =
        "cd '" + FDir.string() + "' && '" KARBEX_BIN "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    TRun run;
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  ExpectOneErrorLine(Run("store X.DAT 29999989 a.htm"), "Range Overflow !");
  ExpectOneErrorLine(Run("rm X.DAT 40000000"), "File Not Found in this Karbex Data File !");
  ExpectOneErrorLine(Run("store X.DAT 30000001 missing.htm"), "Cannot open file missing.htm");
  ExpectOneErrorLine(Run("rm Y.DAT 30000000"), "Cannot open file Y.DAT");
  EXPECT_FALSE(fs::exists(FDir / "Y.DAT"));
  ExpectOneErrorLine(Run("ls a.htm"), "Invalid Karbex File Type !");
  ExpectOneErrorLine(Run("cat X.DAT -5"), "");
  ExpectOneErrorLine(Run("cat X.DAT 99999999999"), "not a document number");
  EXPECT_NE(Run("ls").Exit, 0);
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

}  // namespace
