#include "converter/window/uMain.h"

#include "converter/core/login_guard.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextBlock>
#include <QTimer>
#include <QAbstractTextDocumentLayout>

#include <exception>

#include "converter/core/log_line.h"
#include "converter/core/remote_trigger.h"
#include "platform/file.h"
#include "platform/text_codec.h"

namespace converter {

namespace {

constexpr int kClientWidth = 352;
constexpr int kClientHeight = 314;
constexpr int kLeft = 308;
constexpr int kTop = 188;
constexpr int kStatusHeight = 19;
constexpr int kPaneWidth = 100;
constexpr int kProgressParts = 20;
constexpr int kMaxLogRows = 500;
// How long the menu run waits for its turn before it lets the window breathe again.
constexpr std::chrono::milliseconds kTurnPoll{20};

// Reports of a menu run: the run is on the GUI thread, so the widgets are updated at
// once (every step and line); the window repaints between reports, at most every
// kBreathEvery, but takes no input until the run returns. Repainting after each of
// thousands of documents would cost more than the documents.
class TWindowReporter final : public TRunReporter {
public:
  explicit TWindowReporter(TfrmMain& window) : FWindow(window) {}
  void Log(const std::string& text) override {
    FWindow.ImportLog(text);
    Breathe();
  }
  void Step() override {
    FWindow.ImportStep();
    Breathe();
  }
  void ResetProgress() override { FWindow.ResetProgress(); }

private:
  static constexpr std::chrono::milliseconds kBreathEvery{30};
  void Breathe() {
    const auto now = std::chrono::steady_clock::now();
    if (now - FLastBreath < kBreathEvery) return;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    FLastBreath = std::chrono::steady_clock::now();
  }
  TfrmMain& FWindow;
  std::chrono::steady_clock::time_point FLastBreath = std::chrono::steady_clock::now();
};

// Reports of a remote run: posted to the GUI thread with their text, never waited for.
class TRemoteReporter final : public TRunReporter {
public:
  explicit TRemoteReporter(std::shared_ptr<TRemoteLink> link) : FLink(std::move(link)) {}
  void Log(const std::string& text) override { FLink->PostLog(text); }
  void Step() override { FLink->PostStep(); }
  void ResetProgress() override { FLink->PostResetProgress(); }

private:
  std::shared_ptr<TRemoteLink> FLink;
};

bool HasTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace

// ---- TRemoteLink ----------------------------------------------------------------

template <class F> void TRemoteLink::Post(F call) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FWindow) return;
  // The window detaches under this lock before it goes, so it is alive here; the
  // guard covers a call that is still queued when it is destroyed.
  QPointer<TfrmMain> guard = FWindow;
  QMetaObject::invokeMethod(
      FWindow.data(),
      [guard, call = std::move(call)]() {
        if (guard) call(*guard);
      },
      Qt::QueuedConnection);
}

void TRemoteLink::Detach() {
  std::lock_guard<std::mutex> lock(FLock);
  FWindow = nullptr;
}

void TRemoteLink::PostLog(std::string text) {
  Post([text = std::move(text)](TfrmMain& w) { w.ImportLog(text); });
}

void TRemoteLink::PostStep() {
  Post([](TfrmMain& w) { w.ImportStep(); });
}

void TRemoteLink::PostResetProgress() {
  Post([](TfrmMain& w) { w.ResetProgress(); });
}

void TRemoteLink::BeginRun() {
  std::lock_guard<std::mutex> lock(FLock);
  ++FRuns;
}

void TRemoteLink::EndRun() {
  std::lock_guard<std::mutex> lock(FLock);
  if (--FRuns == 0) FRunsDone.notify_all();
}

void TRemoteLink::WaitNoRuns() {
  std::unique_lock<std::mutex> lock(FLock);
  FRunsDone.wait(lock, [this] { return FRuns == 0; });
}

// ---- TfrmMain -------------------------------------------------------------------

