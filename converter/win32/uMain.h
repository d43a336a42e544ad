#pragma once
// The converter's native Windows window: a log box, a status bar with a 20-part progress
// bar, a menu with a manual run and exit, and a tray icon. Like the Qt window, it only
// wires its widgets to the converter core: reading the configuration, the command server,
// closing and the start line are the window core's (window_core.h); the runs, their
// queue, stopping, progress and the remote trigger live in the run service; the window
// shows what the service's view hands it.
//
// Texts are the system's GBK bytes, converted from code page 936 to UTF-16 for the W
// calls, so that the window is right whatever the system's ANSI code page is.
//
// Threads: the window and all its parts live on the thread that made it (the GUI thread)
// and are touched only there. Reports reach it as posted messages (report_post.h); no
// other thread ever waits for it.

#include <windows.h>

#include <memory>
#include <string>

#include "converter/core/run_service.h"
#include "converter/core/window_core.h"
#include "converter/win32/report_post.h"

namespace converter::win32 {

using converter::TWindowOptions;

class TfrmMain {
public:
  static constexpr int kClientWidth = 352;
  static constexpr int kClientHeight = 314;
  static constexpr int kLeft = 308;
  static constexpr int kTop = 188;
  static constexpr int kMaxLogRows = 500;

  // Builds the window and its parts (hidden) and runs FormCreate. Raises
  // std::runtime_error when the window itself cannot be made.
  explicit TfrmMain(TWindowOptions options = {});
  ~TfrmMain();
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  // Where the window goes at start: the tray, or minimised on the taskbar when no tray
  // takes the icon.
  void ShowAtStart();

  // Report handlers, GUI thread only.
  void ImportLog(const std::string& text, std::time_t when);  // one log line (GBK text)
  void ShowProgress(TProgress value);

  // The rows the log box shows: a wrapped line counts one per row, a last empty row none.
  int LogRowCount() const;
  std::wstring LogText() const;
  std::wstring ProgressText() const;
  int ProgressPosition() const;
  bool CommandServerActive() const { return FCore.CommandServerActive(); }
  // The program's first log line: the command port, or why there is none, and the
  // configuration file read with its number of roots, or what is wrong with it.
  std::string StartLine() const { return FCore.StartLine(); }

  HWND Handle() const noexcept { return FHandle; }
  TRunService& Service() noexcept { return FCore.Service(); }

  // Menu items and their command ids.
  static constexpr UINT kIdImport = 2;  // N2 "手工导入"
  static constexpr UINT kIdExit = 4;    // N4 "退出"

  void N2Click();
  void N4Click();

private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateParts();
  void LayOut();
  void FormCreate();
  void FormClose();
  bool AddTrayIcon();
  void RemoveTrayIcon();
  void RestoreFromTray();
  void TakeReport();

  HWND FHandle = nullptr;
  HMENU MainMenu1 = nullptr;
  HMENU N1 = nullptr;
  HWND MemoLog = nullptr;
  HWND RzStatusBar1 = nullptr;
  HWND RzProgressBar = nullptr;
  HFONT FFont = nullptr;
  HICON FIcon = nullptr;
  HICON FSmallIcon = nullptr;
  bool FTrayIconShown = false;
  UINT FTaskbarCreated = 0;

  // The configuration (FIniFile, FRootList), the run service and ZFTPWrapper1, the
  // command server.
  TWindowCore FCore;
  std::shared_ptr<TReportPost> FPost;
};

// Runs the GUI thread's message loop until the window is gone; the exit code.
int RunMessageLoop();

}  // namespace converter::win32
