#include "converter/win32/uMain.h"

#include <commctrl.h>
#include <shellapi.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "converter/core/log_line.h"
#include "converter/win32/wide_text.h"
#include "platform/process.h"
#include "platform/text_codec.h"

namespace converter::win32 {
namespace {

constexpr wchar_t kClassName[] = L"TfrmMain";
constexpr wchar_t kProgramName[] = L"karbexconv";
// The window's texts, in GBK as the system keeps them.
constexpr const char* kCaption = "Karbex\xD7\xAA\xB5\xB5\xC6\xF7";       // Karbex转档器
constexpr const char* kMenuOperate = "\xB2\xD9\xD7\xF7";                 // 操作
constexpr const char* kMenuImport = "\xCA\xD6\xB9\xA4\xB5\xBC\xC8\xEB";  // 手工导入
constexpr const char* kMenuExit = "\xCD\xCB\xB3\xF6";                    // 退出

constexpr int kStatusHeight = 19;
constexpr int kPaneWidth = 100;
constexpr UINT kTrayIconId = 1;
constexpr int kIdMemo = 10;
constexpr int kIdStatus = 11;
constexpr int kIdProgress = 12;
// The system's stock icon and cursor, named for the W calls (IDI_APPLICATION and
// IDC_ARROW are spelled for the A calls unless the whole program is built for UNICODE).
const LPCWSTR kIdiApplication = MAKEINTRESOURCEW(32512);
const LPCWSTR kIdcArrow = MAKEINTRESOURCEW(32512);

// The service's view: every call comes on the service's delivery thread and is posted to
// the window with its report; nothing here waits for the GUI thread.
class TWindowView final : public TRunView {
public:
  explicit TWindowView(std::shared_ptr<TReportPost> post) : FPost(std::move(post)) {}

  void Log(const std::string& text, std::time_t when) override {
    TReport report;
    report.Kind = TReport::TKind::Log;
    report.Text = text;
    report.When = when;
    FPost->Post(std::move(report));
  }
  void Progress(TProgress value, std::size_t steps) override {
    (void)steps;  // the bar shows the value; merged steps need no more
    TReport report;
    report.Kind = TReport::TKind::Progress;
    report.Progress = value;
    FPost->Post(std::move(report));
  }
  void RunStarted(TRunOrigin origin) override { PostState(TReport::TKind::RunStarted, origin); }
  void RunEnded(const TRunOutcome& outcome) override { PostState(TReport::TKind::RunEnded, outcome.Origin); }

private:
  void PostState(TReport::TKind kind, TRunOrigin origin) {
    TReport report;
    report.Kind = kind;
    report.Origin = origin;
    FPost->Post(std::move(report));
  }
  std::shared_ptr<TReportPost> FPost;
};

// The progress control draws no text of its own: the percentage (its window text) is
// drawn over the bar after the control has painted itself.
LRESULT CALLBACK ProgressProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto inherited = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(inherited));
    return CallWindowProcW(inherited, hwnd, message, wParam, lParam);
  }
  if (message != WM_PAINT) return CallWindowProcW(inherited, hwnd, message, wParam, lParam);
  const LRESULT result = CallWindowProcW(inherited, hwnd, message, wParam, lParam);
  wchar_t text[16] = {};
  const int length = GetWindowTextW(hwnd, text, 16);
  RECT rect;
  GetClientRect(hwnd, &rect);
  HDC dc = GetDC(hwnd);
  HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(GetParent(hwnd), WM_GETFONT, 0, 0)));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  DrawTextW(dc, text, length, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, oldFont);
  ReleaseDC(hwnd, dc);
  return result;
}

HFONT MessageFont() {
  // The system's own message font: on a Chinese system one with Chinese glyphs, and
  // elsewhere one the system links to a Chinese font.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    return CreateFontIndirectW(&metrics.lfMessageFont);
  return nullptr;
}

}  // namespace

