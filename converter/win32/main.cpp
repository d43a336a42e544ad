// karbexconv.exe: the converter's native Windows window, living in the tray.
// windows.h before the headers that build on it.
#include <windows.h>

#include <shellapi.h>

#include <exception>
#include <string>
#include <vector>

#include "converter/win32/single_instance.h"
#include "converter/win32/uMain.h"
#include "converter/win32/wide_text.h"
#include "karbex_version.h"
#include "platform/terminal.h"

namespace {

constexpr const wchar_t* kUsage =
    L"Usage: karbexconv [--help | --version]\r\n"
    L"\r\n"
    L"The Karbex converter: sits in the notification area, imports the loose documents under\r\n"
    L"the roots of Corvix.Ini (<program folder>\\..\\etc\\Corvix.Ini) into their data files when\r\n"
    L"its menu (\u64CD\u4F5C > \u624B\u5DE5\u5BFC\u5165) or a client on TCP port 3077 asks, and logs what it did in\r\n"
    L"its window (double-click the tray icon). One converter runs per user.\r\n"
    L"\r\n"
    L"  -h, --help     print this help and exit\r\n"
    L"  --version      print the version and exit\r\n"
    L"\r\n"
    L"Without a desktop, run `karbex serve` instead.\r\n";

// A window program has no console of its own: it writes to what its standard output is
// (a pipe or a file reads plain lines in UTF-8), else to the console of the program that
// started it, else into a box. The platform layer decides, as for karbex and dbprep.
void Say(const std::wstring& text, bool error) {
  std::wstring lines;
  for (wchar_t c : text)
    if (c != L'\r') lines += c;
  platform::SetStreamText(platform::TStreamText::Utf8);
  if (platform::WriteToStream(error ? platform::TStdStream::Err : platform::TStdStream::Out,
                              converter::win32::WideToUtf8(lines)))
    return;
  MessageBoxW(nullptr, text.c_str(), L"karbexconv", MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> args;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return args;
  for (int i = 1; i < count; ++i) args.emplace_back(list[i]);
  LocalFree(list);
  return args;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  for (const std::wstring& arg : Arguments()) {
    if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
      Say(kUsage, false);
      return 0;
    }
    if (arg == L"--version") {
      Say(L"karbexconv " + converter::win32::Utf8ToWide(karbex::kVersion) + L"\r\n", false);
      return 0;
    }
    Say(L"karbexconv: unknown option " + arg + L" (--help lists the options)\r\n", true);
    return 2;
  }

  converter::win32::TSingleInstance instance(converter::win32::TSingleInstance::DefaultName());
  if (!instance.First() && converter::win32::AskQuitSecondInstance()) return 0;

  try {
    converter::win32::TfrmMain frmMain;
    frmMain.ImportLog(frmMain.StartLine(), std::time(nullptr));
    frmMain.ShowAtStart();
    return converter::win32::RunMessageLoop();
  } catch (const std::exception& e) {
    Say(L"karbexconv: " + converter::win32::GbkToWide(e.what()) + L"\r\n", true);
    return 1;
  }
}
