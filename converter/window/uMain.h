#pragma once
// The converter's window: a log box, a progress bar in the status line, a menu with a
// manual run and exit, and a tray icon. The window only wires widgets to the converter
// core: the import run, the configuration and the remote trigger live there.
//
// Threads: the window and all its parts live on the GUI thread and are touched only
// there. A run on a connection thread reports through a TRemoteLink, which posts each
// report to the GUI thread without waiting and drops it once the window is closing.

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmdserver/ZFTPWrapper.h"
#include "converter/core/config.h"
#include "converter/core/import_runner.h"

class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QStatusBar;
class QAction;

namespace converter {

class TfrmMain;

// Shared by the window and the runs on connection threads. The window detaches itself
// when it closes; after that, reports are dropped and nothing reaches the window.
class TRemoteLink {
public:
  explicit TRemoteLink(TfrmMain* window) : FWindow(window) {}
  void Detach();
  // Posts one report to the window; never waits for the GUI thread.
  void PostLog(std::string text);
  void PostStep();
  void PostResetProgress();
  // Bookkeeping of remote runs, so that the program can end only after they have.
  void BeginRun();
  void EndRun();
  void WaitNoRuns();

private:
  template <class F> void Post(F call);
  std::mutex FLock;
  std::condition_variable FRunsDone;
  QPointer<TfrmMain> FWindow;
  int FRuns = 0;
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

  // The import run and one document's import; both delegate to the core.
  std::string RunImport(TRunReporter& reporter);
  void ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath);

  // Report handlers, GUI thread only.
  void ImportLog(const std::string& text);  // one log line (text in GBK)
  void ImportStep();                        // one progress part, wrapping after 20
  void ResetProgress();

  // The rows the log box shows: wrapped rows count one each, a last empty row none.
  int LogRowCount() const;
  int ProgressCount() const noexcept { return FProgressCount; }
  const std::string& RootList() const noexcept { return FRootList; }
  TImportRunner& Runner() noexcept { return *FRunner; }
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
  void StartCommandServer(TRemoteAccount account);
  void RzTrayIcon1Activated(QSystemTrayIcon::ActivationReason reason);
  void RestoreFromTray();
  void LayOutHiddenLog();

  TOptions FOptions;
  std::unique_ptr<TConverterConfig> FIniFile;
  std::string FRootList;
  std::shared_ptr<TImportRunner> FRunner;
  std::shared_ptr<TRemoteLink> FLink;
  bool FClosing = false;
  bool FMenuRunning = false;
  int FProgressCount = 0;
  TClock FClock;
  std::string FServerError;  // why the command server did not start
};

// The window's own icon, drawn at start-up.
QIcon MainIcon();

}  // namespace converter