TfrmMain::TfrmMain(TOptions options, QWidget* parent)
    : QMainWindow(parent), FOptions(std::move(options)) {
  setObjectName("frmMain");
  setWindowTitle(QString::fromUtf8("Karbex转档器"));
  setWindowIcon(MainIcon());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);

  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  MainMenu1->setNativeMenuBar(false);
  N1 = MainMenu1->addMenu(QString::fromUtf8("操作"));
  N1->setObjectName("N1");
  N2 = N1->addAction(QString::fromUtf8("手工导入"));
  N2->setObjectName("N2");
  N3 = N1->addSeparator();
  N3->setObjectName("N3");
  N4 = N1->addAction(QString::fromUtf8("退出"));
  N4->setObjectName("N4");
  connect(N2, &QAction::triggered, this, &TfrmMain::N2Click);
  connect(N4, &QAction::triggered, this, &TfrmMain::N4Click);

  MemoLog = new QPlainTextEdit(this);
  MemoLog->setObjectName("MemoLog");
  MemoLog->setReadOnly(true);
  MemoLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  MemoLog->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  MemoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setCentralWidget(MemoLog);

  RzStatusBar1 = new QStatusBar(this);
  RzStatusBar1->setObjectName("RzStatusBar1");
  RzStatusBar1->setSizeGripEnabled(false);
  RzStatusBar1->setFixedHeight(kStatusHeight);
  RzStatusBar1->setContentsMargins(0, 0, 0, 0);
  RzStatusBar1->setStyleSheet("QStatusBar::item { border: none; }");
  RpFileName = new QLabel(RzStatusBar1);
  RpFileName->setObjectName("RpFileName");
  RpFileName->setFixedWidth(kPaneWidth);
  RzProgressBar = new QProgressBar(RzStatusBar1);
  RzProgressBar->setObjectName("RzProgressBar");
  RzProgressBar->setRange(0, kProgressParts);
  RzProgressBar->setTextVisible(true);
  RzProgressBar->setAlignment(Qt::AlignCenter);
  RzProgressBar->setFixedHeight(kStatusHeight - 2);
  RzGlyphStatus = new QLabel(RzStatusBar1);
  RzGlyphStatus->setObjectName("RzGlyphStatus");
  RzGlyphStatus->setFixedWidth(kPaneWidth);
  RzStatusBar1->addWidget(RpFileName);
  RzStatusBar1->addWidget(RzProgressBar, 1);
  RzStatusBar1->addPermanentWidget(RzGlyphStatus);
  setStatusBar(RzStatusBar1);
  ResetProgress();

  // Menu bar above a client area of fixed size; the window cannot be resized.
  const int height = MainMenu1->sizeHint().height() + kClientHeight;
  setGeometry(kLeft, kTop, kClientWidth, height);
  setFixedSize(kClientWidth, height);

  RzTrayIcon1 = new QSystemTrayIcon(MainIcon(), this);
  RzTrayIcon1->setObjectName("RzTrayIcon1");
  // Hovering over the icon names the program: a tray holds many alike.
  RzTrayIcon1->setToolTip(windowTitle());
  connect(RzTrayIcon1, &QSystemTrayIcon::activated, this, &TfrmMain::RzTrayIcon1Activated);

  ZFTPWrapper1 = std::make_unique<cmdserver::TZFTPWrapper>();

  LayOutHiddenLog();
  FLink = std::make_shared<TRemoteLink>(this);
  FormCreate();
}

TfrmMain::~TfrmMain() {
  if (!FClosing) FormClose();
  ZFTPWrapper1.reset();
  // Remote runs have been told to stop after their current document; they report to
  // nothing now, but they still use the runner and the data files.
  FLink->WaitNoRuns();
}

void TfrmMain::LayOutHiddenLog() {
  // The window starts in the tray, never shown; the log box still has to know how
  // wide it is so that wrapped rows are counted as they will show.
  ensurePolished();
  if (layout()) layout()->activate();
  // Hidden widgets keep their resize events pending: deliver them to the box, which
  // places its viewport, and to the viewport, which sets the width text wraps at.
  QResizeEvent boxResize(MemoLog->size(), QSize());
  QCoreApplication::sendEvent(MemoLog, &boxResize);
  QResizeEvent viewportResize(MemoLog->viewport()->size(), QSize());
  QCoreApplication::sendEvent(MemoLog->viewport(), &viewportResize);
}

void TfrmMain::FormCreate() {
  try {
    FIniFile = std::make_unique<TConverterConfig>(
        FOptions.IniPath.empty() ? TConverterConfig::DefaultPath() : FOptions.IniPath);
    FRootList = FIniFile->RootList();
    FRunner = std::make_shared<TImportRunner>(FRootList);
    if (FOptions.CommandServer) StartCommandServer(FIniFile->RemoteAccount());
  } catch (const std::exception& e) {
    FServerError = e.what();
    // The program goes on without what failed, most likely the command server.
    QMessageBox::critical(this, QCoreApplication::applicationName(),
                          QString::fromStdString(platform::DisplayToUtf8(e.what())));
  }
  if (!FRunner) FRunner = std::make_shared<TImportRunner>(FRootList);
}

void TfrmMain::StartCommandServer(TRemoteAccount account) {
  // A remote run holds the runner and the link, not the window, which may go first.
  auto reporter = std::make_shared<TRemoteReporter>(FLink);
  auto run = RemoteRun(FRunner, reporter);
  auto link = FLink;
  // Failed logins are logged in the window and slowed per address.
  auto guard = std::make_shared<TLoginGuard>(std::move(account), reporter);
  StartRemoteTrigger(*ZFTPWrapper1, std::move(guard), [run, link]() -> std::string {
    link->BeginRun();
    struct TEnd {
      TRemoteLink& Link;
      ~TEnd() { Link.EndRun(); }
    } end{*link};
    return run();
  });
}