TfrmMain::TfrmMain(TWindowOptions options) : FCore(std::move(options)) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  FIcon = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                        GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  FSmallIcon = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = FIcon ? FIcon : LoadIconW(nullptr, kIdiApplication);
  windowClass.hIconSm = FSmallIcon;
  windowClass.hCursor = LoadCursorW(nullptr, kIdcArrow);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kClassName;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw std::runtime_error("cannot register the window class");

  MainMenu1 = CreateMenu();
  N1 = CreatePopupMenu();
  AppendMenuW(N1, MF_STRING, kIdImport, GbkToWide(kMenuImport).c_str());
  AppendMenuW(N1, MF_SEPARATOR, 0, nullptr);  // N3
  AppendMenuW(N1, MF_STRING, kIdExit, GbkToWide(kMenuExit).c_str());
  AppendMenuW(MainMenu1, MF_POPUP, reinterpret_cast<UINT_PTR>(N1), GbkToWide(kMenuOperate).c_str());

  // Single border, title bar with system menu and Minimise, no Maximise, not resizable;
  // a client area of 352 x 314 below the menu bar.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  RECT frame{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, style, TRUE, 0);
  FHandle = CreateWindowExW(0, kClassName, GbkToWide(kCaption).c_str(), style, kLeft, kTop, frame.right - frame.left,
                            frame.bottom - frame.top, nullptr, MainMenu1, instance, this);
  if (!FHandle) {
    DestroyMenu(MainMenu1);
    throw std::runtime_error("cannot create the window");
  }
  // A menu bar that wraps would take client height: keep the client at its size.
  RECT client;
  GetClientRect(FHandle, &client);
  if (client.bottom != kClientHeight) {
    RECT outer;
    GetWindowRect(FHandle, &outer);
    SetWindowPos(FHandle, nullptr, 0, 0, outer.right - outer.left,
                 outer.bottom - outer.top + kClientHeight - client.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  FTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  CreateParts();
  FPost = std::make_shared<TReportPost>(FHandle);
  FormCreate();
}

TfrmMain::~TfrmMain() {
  if (!FCore.Closing()) FormClose();
  if (FHandle) DestroyWindow(FHandle);
  // Runs under way stop after their current document; a remote run's connection
  // thread holds the service and may still be inside one.
  FCore.Shutdown();
  if (FFont) DeleteObject(FFont);
  if (FIcon) DestroyIcon(FIcon);
  if (FSmallIcon) DestroyIcon(FSmallIcon);
}

void TfrmMain::CreateParts() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  FFont = MessageFont();
  HFONT font = FFont ? FFont : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));

  // Vertical scroll bar only: long lines wrap.
  MemoLog = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0,
                            kClientWidth, kClientHeight - kStatusHeight, FHandle,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdMemo)), instance, nullptr);
  SendMessageW(MemoLog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SendMessageW(MemoLog, EM_SETLIMITTEXT, 0, 0);  // no cap: 500 rows are kept, not 30,000 characters

  RzStatusBar1 = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, FHandle,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdStatus)), instance, nullptr);
  SendMessageW(RzStatusBar1, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SendMessageW(RzStatusBar1, SB_SETMINHEIGHT, kStatusHeight - 2 * GetSystemMetrics(SM_CYBORDER), 0);
  // RpFileName | RzProgressBar | RzGlyphStatus: the two text panes stay empty.
  int edges[3] = {kPaneWidth, kClientWidth - kPaneWidth, -1};
  SendMessageW(RzStatusBar1, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges));

  RzProgressBar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 0, 0, 0, 0, RzStatusBar1,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdProgress)), instance, nullptr);
  SendMessageW(RzProgressBar, PBM_SETRANGE32, 0, TProgress::kParts);
  SendMessageW(RzProgressBar, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(GetSysColor(COLOR_BTNFACE)));
  SetWindowLongPtrW(RzProgressBar, GWLP_USERDATA, GetWindowLongPtrW(RzProgressBar, GWLP_WNDPROC));
  SetWindowLongPtrW(RzProgressBar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ProgressProc));
  ShowProgress(TProgress());
  LayOut();
}

