#pragma once
// What the converter's two windows (the Qt one and the native Windows one) do alike,
// besides their widgets: FormCreate (read Corvix.Ini, make the run service, start the
// command server), FormClose, the program's start line and the menu run. Each window
// keeps its widgets, its view of the run service and its error box, and calls these.
//
// Threads: the GUI thread only, like the window that owns it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmdserver/ZFTPWrapper.h"
#include "converter/core/config.h"
#include "converter/core/run_service.h"

namespace converter {

struct TWindowOptions {
  std::string IniPath;        // empty: <dir of the executable>/../etc/Corvix.Ini
  bool CommandServer = true;  // off for tests that only look at the window
};

// Who asks for a run from a window's menu, as the run's first line names it.
inline constexpr const char* kMenuClient = "the window's menu";

class TWindowCore {
public:
  explicit TWindowCore(TWindowOptions options);
  // Shuts down: the command server goes, then the service waits for runs under way
  // (told to stop by FormClose) and delivers their last reports.
  ~TWindowCore();
  TWindowCore(const TWindowCore&) = delete;
  TWindowCore& operator=(const TWindowCore&) = delete;

  // FormCreate: reads the configuration, makes the run service reporting to view, and
  // starts the command server. Returns the message for the window's error box when a
  // step failed (the command server, most likely), else "". The service exists either way.
  std::string FormCreate(std::shared_ptr<TRunView> view);

  // FormClose: runs under way stop after their current document; detachView lets the
  // window's view go (a report in flight is dropped, none waits for the window), the
  // service forgets it, the command server stops and the configuration is released.
  void FormClose(const std::function<void()>& detachView);
  bool Closing() const noexcept { return FClosing; }
  // Stops the runs and waits for them (the session ends); after FormClose.
  void Shutdown();

  // N2Click: queues a menu run. True when queued: the window greys its item until the
  // run's end is reported. False once closing or when a menu run is queued already.
  bool RequestMenuRun();

  // The program's first log line: the command port, or why there is none, and the
  // configuration file with its number of roots, or what is wrong with it.
  std::string StartLine() const;

  const std::string& RootList() const noexcept { return FRootList; }
  TRunService& Service() noexcept { return *FService; }
  cmdserver::TZFTPWrapper& Server() noexcept { return *ZFTPWrapper1; }
  bool CommandServerActive() const noexcept { return ZFTPWrapper1 && ZFTPWrapper1->Active(); }

private:
  std::string IniPath() const;

  TWindowOptions FOptions;
  std::unique_ptr<TConverterConfig> FIniFile;
  std::string FRootList;
  std::unique_ptr<cmdserver::TZFTPWrapper> ZFTPWrapper1;
  std::shared_ptr<TRunService> FService;
  bool FClosing = false;
  std::string FServerError;  // why the command server did not start
  TConfigState FConfigState = TConfigState::Missing;
  std::string FConfigStateText;  // kept past FormClose, which releases FIniFile
};

}  // namespace converter
