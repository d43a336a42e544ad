// karbex.exe as a Windows user meets it: its text in the console's output code page, or
// in UTF-8 with --utf8, while `cat` writes a document's bytes untouched; and imports over
// a root of 300 characters and over a Chinese root from a Corvix.Ini with a byte-order
// mark, on code page 1252, which holds no Chinese.
#include <windows.h>
// windows.h would rename platform::DeleteFile.
#undef DeleteFile

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "platform/win32/wide_path.h"
#include "tests/platform/win32/win32_test_support.h"

namespace {

using platform::win32::FromWide;
using platform::win32::ToWide;

std::wstring Karbex() {
  std::string path = KARBEX_EXE;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return ToWide(path);
}

HANDLE Inheritable(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(platform::win32::LongPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       0, nullptr);
}

// Runs karbex with arguments (a wide command line, so that no code page stands between),
// standard output and error into files; gives the exit code.
int RunKarbex(const std::wstring& arguments, const std::string& out, const std::string& err) {
  HANDLE outFile = Inheritable(out), errFile = Inheritable(err);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = outFile;
  start.hStdError = errFile;
  std::wstring commandLine = L"\"" + Karbex() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL started =
      ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process);
  ::CloseHandle(outFile);
  ::CloseHandle(errFile);
  if (!started) return -1;
  ::WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  return static_cast<int>(code);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  platform::TFile file;
  ASSERT_EQ(platform::TFile::Open(path, platform::TAccess::ReadWrite, platform::TShare::None,
                                  platform::TDisposition::CreateAlways, file),
            platform::kErrNone);
  file.WriteAt(0, bytes.data(), bytes.size());
}

std::string ReadFile(const std::string& path) {
  platform::TFile file;
  if (platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                            platform::TDisposition::OpenExisting, file) != platform::kErrNone)
    return "<cannot open>";
  std::string bytes(file.SizeAtOpen(), '\0');
  bytes.resize(file.ReadAt(0, bytes.data(), bytes.size()));
  return bytes;
}

// Makes every folder of root below base.
void MakeFolders(const std::string& base, const std::string& root) {
  for (std::size_t at = base.size(); at < root.size(); at = root.find('\\', at) + 1) {
    const int err = platform::MakeDirectory(root.substr(0, root.find('\\', at)));
    ASSERT_TRUE(err == platform::kErrNone || err == platform::kErrFileExists) << err;
  }
}

const std::string kDoneGbk = "\xD7\xAA\xB5\xB5\xB3\xC9\xB9\xA6\xA3\xA1";  // 转档成功！, the run's last line

TEST(KarbexText, ConsoleCodePageOrUtf8AndCatUntouched) {
  ASSERT_EQ(::GetACP(), 1252u);
  // A console of the test's own, whose output code page karbex inherits with it.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole());
  wintest::TTempDir temp("text");
  // A root the code page writes with its own byte for °, in a Corvix.Ini without a mark.
  const std::string root = temp.Path() + "site\xB0\\";
  MakeFolders(temp.Path(), root + "OTHER\\");
  const std::string ini = temp.Path() + "Corvix.Ini";
  wintest::WriteBytes(ini, "[VIRTUAL_PATH_1]\r\nPaths=" + root + "\r\n");
  const std::string document = "<p>" + kDoneGbk + "</p>\n";
  struct TCase {
    UINT CodePage;
    const wchar_t* Option;
    std::string Done, Degree;
  };
  const TCase cases[] = {
      {437, L"", "?????", "\xF8"},
      {936, L"", kDoneGbk, "\xA1\xE3"},
      {437, L"--utf8 ", "\xE8\xBD\xAC\xE6\xA1\xA3\xE6\x88\x90\xE5\x8A\x9F\xEF\xBC\x81", "\xC2\xB0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("code page " + std::to_string(c.CodePage) + (*c.Option ? " --utf8" : ""));
    ASSERT_TRUE(::SetConsoleOutputCP(c.CodePage));
    // Two files of one number: the run names both in a line of its own.
    WriteFile(root + "OTHER\\10000007.htm", document);
    WriteFile(root + "OTHER\\10000007.old.htm", document);
    const std::string out = temp.Path() + "out.txt", err = temp.Path() + "err.txt";
    EXPECT_EQ(RunKarbex(std::wstring(c.Option) + L"import --config \"" + ToWide(ini) + L"\"", out, err), 0)
        << ReadFile(err);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find(c.Done + "\n"), std::string::npos) << text;
    // The folder as Windows writes it, in the same code page as the rest of the line.
    const std::string folder = temp.Path() + "site" + c.Degree + "\\OTHER\\10000007.";
    const std::size_t at = text.find(folder);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(line.find('/'), std::string::npos) << line;
    EXPECT_EQ(RunKarbex(std::wstring(c.Option) + L"cat \"" + ToWide(root) + L"OTHER\\NORM_1.DAT\" 10000007", out, err),
              0);
    EXPECT_EQ(ReadFile(out), document);
  }
}

