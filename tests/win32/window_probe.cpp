// Reads karbexconv's window from outside, as another program on the desktop can: the
// caption, whether the window is visible, its client size, whether a menu is open, the
// progress bar's text and position, and the log box's text. Prints one "key=value" line each, in UTF-8.
//
// usage: window_probe.exe     (exit 1 when there is no karbexconv window)
// windows.h before the headers that build on it.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Text(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT got = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return text;
}

void Print(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }

}  // namespace

int main() {
  HWND window = FindWindowW(L"TfrmMain", nullptr);
  if (!window) {
    std::printf("no window\n");
    return 1;
  }
  HWND memo = FindWindowExW(window, nullptr, L"Edit", nullptr);
  HWND status = FindWindowExW(window, nullptr, STATUSCLASSNAMEW, nullptr);
  HWND progress = status ? FindWindowExW(status, nullptr, PROGRESS_CLASSW, nullptr) : nullptr;
  Print("caption", Utf8(Text(window)));
  Print("visible", IsWindowVisible(window) ? "1" : "0");
  RECT client{};
  GetClientRect(window, &client);
  Print("client", std::to_string(client.right) + "x" + std::to_string(client.bottom));
  // An open menu is a window of the system's menu class.
  HWND popup = FindWindowW(L"#32768", nullptr);
  Print("menu_open", popup && IsWindowVisible(popup) ? "1" : "0");
  if (progress) {
    Print("progress_text", Utf8(Text(progress)));
    Print("progress_pos", std::to_string(SendMessageW(progress, PBM_GETPOS, 0, 0)));
  }
  if (memo) {
    Print("log_rows", std::to_string(SendMessageW(memo, EM_GETLINECOUNT, 0, 0)));
    std::wstring log = Text(memo);
    std::wstring lines;
    for (wchar_t c : log)
      if (c != L'\r') lines += c;
    // The log comes last: everything after "log=" to the end is the box's text.
    std::printf("log=%s\n", Utf8(lines).c_str());
  }
  return 0;
}
