/*
 * Checks how the converter finds its settings file, what it reads from it, and how it writes log
 * lines. The settings tests go through a fixture that writes INI text to a temporary file, builds
 * a TConverterConfig on that path and asks it for the root list and the remote account. The log
 * tests fix the locale first, since date and time are printed in its formats, and then compare
 * whole lines.
 */
#include "converter/core/config.h"
#include "converter/core/import_runner.h"
#include "converter/core/log_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/spawn.h"

namespace fs = std::filesystem;
using converter::TConverterConfig;

TEST(ConverterConfig, LivesInEtcBesideTheExecutablesDirectory) {
  // The result is compared as plain text: ".." stays unresolved, and a program directly under "/"
  // gives "/../etc/Corvix.Ini".
  EXPECT_EQ(TConverterConfig::PathForExecutable("/opt/k/build/bin/karbexconv"), "/opt/k/build/bin/../etc/Corvix.Ini");
  EXPECT_EQ(TConverterConfig::PathForExecutable("/karbex"), "/../etc/Corvix.Ini");
  EXPECT_EQ(fs::path(TConverterConfig::DefaultPath()).filename(), "Corvix.Ini");
}

class ConfigFile : public ::testing::Test {
protected:
  fs::path FPath = fs::temp_directory_path() /
                   ("karbex-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".ini");
  // The temporary stream closes at the end of the statement, so the text is on file before a
  // config opens it.
  void Write(const std::string& text) { std::ofstream(FPath, std::ios::binary) << text; }
  void TearDown() override { fs::remove(FPath); }
};

TEST_F(ConfigFile, ReadsRootsAndAccount) {
  const std::string hash = converter::HashPassword("s3cret pass");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u);
  Write("[VIRTUAL_PATH_1]\nPaths = /a/,/b/ \n[REMOTE]\nUser = ops\nPasswordHash = " + hash + "\n");
  TConverterConfig config(FPath.string());
  // The blanks around the value are dropped, but the comma list stays one string.
  EXPECT_EQ(config.RootList(), "/a/,/b/");
  const auto& account = config.RemoteAccount();
  ASSERT_TRUE(account.IsSet());
  EXPECT_TRUE(account.Check("ops", "s3cret pass"));
  // Name and password must match exactly: a shorter password, a trailing blank or another case is
  // refused.
  EXPECT_FALSE(account.Check("ops", "s3cret pas"));
  EXPECT_FALSE(account.Check("ops", "s3cret pass "));
  EXPECT_FALSE(account.Check("OPS", "s3cret pass"));
  EXPECT_FALSE(account.Check("", ""));
}

TEST_F(ConfigFile, NoAccountOrNoHashRefusesEveryLogin) {
  const std::string hash = converter::HashPassword("x");
  // In turn: no section, a user without a hash, a hash without a user, and a hash that cannot be
  // parsed. An absent user must not match an empty login name.
  for (const std::string& remote :
       std::vector<std::string>{std::string(), "[REMOTE]\nUser=ops\n", "[REMOTE]\nPasswordHash=" + hash + "\n",
                                "[REMOTE]\nUser=ops\nPasswordHash=not-a-hash\n"}) {
    Write("[VIRTUAL_PATH_1]\nPaths=/a/\n" + remote);
    TConverterConfig config(FPath.string());
    EXPECT_FALSE(config.RemoteAccount().Check("ops", "")) << remote;
    EXPECT_FALSE(config.RemoteAccount().Check("", "")) << remote;
  }
  // A file that does not exist reads as empty settings and does not throw.
  TConverterConfig missing((FPath.string() + ".none"));
  EXPECT_EQ(missing.RootList(), "");
  EXPECT_FALSE(missing.RemoteAccount().IsSet());
}

TEST(LogLine, ShowsTheDateAloneAtMidnight) {
  testsupport::SetEnv("LC_ALL", "C");  // the system formats of the C locale: 01/02/26 and 12:34:56
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 26 and 01.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 12;
  tm.tm_min = 34;
  tm.tm_sec = 56;
  EXPECT_EQ(converter::FormatLogLine("text", tm), "[01/02/26 12:34:56] text");
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  EXPECT_EQ(converter::FormatLogLine("\xD7\xAA", tm), "[01/02/26] \xD7\xAA");
  // One second past midnight is enough to bring the time back.
  tm.tm_sec = 1;
  EXPECT_EQ(converter::FormatLogLine("", tm), "[01/02/26 00:00:01] ");
}

// The log's text is GBK for the system's own texts, but names and paths come from the file
// system as they are (UTF-8 here): each is shown decoded by what it is.
TEST(LogLine, ShowsGbkTextsAndFileSystemNamesDecoded) {
  testsupport::SetEnv("LC_ALL", "C");
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 12;
  tm.tm_min = 34;
  tm.tm_sec = 56;
  // The bytes C3 A9 would also pass as a GBK pair, so valid UTF-8 has to win. B0 before a quote
  // fits neither encoding: it becomes U+FFFD and the quote survives.
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {converter::kRunSucceeded, "\u8F6C\u6863\u6210\u529F\uFF01"},  // 转档成功！
      {"\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE...",
       "\u5F00\u59CB\u8F6C\u6362\u666E\u901A\u6587\u672C..."},
      {"\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE...",
       "\u5F00\u59CB\u8F6C\u6362\u516C\u53F8\u6587\u672C..."},
      {"Cannot open file /data/\xE6\x96\x87\xE6\xA1\xA3/OTHER/10000001.htm",  // 文档 in UTF-8
       "Cannot open file /data/\u6587\u6863/OTHER/10000001.htm"},
      {"'100000\xC3\xA9' is not a valid integer value", "'100000\u00E9' is not a valid integer value"},
      {"'1000000\xB0' is not a valid integer value", "'1000000\uFFFD' is not a valid integer value"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converter::DisplayLogLine(c.text, tm), "[01/02/26 12:34:56] " + c.shown) << c.text;
  }
}
