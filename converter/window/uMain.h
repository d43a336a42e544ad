#pragma once
// The converter's window: a log box, a progress bar in the status line, a menu with a
// manual run and exit, and a tray icon. The window only wires widgets to the converter
// core: the runs, their queue, stopping, the progress count, the configuration and the
// remote trigger live there (run_service.h).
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

#include "cmdserver/ZFTPWrapper.h"
#include "converter/core/config.h"
#include "converter/core/import_runner.h"
#include "converter/core/run_service.h"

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

private:
  template <class F> void Post(F call);
  std::mutex FLock;
  QPointer<TfrmMain> FWindow;
};

struct TWindowOptions {
  std::string IniPath;        // empty: <dir of the executable>/../etc/Corvix.Ini
  bool CommandServer = true;  // off for tests that only look at the window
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
  void ImportLog(const std::string& text);                   // one log line (text in GBK), stamped now
  void ImportLog(const std::string& text, std::time_t when); // stamped with when
  void ImportStep();                                          // one progress part, wrapping after 20
  void ResetProgress();
  void ShowProgress(TProgress value);
  void RunStarted(TRunOrigin origin);
  void RunEnded(const TRunOutcome& outcome);

  // The rows the log box shows: wrapped rows count one each, a last empty row none.
  int LogRowCount() const;
  int ProgressCount() const noexcept { return FProgress.Count(); }
  const std::string& RootList() const noexcept { return FRootList; }
  TRunService& Service() noexcept { return *FService; }
  std::shared_ptr<TWindowView> View() const { return FView; }
  bool CommandServerActive() const noexcept { return ZFTPWrapper1->Active(); }
  void SetClock(TClock clock) { FClock = std::move(clock); }

  // Where the window goes at start: the tray, or the taskbar when there is no tray.
  void ShowAtStart();
  // The program's first log line (GBK): the command port, or why there is none, and the
  // configuration file read with its number of roots.
  std::string StartLine() const;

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
  std::unique_ptr<cmdserver::TZFTPWrapper> ZFTPWrapper1;

public slots:
  void N2Click();
  void N4Click();

protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void FormCreate();
  void FormClose();
  void RzTrayIcon1Activated(QSystemTrayIcon::ActivationReason reason);
  void RestoreFromTray();
  void LayOutHiddenLog();

  TOptions FOptions;
  std::unique_ptr<TConverterConfig> FIniFile;
  std::string FRootList;
  std::shared_ptr<TRunService> FService;
  std::shared_ptr<TWindowView> FView;
  bool FClosing = false;
  TProgress FProgress;
  TClock FClock;
  std::string FServerError;  // why the command server did not start
};

// The window's own icon, drawn at start-up.
QIcon MainIcon();

}  // namespace converter
