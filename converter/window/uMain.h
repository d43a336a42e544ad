#pragma once
// The converter's window: a log box, a progress bar in the status line, a menu with a
// manual run and exit, and a tray icon with a menu of its own (show the window, the
// manual run, start at login, exit) and a tip that tells how far a run is. The window
// only wires widgets to the converter core: the runs, their queue, stopping, the progress
// count, the configuration and the remote trigger live there (window_core.h,
// run_service.h).
//
// Threads: the window and all its parts live on the GUI thread and are touched only
// there. The run service reports through a TWindowView, which posts each report to the
// GUI thread without waiting and drops it once the window is closing. A menu run is
// performed on the service's worker thread, so the window keeps answering while a run
// waits for its turn or is under way.

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "converter/core/import_runner.h"
#include "converter/core/run_service.h"
#include "converter/core/run_tally.h"
#include "converter/core/window_core.h"

class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QStatusBar;
class QAction;

namespace converter {

class TfrmMain;

// The window as the run service's view. The window detaches it when it closes; after
// that, reports are dropped and nothing reaches the window.
class TWindowView final : public TRunView {
public:
  explicit TWindowView(TfrmMain* window) : FWindow(window) {}
  void Detach();
  // Each posts one report to the window; none waits for the GUI thread.
  void Log(const std::string& text, std::time_t when) override;
  void Progress(TProgress value, std::size_t steps) override;
  void RunStarted(TRunOrigin origin) override;
  void RunEnded(const TRunOutcome& outcome) override;
  void FolderCounted(const std::string& folder, std::size_t matches) override;

private:
  template <class F>
  void Post(F call);
  std::mutex FLock;
  QPointer<TfrmMain> FWindow;
};

class TfrmMain : public QMainWindow {
  Q_OBJECT
public:
  // Local time for the log lines; empty: the current time.
  using TClock = std::function<std::tm()>;
  using TOptions = TWindowOptions;

  // Builds the window and runs FormCreate.
  explicit TfrmMain(TOptions options = {}, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // One document's import; delegates to the core.
  void ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath);

  // Report handlers, GUI thread only.
  void ImportLog(const std::string& text);                    // one log line (text in GBK), stamped now
  void ImportLog(const std::string& text, std::time_t when);  // stamped with when
  void ImportStep();                                          // one progress part, wrapping after 20
  void ResetProgress();
  void ShowProgress(TProgress value);
  void ShowProgress(TProgress value, std::size_t steps);  // a run's report: steps more documents
  void RunStarted(TRunOrigin origin);
  void RunEnded(const TRunOutcome& outcome);
  void FolderCounted(const std::string& folder, std::size_t matches);

  // The rows the log box shows: wrapped rows count one each, a last empty row none.
  int LogRowCount() const;
  int ProgressCount() const noexcept { return FProgress.Count(); }
  const std::string& RootList() const noexcept { return FCore.RootList(); }
  TRunService& Service() noexcept { return FCore.Service(); }
  std::shared_ptr<TWindowView> View() const { return FView; }
  bool CommandServerActive() const noexcept { return FCore.CommandServerActive(); }
  void SetClock(TClock clock) { FClock = std::move(clock); }

  // Where the window goes at start: the tray, or the taskbar when there is no tray.
  void ShowAtStart();
  // Back from the tray (or the taskbar) to the front: a double click on the icon, the
  // tray menu, or a second start of the program.
  void RestoreFromTray();
  // The program's first log line: the command port, or why there is none, and the
  // configuration file read with its number of roots, or what is wrong with it.
  std::string StartLine() const { return FCore.StartLine(); }

  // The tray icon's tip: the window's name, and while a run goes on how far it is.
  QString TrayTip() const;

  // Parts of the window.
  QMenuBar* MainMenu1 = nullptr;
  QMenu* N1 = nullptr;
  QAction* N2 = nullptr;
  QAction* N3 = nullptr;
  QAction* N4 = nullptr;
  QPlainTextEdit* MemoLog = nullptr;
  QStatusBar* RzStatusBar1 = nullptr;
  QLabel* RpFileName = nullptr;
  QProgressBar* RzProgressBar = nullptr;
  QLabel* RzGlyphStatus = nullptr;
  QSystemTrayIcon* RzTrayIcon1 = nullptr;
  // The tray icon's menu: show the window, 手工导入 (N2), start at login, 退出 (N4).
  QMenu* TrayMenu = nullptr;
  QAction* TrayShow = nullptr;
  QAction* TrayAutostart = nullptr;
  // ZFTPWrapper1, the command server, is the core's (FCore.Server()).

public slots:
  void N2Click();
  void N4Click();
  // Writes or removes the user's autostart entry as the item is checked; on a failure
  // the item shows the entry as it is and the log says why.
  void TrayAutostartClick(bool checked);

protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void FormCreate();
  void FormClose();
  void RzTrayIcon1Activated(QSystemTrayIcon::ActivationReason reason);
  void LayOutHiddenLog();
  void ShowTrayTip();

  TWindowCore FCore;
  std::shared_ptr<TWindowView> FView;
  TProgress FProgress;
  TRunTally FTally;  // how far the run under way is, for the tray tip
  TClock FClock;
};

// The window's own icon, drawn at start-up.
QIcon MainIcon();

}  // namespace converter
