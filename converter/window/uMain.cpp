#include "converter/window/uMain.h"

#include <QAbstractTextDocumentLayout>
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

#include <exception>

#include "converter/core/log_line.h"
#include "converter/window/autostart.h"
#include "platform/process.h"
#include "platform/text_codec.h"

namespace converter {

namespace {

constexpr int kClientWidth = 352;
constexpr int kClientHeight = 314;
constexpr int kLeft = 308;
constexpr int kTop = 188;
constexpr int kStatusHeight = 19;
constexpr int kPaneWidth = 100;
constexpr int kMaxLogRows = 500;
bool HasTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }
const char* const kCaption = "Karbex转档器";

}  // namespace

// ---- TWindowView ----------------------------------------------------------------

template <class F>
void TWindowView::Post(F call) {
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

void TWindowView::Detach() {
  std::lock_guard<std::mutex> lock(FLock);
  FWindow = nullptr;
}

void TWindowView::Log(const std::string& text, std::time_t when) {
  Post([text, when](TfrmMain& w) { w.ImportLog(text, when); });
}

void TWindowView::Progress(TProgress value, std::size_t steps) {
  Post([value, steps](TfrmMain& w) { w.ShowProgress(value, steps); });
}

void TWindowView::RunStarted(TRunOrigin origin) {
  Post([origin](TfrmMain& w) { w.RunStarted(origin); });
}

void TWindowView::RunEnded(const TRunOutcome& outcome) {
  Post([outcome](TfrmMain& w) { w.RunEnded(outcome); });
}

void TWindowView::FolderCounted(const std::string& folder, std::size_t matches) {
  Post([folder, matches](TfrmMain& w) { w.FolderCounted(folder, matches); });
}

// ---- TfrmMain -------------------------------------------------------------------

TfrmMain::TfrmMain(TOptions options, QWidget* parent) : QMainWindow(parent), FCore(std::move(options)) {
  setObjectName("frmMain");
  setWindowTitle(QString::fromUtf8(kCaption));
  setWindowIcon(MainIcon());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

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
  RzProgressBar->setRange(0, TProgress::kParts);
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
  // Hovering over the icon names the program (a tray holds many alike) and, during a
  // run, how far it is.
  ShowTrayTip();
  connect(RzTrayIcon1, &QSystemTrayIcon::activated, this, &TfrmMain::RzTrayIcon1Activated);

  // The icon's own menu, as a desktop's tray icons have: the window, the manual run and
  // exit (the menu bar's own items, so they grey together), and start at login.
  TrayMenu = new QMenu(this);
  TrayMenu->setObjectName("TrayMenu");
  TrayShow = TrayMenu->addAction(QString::fromUtf8("显示窗口"));
  TrayShow->setObjectName("TrayShow");
  connect(TrayShow, &QAction::triggered, this, &TfrmMain::RestoreFromTray);
  TrayMenu->addAction(N2);
  TrayMenu->addSeparator();
  TrayAutostart = TrayMenu->addAction(QString::fromUtf8("登录时启动"));
  TrayAutostart->setObjectName("TrayAutostart");
  TrayAutostart->setCheckable(true);
  // Looked at each time the menu opens: the entry may have been changed elsewhere.
  connect(TrayMenu, &QMenu::aboutToShow, this,
          [this] { TrayAutostart->setChecked(TAutostart(TAutostart::DefaultPath()).Enabled()); });
  TrayAutostart->setChecked(TAutostart(TAutostart::DefaultPath()).Enabled());
  connect(TrayAutostart, &QAction::triggered, this, &TfrmMain::TrayAutostartClick);
  TrayMenu->addSeparator();
  TrayMenu->addAction(N4);
  RzTrayIcon1->setContextMenu(TrayMenu);

  LayOutHiddenLog();
  FView = std::make_shared<TWindowView>(this);
  FormCreate();
}

TfrmMain::~TfrmMain() {
  // The core, destroyed after this, stops the command server and waits for the runs.
  if (!FCore.Closing()) FormClose();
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
  const std::string failure = FCore.FormCreate(FView);
  // The program goes on without what failed, most likely the command server.
  if (!failure.empty())
    QMessageBox::critical(this, QCoreApplication::applicationName(),
                          QString::fromStdString(platform::DisplayToUtf8(failure)));
}

void TfrmMain::FormClose() {
  FCore.FormClose([this] { FView->Detach(); });
  RzTrayIcon1->hide();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (!FCore.Closing()) FormClose();
  event->accept();
  // Hidden to the tray is not closed, so the application does not quit by itself.
  QCoreApplication::quit();
}

void TfrmMain::ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath) {
  FCore.Service().Runner()->ImportDocument(DocNumber, SourcePath);
}