void TfrmMain::FormClose() {
  FClosing = true;
  if (FRunner) FRunner->RequestStop();
  FLink->Detach();
  ZFTPWrapper1->SetActive(false);
  FIniFile.reset();
  RzTrayIcon1->hide();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (!FClosing) FormClose();
  event->accept();
  // Hidden to the tray is not closed, so the application does not quit by itself.
  QCoreApplication::quit();
}

std::string TfrmMain::RunImport(TRunReporter& reporter) { return FRunner->RunImport(reporter); }

void TfrmMain::ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath) {
  FRunner->ImportDocument(DocNumber, SourcePath);
}

void TfrmMain::N2Click() {
  if (FMenuRunning || FClosing) return;
  FMenuRunning = true;
  N2->setEnabled(false);
  // A remote run may hold the turn; its reports arrive through the event loop, so
  // the loop keeps going while this run waits.
  std::unique_ptr<TImportRunner::TTurn> turn;
  while (!FClosing && !(turn = FRunner->TryBeginRun(kTurnPoll)))
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (turn) {
    // The run that held the turn posted all its reports before it let go: show them
    // first, so that the lines of the two runs do not mix.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    TWindowReporter reporter(*this);
    try {
      FRunner->RunImportHeld(*turn, reporter);
    } catch (const std::exception& e) {
      ImportLog(e.what());
    }
  }
  turn.reset();
  N2->setEnabled(true);
  FMenuRunning = false;
}

void TfrmMain::N4Click() { close(); }

int TfrmMain::LogRowCount() const {
  QTextDocument* doc = MemoLog->document();
  QAbstractTextDocumentLayout* layout = doc->documentLayout();
  int rows = 0;
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    layout->blockBoundingRect(block);  // lays the block out at the box's width
    rows += block.lineCount();
  }
  if (doc->lastBlock().text().isEmpty()) rows -= doc->lastBlock().lineCount();
  return rows;
}

void TfrmMain::ImportLog(const std::string& text) {
  if (LogRowCount() > kMaxLogRows) MemoLog->clear();
  const std::string line = FClock ? DisplayLogLine(text, FClock()) : DisplayLogLine(text);
  MemoLog->appendPlainText(QString::fromStdString(line));
}

void TfrmMain::ImportStep() {
  if (FProgressCount == kProgressParts) FProgressCount = 0;
  ++FProgressCount;
  RzProgressBar->setValue(FProgressCount);
  RzProgressBar->setFormat(QString("%1%").arg(FProgressCount * 5));
}

void TfrmMain::ResetProgress() {
  FProgressCount = 0;
  RzProgressBar->setValue(0);
  RzProgressBar->setFormat("0%");
}

void TfrmMain::ShowAtStart() {
  // Shown even before a tray host is up: Qt docks the icon when one appears, and
  // again whenever the tray is re-created.
  RzTrayIcon1->show();
  if (HasTray())
    hide();
  else
    showMinimized();  // no tray: the taskbar entry keeps the window reachable
}

std::string TfrmMain::StartLine() const {
  std::string line;
  if (!FOptions.CommandServer)
    line = "no command server";
  else if (ZFTPWrapper1->Active())
    line = "listening on port " + std::to_string(ZFTPWrapper1->BoundPort(0));
  else
    line = "not listening on port " + std::to_string(kRemotePort) +
           (FServerError.empty() ? std::string() : ": " + FServerError);
  const std::string path =
      FIniFile ? FIniFile->FileName() : (FOptions.IniPath.empty() ? TConverterConfig::DefaultPath() : FOptions.IniPath);
  const std::size_t roots = SplitRootList(FRootList).size();
  line += "; configuration " + platform::Utf8ToGbk(path);
  if (!platform::FileExists(path))
    line += " (missing: no roots)";
  else
    line += " (" + std::to_string(roots) + (roots == 1 ? " root)" : " roots)");
  return line;
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized() && HasTray()) {
    // Minimised means in the tray only: drop the taskbar entry once the state settles.
    QTimer::singleShot(0, this, [this] {
      if (isMinimized()) hide();
    });
  }
}

void TfrmMain::RzTrayIcon1Activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) RestoreFromTray();
}

void TfrmMain::RestoreFromTray() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  showNormal();
  raise();
  activateWindow();
}

QIcon MainIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    // A blue tile with a white page sliding into an orange store.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x4e, 0x96));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
    QPainterPath page;
    page.moveTo(18, 8);
    page.lineTo(38, 8);
    page.lineTo(46, 16);
    page.lineTo(46, 36);
    page.lineTo(18, 36);
    page.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.setPen(QPen(QColor(0x1f, 0x4e, 0x96), 2.5));
    for (int y : {18, 24, 30}) p.drawLine(QLineF(23, y, 41, y));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf0, 0x8c, 0x1e));
    p.drawRect(QRectF(10, 42, 44, 14));
    QPolygonF arrow;
    arrow << QPointF(26, 32) << QPointF(38, 32) << QPointF(38, 38) << QPointF(44, 38)
          << QPointF(32, 48) << QPointF(20, 38) << QPointF(26, 38);
    p.drawPolygon(arrow);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace converter