void TfrmMain::LayOut() {
  if (!RzStatusBar1) return;
  RECT client;
  GetClientRect(FHandle, &client);
  SendMessageW(RzStatusBar1, WM_SIZE, 0, 0);  // the bar places itself along the bottom
  RECT status;
  GetWindowRect(RzStatusBar1, &status);
  const int statusHeight = status.bottom - status.top;
  MoveWindow(MemoLog, 0, 0, client.right, client.bottom - statusHeight, TRUE);
  RECT pane;
  SendMessageW(RzStatusBar1, SB_GETRECT, 1, reinterpret_cast<LPARAM>(&pane));
  MoveWindow(RzProgressBar, pane.left + 1, pane.top + 1, pane.right - pane.left - 2, pane.bottom - pane.top - 2, TRUE);
}

void TfrmMain::FormCreate() {
  const std::string failure = FCore.FormCreate(std::make_shared<TWindowView>(FPost));
  // The program goes on without what failed, most likely the command server.
  if (!failure.empty())
    MessageBoxW(FHandle, Utf8ToWide(platform::DisplayToUtf8(failure)).c_str(), kProgramName,
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void TfrmMain::FormClose() {
  // A view call waiting for room in the post's queue is let go by the detach.
  FCore.FormClose([this] { FPost->Detach(); });
  RemoveTrayIcon();
}

bool TfrmMain::AddTrayIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FHandle;
  data.uID = kTrayIconId;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kWmTrayIcon;
  data.hIcon = FSmallIcon ? FSmallIcon : LoadIconW(nullptr, kIdiApplication);
  // Hovering over the icon names the program: a tray holds many alike.
  const std::wstring tip = GbkToWide(kCaption);
  lstrcpynW(data.szTip, tip.c_str(), static_cast<int>(sizeof data.szTip / sizeof data.szTip[0]));
  FTrayIconShown = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return FTrayIconShown;
}

void TfrmMain::RemoveTrayIcon() {
  if (!FTrayIconShown) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FHandle;
  data.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  FTrayIconShown = false;
}

void TfrmMain::ShowAtStart() {
  // Minimised at start means in the tray only; without a tray, on the taskbar.
  if (!AddTrayIcon()) ShowWindow(FHandle, SW_SHOWMINNOACTIVE);
}

void TfrmMain::RestoreFromTray() {
  ShowWindow(FHandle, IsIconic(FHandle) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(FHandle);
}

void TfrmMain::N2Click() {
  // The run is performed on the service's worker in its turn; the window stays live.
  if (FCore.RequestMenuRun()) EnableMenuItem(N1, kIdImport, MF_BYCOMMAND | MF_GRAYED);
}

void TfrmMain::N4Click() { PostMessageW(FHandle, WM_CLOSE, 0, 0); }

int TfrmMain::LogRowCount() const {
  if (GetWindowTextLengthW(MemoLog) == 0) return 0;
  int rows = static_cast<int>(SendMessageW(MemoLog, EM_GETLINECOUNT, 0, 0));
  const LRESULT lastStart = SendMessageW(MemoLog, EM_LINEINDEX, rows - 1, 0);
  if (lastStart >= 0 && SendMessageW(MemoLog, EM_LINELENGTH, lastStart, 0) == 0) --rows;
  return rows;
}

std::wstring TfrmMain::LogText() const {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(MemoLog)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(MemoLog, text.data(), static_cast<int>(text.size()))));
  return text;
}