void TfrmMain::N2Click() {
  // Queued behind any run under way and performed on the service's thread; the item
  // stays grey until the run's end is reported back.
  if (FCore.RequestMenuRun()) N2->setEnabled(false);
}

void TfrmMain::N4Click() { close(); }

void TfrmMain::TrayAutostartClick(bool checked) {
  const TAutostart entry(TAutostart::DefaultPath());
  QString error;
  const bool done = checked ? entry.Enable(QCoreApplication::applicationFilePath(), &error) : entry.Disable(&error);
  if (done) {
    ImportLog((checked ? "Start at login: on (" : "Start at login: off (") + entry.Path().toStdString() + ")");
  } else {
    ImportLog("Start at login cannot be turned " + std::string(checked ? "on" : "off") + ": " +
              entry.Path().toStdString() + ": " + error.toStdString());
  }
  TrayAutostart->setChecked(entry.Enabled());
}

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

void TfrmMain::ImportLog(const std::string& text) { ImportLog(text, std::time(nullptr)); }

void TfrmMain::ImportLog(const std::string& text, std::time_t when) {
  if (LogRowCount() > kMaxLogRows) MemoLog->clear();
  const std::string line = DisplayLogLine(text, FClock ? FClock() : platform::LocalTime(when));
  MemoLog->appendPlainText(QString::fromStdString(line));
}

void TfrmMain::ImportStep() {
  TProgress next = FProgress;
  next.Step();
  ShowProgress(next);
}

void TfrmMain::ResetProgress() { ShowProgress(TProgress()); }

void TfrmMain::ShowProgress(TProgress value, std::size_t steps) {
  if (steps > 0 && FTally.Active()) {
    FTally.Steps(steps);
    ShowTrayTip();
  }
  ShowProgress(value);
}

void TfrmMain::ShowProgress(TProgress value) {
  FProgress = value;
  RzProgressBar->setValue(FProgress.Count());
  RzProgressBar->setFormat(QString::fromStdString(FProgress.Text()));
}

void TfrmMain::RunStarted(TRunOrigin origin) {
  if (origin == TRunOrigin::Local) N2->setEnabled(false);
}

void TfrmMain::RunEnded(const TRunOutcome& outcome) {
  if (outcome.Origin == TRunOrigin::Local) N2->setEnabled(true);
  FTally.Clear();
  ShowTrayTip();
}

void TfrmMain::FolderCounted(const std::string& folder, std::size_t matches) {
  FTally.FolderCounted(folder, matches);
  ShowTrayTip();
}

QString TfrmMain::TrayTip() const {
  QString tip = QString::fromUtf8(kCaption);
  if (FTally.Active()) {
    // "导入中：3 / 40 /site/OTHER/": the folder's documents under way of those it holds.
    tip += QString::fromUtf8("\n导入中：%1 / %2 %3")
               .arg(FTally.FolderDone())
               .arg(FTally.FolderTotal())
               .arg(QString::fromStdString(platform::DisplayToUtf8(FTally.Folder())));
  }
  return tip;
}

void TfrmMain::ShowTrayTip() { RzTrayIcon1->setToolTip(TrayTip()); }

void TfrmMain::ShowAtStart() {
  // Shown even before a tray host is up: Qt docks the icon when one appears, and
  // again whenever the tray is re-created.
  RzTrayIcon1->show();
  if (HasTray())
    hide();
  else
    showMinimized();  // no tray: the taskbar entry keeps the window reachable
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
    arrow << QPointF(26, 32) << QPointF(38, 32) << QPointF(38, 38) << QPointF(44, 38) << QPointF(32, 48)
          << QPointF(20, 38) << QPointF(26, 38);
    p.drawPolygon(arrow);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace converter