std::string Utf16Le(const std::wstring& text) {
  std::string bytes = "\xFF\xFE";
  for (wchar_t c : text) bytes += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return bytes;
}

TEST(KarbexText, ImportsOverLongAndChineseRoots) {
  ASSERT_EQ(::GetACP(), 1252u);
  wintest::TTempDir temp("roots");
  std::string longRoot = temp.Path() + "long\\";
  while (longRoot.size() < 300) longRoot += std::string(36, 'x') + "\\";
  // What std::filesystem cannot remove past 260 characters goes first, even after a failure.
  struct TLongCleanup {
    std::string Base, Root;
    ~TLongCleanup() {
      for (const char* name : {"10000001.htm", "10000002.htm", "NORM_1.DAT"})
        platform::DeleteFile(Root + "OTHER\\" + name);
      for (std::string dir = Root + "OTHER\\"; dir.size() > Base.size();) {
        ::RemoveDirectoryW(platform::win32::LongPath(dir).c_str());
        dir = dir.substr(0, dir.find_last_of('\\', dir.size() - 2) + 1);
      }
    }
  } cleanup{temp.Path(), longRoot};
  const std::wstring chinese = ToWide(temp.Path()) + L"\u7AD9\u70B9\\";  // 站点
  const std::string chineseUtf8 =
      "\xEF\xBB\xBF[VIRTUAL_PATH_1]\r\nPaths=" + temp.Path() + "\xE7\xAB\x99\xE7\x82\xB9\\\r\n";
  struct TCase {
    const char* Name;
    std::string Root;  // as the platform names it
    std::string Ini;
  };
  const TCase cases[] = {
      {"short root", temp.Path() + "short\\", "[VIRTUAL_PATH_1]\r\nPaths=" + temp.Path() + "short\\\r\n"},
      {"root of 300 characters", longRoot, "[VIRTUAL_PATH_1]\r\nPaths=" + longRoot + "\r\n"},
      {"Chinese root, UTF-16 file", FromWide(chinese), Utf16Le(L"[VIRTUAL_PATH_1]\r\nPaths=" + chinese + L"\r\n")},
      {"Chinese root, UTF-8 file with a mark", FromWide(chinese), chineseUtf8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeFolders(temp.Path(), c.Root + "OTHER\\");
    WriteFile(c.Root + "OTHER\\10000001.htm", "one");
    WriteFile(c.Root + "OTHER\\10000002.htm", "two");
    const std::string ini = temp.Path() + "Corvix.Ini";
    wintest::WriteBytes(ini, c.Ini);
    const std::string out = temp.Path() + "out.txt", err = temp.Path() + "err.txt";
    ASSERT_EQ(RunKarbex(L"--utf8 import --config \"" + ToWide(ini) + L"\"", out, err), 0) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("stored 2, not deleted 0, failed 0"), std::string::npos) << ReadFile(err);
    EXPECT_TRUE(platform::FileExists(c.Root + "OTHER\\NORM_1.DAT"));
    EXPECT_FALSE(platform::FileExists(c.Root + "OTHER\\10000001.htm"));
    EXPECT_FALSE(platform::FileExists(c.Root + "OTHER\\10000002.htm"));
    // The stored copy reads back, and goes again.
    const std::wstring dataFile = L"\"" + ToWide(c.Root) + L"OTHER\\NORM_1.DAT\" ";
    ASSERT_EQ(RunKarbex(L"cat " + dataFile + L"10000002", out, err), 0) << ReadFile(err);
    EXPECT_EQ(ReadFile(out), "two");
    EXPECT_EQ(RunKarbex(L"rm " + dataFile + L"10000002", out, err), 0) << ReadFile(err);
    EXPECT_NE(RunKarbex(L"cat " + dataFile + L"10000002", out, err), 0);
  }
}

}  // namespace
