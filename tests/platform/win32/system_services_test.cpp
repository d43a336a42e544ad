// Text conversion over code page 936, the system facts the starter asks for, and the
// last-resort error box, on the system itself.
#include "platform/launch.h"
#include "platform/system_info.h"
#include "platform/text_codec.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

// The header's names, not the system's macros of the same names.
#undef GetModuleFileName
#undef GetWindowsDirectory

#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(TextCodecOnWindows, TheSystemsChineseTextsRoundTrip) {
  struct TText {
    const char* Utf8;
    const char* Gbk;
  };
  const TText texts[] = {
      {"转档成功！", "\xD7\xAA\xB5\xB5\xB3\xC9\xB9\xA6\xA3\xA1"},
      {"操作", "\xB2\xD9\xD7\xF7"},
      {"手工导入", "\xCA\xD6\xB9\xA4\xB5\xBC\xC8\xEB"},
      {"退出", "\xCD\xCB\xB3\xF6"},
      {"Karbex转档器", "Karbex\xD7\xAA\xB5\xB5\xC6\xF7"},
      {"开始转换普通文本...", "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE..."},
      {"开始转换公司文本...", "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE..."},
      {" 代码/口令不正确，或用户已过期！",
       " \xB4\xFA\xC2\xEB/"
       "\xBF\xDA\xC1\xEE\xB2\xBB\xD5\xFD\xC8\xB7\xA3\xAC\xBB\xF2\xD3\xC3\xBB\xA7\xD2\xD1\xB9\xFD\xC6\xDA\xA3\xA1"},
      {"plain ASCII\r\n", "plain ASCII\r\n"},
      {"", ""},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(platform::Utf8ToGbk(t.Utf8), t.Gbk) << t.Utf8;
    EXPECT_EQ(platform::GbkToUtf8(t.Gbk), t.Utf8) << t.Utf8;
    EXPECT_EQ(platform::DisplayToUtf8(t.Gbk), t.Utf8) << t.Utf8;
    EXPECT_EQ(platform::DisplayToUtf8(t.Utf8), t.Utf8) << t.Utf8;
  }
}

TEST(TextCodecOnWindows, WhatIsNotGbkOrHasNoGbkFormIsReplacedAndTheRestKept) {
  struct TCase {
    std::string In;
    std::string Out;
  };
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const TCase decoded[] = {
      {"\xCD\xCB\xFF"
       "A",
       "退" + bad + "A"},                 // a byte that is no lead byte
      {"A\xCD", "A" + bad},               // a lead byte cut off at the end
      {"\xCD\x20\xCD\xCB", bad + " 退"},  // a trail byte out of range: it stays itself
  };
  for (const auto& c : decoded) EXPECT_EQ(platform::GbkToUtf8(c.In), c.Out);
  const TCase encoded[] = {
      {"退\xF0\x9F\x98\x80出", "\xCD\xCB?\xB3\xF6"},  // an emoji has no GBK form
      {"x\xC3(y", "x?(y"},                            // bytes that are no UTF-8
  };
  for (const auto& c : encoded) EXPECT_EQ(platform::Utf8ToGbk(c.In), c.Out);
}

TEST(SystemInfoOnWindows, WhatTheStarterAsksOfTheSystem) {
  std::uint32_t id = 0;
  ASSERT_EQ(platform::GetPlatformId(id), platform::kErrNone);
  EXPECT_EQ(id, platform::kPlatformWin32NT);

  const std::string self = platform::GetModuleFileName();
  EXPECT_TRUE(platform::IsAbsolutePath(self)) << self;
  EXPECT_EQ(self, wintest::OwnFolder() + self.substr(self.find_last_of('\\') + 1));
  EXPECT_EQ(self.substr(self.size() - 4), ".exe");

  char expected[MAX_PATH] = {};
  const UINT length = ::GetSystemWindowsDirectoryA(expected, sizeof expected);
  ASSERT_GT(length, 0u);
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  // What fits is copied with its NUL; what does not leaves the buffer alone and gives
  // the size it needs.
  EXPECT_EQ(platform::GetWindowsDirectory(buffer, length + 1), length);
  EXPECT_EQ(std::string(buffer), std::string(expected));
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(platform::GetWindowsDirectory(buffer, length), length + 1);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
  EXPECT_EQ(platform::kPathDelimiter, '\\');
}

TEST(SystemInfoOnWindows, TheReadOnlyAttribute) {
  wintest::TTempDir dir("ro");
  const std::string plain = dir.Path() + "plain.txt";
  const std::string locked = dir.Path() + "locked.txt";
  wintest::WriteBytes(plain, "x");
  wintest::WriteBytes(locked, "x");
  ASSERT_TRUE(::SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(platform::IsReadOnlyFile(plain));
  EXPECT_TRUE(platform::IsReadOnlyFile(locked));
  EXPECT_FALSE(platform::IsReadOnlyFile(dir.Path() + "missing.txt"));
  ::CreateDirectoryA((dir.Path() + "rodir").c_str(), nullptr);
  ::SetFileAttributesA((dir.Path() + "rodir").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(platform::IsReadOnlyFile(dir.Path() + "rodir"));
  ::SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::SetFileAttributesA((dir.Path() + "rodir").c_str(), FILE_ATTRIBUTE_DIRECTORY);
}

// The box's texts as the system shows them: the texts of its controls.
struct TBoxSeen {
  std::string Texts;
};

BOOL CALLBACK CollectText(HWND child, LPARAM param) {
  char text[512] = {};
  ::GetWindowTextA(child, text, sizeof text);
  reinterpret_cast<TBoxSeen*>(param)->Texts += std::string(text) + "|";
  return TRUE;
}

TEST(ErrorBoxOnWindows, ShowsTheTextUnderTheTitleUntilClosed) {
  const std::string title = "Application Error " + std::to_string(::GetCurrentProcessId());
  std::thread box([&] { platform::ShowErrorBox(title, "dbprep stopped by an error\nFile not found."); });
  TBoxSeen seen;
  HWND window = nullptr;
  for (int i = 0; i < 3000 && !window; ++i) {
    window = ::FindWindowA("#32770", title.c_str());
    if (!window) ::Sleep(10);
  }
  ASSERT_NE(window, nullptr);
  // The box exists before its texts are filled in.
  for (int i = 0; i < 3000 && seen.Texts.find("File not found.") == std::string::npos; ++i) {
    if (i) ::Sleep(10);
    seen.Texts.clear();
    ::EnumChildWindows(window, CollectText, reinterpret_cast<LPARAM>(&seen));
  }
  EXPECT_NE(seen.Texts.find("dbprep stopped by an error\nFile not found."), std::string::npos) << seen.Texts;
  EXPECT_NE(seen.Texts.find("OK|"), std::string::npos) << seen.Texts;
  EXPECT_EQ(seen.Texts.find("Cancel"), std::string::npos) << seen.Texts;
  ::PostMessageA(window, WM_COMMAND, IDOK, 0);
  box.join();
  EXPECT_EQ(::FindWindowA("#32770", title.c_str()), nullptr);
}

}  // namespace