void TfrmMain::ImportLog(const std::string& text, std::time_t when) {
  if (LogRowCount() > kMaxLogRows) SetWindowTextW(MemoLog, L"");
  std::wstring line = Utf8ToWide(DisplayLogLine(text, platform::LocalTime(when)));
  const int length = GetWindowTextLengthW(MemoLog);
  if (length > 0) line.insert(0, L"\r\n");
  SendMessageW(MemoLog, EM_SETSEL, length, length);
  SendMessageW(MemoLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  SendMessageW(MemoLog, EM_SCROLLCARET, 0, 0);
}

void TfrmMain::ShowProgress(TProgress value) {
  SendMessageW(RzProgressBar, PBM_SETPOS, static_cast<WPARAM>(value.Count()), 0);
  SetWindowTextW(RzProgressBar, Utf8ToWide(value.Text()).c_str());
  InvalidateRect(RzProgressBar, nullptr, TRUE);
}

std::wstring TfrmMain::ProgressText() const {
  wchar_t text[16] = {};
  GetWindowTextW(RzProgressBar, text, 16);
  return text;
}

int TfrmMain::ProgressPosition() const { return static_cast<int>(SendMessageW(RzProgressBar, PBM_GETPOS, 0, 0)); }

void TfrmMain::TakeReport() {
  // Each of the messages stands for the report at the front of the queue. One posted
  // by another program takes a report early; the report's own message then finds the
  // queue empty, so nothing is lost or shown twice.
  std::optional<TReport> report = FPost->Take();
  if (!report) return;
  switch (report->Kind) {
    case TReport::TKind::Log:
      ImportLog(report->Text, report->When);
      break;
    case TReport::TKind::Progress:
      ShowProgress(report->Progress);
      break;
    case TReport::TKind::RunStarted:
      if (report->Origin == TRunOrigin::Local) EnableMenuItem(N1, kIdImport, MF_BYCOMMAND | MF_GRAYED);
      break;
    case TReport::TKind::RunEnded:
      if (report->Origin == TRunOrigin::Local) EnableMenuItem(N1, kIdImport, MF_BYCOMMAND | MF_ENABLED);
      break;
  }
}

LRESULT CALLBACK TfrmMain::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<TfrmMain*>(create->lpCreateParams);
    self->FHandle = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TfrmMain*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->WndProc(message, wParam, lParam);
}

LRESULT TfrmMain::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = FHandle;
  switch (message) {
    case WM_IMPORT_LOG:
    case WM_IMPORT_STEP:
    case kWmRunState:
      TakeReport();
      return 0;
    case kWmTrayIcon:
      // Only a left double click does something; the icon has no menu.
      if (LOWORD(lParam) == WM_LBUTTONDBLCLK) RestoreFromTray();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wParam) == 0 && LOWORD(wParam) == kIdImport) N2Click();
      if (HIWORD(wParam) == 0 && LOWORD(wParam) == kIdExit) N4Click();
      return 0;
    case WM_SIZE:
      // Minimised means in the tray only: the taskbar button goes with the window.
      if (wParam == SIZE_MINIMIZED) {
        if (FTrayIconShown) ShowWindow(FHandle, SW_HIDE);
      } else {
        LayOut();
      }
      return 0;
    case WM_CTLCOLORSTATIC:
      // The read-only log box keeps a window's background, not a dialog's grey.
      if (reinterpret_cast<HWND>(lParam) == MemoLog) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case WM_CLOSE:
      // Title bar Close and "退出" alike.
      if (!FCore.Closing()) FormClose();
      DestroyWindow(FHandle);
      return 0;
    case WM_ENDSESSION:
      // The session ends: stop runs after their current document before the process goes.
      if (wParam && !FCore.Closing()) {
        FormClose();
        FCore.Shutdown();
      }
      return 0;
    case WM_DESTROY:
      RemoveTrayIcon();
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      FHandle = nullptr;
      break;
    default:
      // The taskbar was made again (the shell restarted): the icon must be added anew.
      if (FTaskbarCreated != 0 && message == FTaskbarCreated && FTrayIconShown) {
        FTrayIconShown = false;
        AddTrayIcon();
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

int RunMessageLoop() {
  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) return 1;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace converter::win32
