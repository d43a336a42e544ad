// Paths of the Windows backend: long ones (the \\?\ prefix), characters the ANSI code
// page cannot hold (marked in the path string), their display, and a Corvix.Ini with a
// byte-order mark. The Windows leg runs on code page 1252, which holds no Chinese.
#include <windows.h>
// windows.h would rename platform::DeleteFile.
#undef DeleteFile

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/dir_search.h"
#include "platform/display_path.h"
#include "platform/durable.h"
#include "platform/file.h"
#include "platform/folder_lock.h"
#include "platform/ini.h"
#include "platform/text_codec.h"
#include "platform/win32/wide_path.h"
#include "tests/platform/win32/win32_test_support.h"

namespace {

using platform::win32::FromWide;
using platform::win32::LongPath;
using platform::win32::ToWide;

const std::wstring kSite = L"\u7AD9\u70B9";  // 站点
const std::string kSiteUtf8 = "\xE7\xAB\x99\xE7\x82\xB9";

TEST(WidePath, DisplayPathIsWindowsFormAndResolvesDots) {
  const std::pair<std::string, std::string> cases[] = {
      {"Z:/srv/karbex/bin/../etc/Corvix.Ini", "Z:\\srv\\karbex\\etc\\Corvix.Ini"},
      {"Z:\\srv\\site\\OTHER/NORM_1.DAT", "Z:\\srv\\site\\OTHER\\NORM_1.DAT"},
      {"C:/a/./b//c/", "C:\\a\\b\\c\\"},
      {"C:/a/b/..", "C:\\a\\"},
      {"C:/..", "C:\\"},
      {"//server/share/x/../../y", "\\\\server\\share\\y"},
      {"rel/../../up/", "..\\up\\"},
      {"./", "."},
      {"\\\\?\\C:\\kept\\..\\as is", "\\\\?\\C:\\kept\\..\\as is"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(platform::DisplayPath(path), shown) << path;
}

TEST(WidePath, LongPathIsWholeAndPrefixed) {
  EXPECT_EQ(LongPath("C:/x/./z/../y"), L"\\\\?\\C:\\x\\y");
  EXPECT_EQ(LongPath("C:/x/folder/"), L"\\\\?\\C:\\x\\folder\\");
  EXPECT_EQ(LongPath("//server/share/dir/f.txt"), L"\\\\?\\UNC\\server\\share\\dir\\f.txt");
  EXPECT_EQ(LongPath("\\\\?\\C:\\given"), L"\\\\?\\C:\\given");
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  std::wstring base = cwd;
  if (base.back() != L'\\') base += L'\\';
  EXPECT_EQ(LongPath("rel/f"), L"\\\\?\\" + base + L"rel\\f");
}

TEST(WidePath, CharactersTheCodePageLacksAreMarkedAndComeBack) {
  ASSERT_EQ(::GetACP(), 1252u) << "the Windows leg runs Wine with code page 1252";
  const std::wstring wide = L"C:\\" + kSite + L"\\caf\u00E9\\";
  const std::string narrow = FromWide(wide);
  // é is the code page's own byte; each Chinese character is marked.
  EXPECT_EQ(narrow, "C:\\\x01\xE7\xAB\x99\x01\xE7\x82\xB9\\caf\xE9\\");
  EXPECT_EQ(ToWide(narrow), wide);
  EXPECT_EQ(ToWide(narrow + "OTHER/x"), wide + L"OTHER/x");
  // For a person every character beyond ASCII is marked, and shows as itself among GBK.
  const std::string shown = platform::DisplayPath(narrow);
  EXPECT_EQ(shown, "C:\\\x01\xE7\xAB\x99\x01\xE7\x82\xB9\\caf\x01\xC3\xA9\\");
  const std::string gbkDone = "\xD7\xAA\xB5\xB5";  // 转档 in GBK
  EXPECT_EQ(platform::DisplayToUtf8(shown + ": " + gbkDone),
            "C:\\" + kSiteUtf8 + "\\caf\xC3\xA9\\: \xE8\xBD\xAC\xE6\xA1\xA3");
}

// Every file call of the backend on a folder 300 characters deep, and in a folder whose
// name the code page cannot hold.
TEST(WidePath, FileCallsReachLongAndUnnamedFolders) {
  wintest::TTempDir temp("widepath");
  std::string longRoot = temp.Path();
  while (longRoot.size() < 300) longRoot += std::string(40, 'd') + "\\";
  const std::string chinese = temp.Path() + FromWide(kSite) + "\\";
  for (const std::string& root : {longRoot, chinese}) {
    SCOPED_TRACE(platform::DisplayToUtf8(root));
    // Folder by folder from the temporary one.
    for (std::size_t at = temp.Path().size(); at < root.size(); at = root.find('\\', at) + 1)
      ASSERT_EQ(platform::MakeDirectory(root.substr(0, root.find('\\', at))), platform::kErrNone);
    ASSERT_TRUE(platform::DirectoryExists(root));
    const std::string file = root + "10000001.htm";
    {
      platform::TFile out;
      ASSERT_EQ(platform::TFile::Open(file, platform::TAccess::ReadWrite, platform::TShare::None,
                                      platform::TDisposition::CreateNew, out),
                platform::kErrNone);
      out.WriteAt(0, "hello", 5);
    }
    EXPECT_TRUE(platform::FileExists(file));
    platform::TFileStamp stamp;
    EXPECT_TRUE(platform::GetFileStamp(file, stamp));
    EXPECT_EQ(stamp.Size, 5u);
    platform::TDirSearch search;
    std::string name;
    ASSERT_TRUE(search.First(root + "1*.htm", name));
    EXPECT_EQ(name, "10000001.htm");
    platform::TFolderLock lock;
    EXPECT_EQ(lock.TryLock(root), platform::kErrNone);
    lock.Unlock();
    EXPECT_EQ(platform::SyncDirectory(root), platform::kErrNone);
    search.Close();
    EXPECT_EQ(platform::DeleteFile(file), platform::kErrNone);
    EXPECT_FALSE(platform::FileExists(file));
  }
  // The folder found by a search comes back marked, and opens as it was made.
  platform::TDirSearch search;
  std::string name;
  std::vector<std::string> names;
  for (bool more = search.First(temp.Path() + "*", name); more; more = search.Next(name)) names.push_back(name);
  EXPECT_NE(std::find(names.begin(), names.end(), FromWide(kSite)), names.end());
  // What std::filesystem cannot remove past 260 characters goes first.
  for (std::string dir = longRoot; dir.size() > temp.Path().size();) {
    ::RemoveDirectoryW(LongPath(dir).c_str());
    dir = dir.substr(0, dir.find_last_of('\\', dir.size() - 2) + 1);
  }
}

std::string Utf16(const std::wstring& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (wchar_t c : text) {
    const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

TEST(WidePath, IniWithAByteOrderMarkKeepsWhatTheCodePageCannotHold) {
  wintest::TTempDir temp("ini");
  const std::wstring text = L"; roots\r\n[virtual_path_1]\r\n Paths = \"D:\\" + kSite + L"\\,D:\\caf\u00E9\\\" \r\n";
  const std::string expected = "D:\\\x01\xE7\xAB\x99\x01\xE7\x82\xB9\\,D:\\caf\xE9\\";
  const std::string utf8 =
      "\xEF\xBB\xBF; roots\r\n[virtual_path_1]\r\n Paths = \"D:\\" + kSiteUtf8 + "\\,D:\\caf\xC3\xA9\\\" \r\n";
  const std::pair<const char*, std::string> files[] = {
      {"UTF-16LE", Utf16(text, false)}, {"UTF-16BE", Utf16(text, true)}, {"UTF-8", utf8}};
  for (const auto& [kind, bytes] : files) {
    const std::string path = temp.Path() + kind + ".ini";
    wintest::WriteBytes(path, bytes);
    platform::TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("VIRTUAL_PATH_1", "Paths", "none"), expected) << kind;
    EXPECT_EQ(ini.ReadString("VIRTUAL_PATH_1", "Missing", " kept "), " kept ") << kind;
  }
  // Without a mark the system's reader reads the code page's bytes, as always.
  wintest::WriteBytes(temp.Path() + "plain.ini", "[VIRTUAL_PATH_1]\r\nPaths=D:\\caf\xE9\\\r\n");
  EXPECT_EQ(platform::TIniFile(temp.Path() + "plain.ini").ReadString("VIRTUAL_PATH_1", "Paths", ""), "D:\\caf\xE9\\");
  // A value is cut at 2047 characters, not bytes.
  wintest::WriteBytes(temp.Path() + "long.ini", Utf16(L"[S]\r\nK=" + std::wstring(3000, L'\u70B9') + L"\r\n", false));
  EXPECT_EQ(ToWide(platform::TIniFile(temp.Path() + "long.ini").ReadString("S", "K", "")),
            std::wstring(platform::kIniValueMax, L'\u70B9'));
}

}  // namespace
