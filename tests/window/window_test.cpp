// The window under the offscreen platform: log rows, time stamps, progress, closing.
#include <QAbstractButton>
#include <QAction>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextBlock>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "converter/core/log_line.h"
#include "converter/window/autostart.h"
#include "converter/window/single_instance.h"
#include "converter/window/uMain.h"

using converter::TfrmMain;

namespace {

std::tm LocalTime(int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::mktime(&tm);  // fills in the weekday and day of the year
  return tm;
}

std::unique_ptr<TfrmMain> MakeWindow() {
  TfrmMain::TOptions options;
  options.CommandServer = false;
  auto w = std::make_unique<TfrmMain>(options);
  w->SetClock([] { return LocalTime(12, 34, 56); });
  return w;
}

QStringList Lines(const TfrmMain& w) { return w.MemoLog->toPlainText().split('\n'); }

// A door that a run's thread waits at until the test opens it.
class TGate {
public:
  void Pass() {
    std::unique_lock<std::mutex> lock(FLock);
    FEntered = true;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FOpen; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FEntered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FEntered = false;
  bool FOpen = false;
};

bool WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A site under dir with its Corvix.Ini; returns the ini's path.
QString MakeSite(const QTemporaryDir& dir, const QStringList& documents) {
  const QString site = dir.filePath("site/");
  QDir().mkpath(site + "OTHER");
  QDir().mkpath(site + "ltd");
  for (const QString& doc : documents) WriteBytes(site + doc, "<p>" + doc.toUtf8() + "</p>");
  WriteBytes(dir.filePath("Corvix.Ini"), "[virtual_path_1]\nPaths = " + site.toUtf8() + "\n");
  return dir.filePath("Corvix.Ini");
}

// The menu run is performed off the GUI thread; its end, posted back, enables the item.
void WaitMenuRun(TfrmMain& w) {
  while (!w.N2->isEnabled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QStringList Texts(const QStringList& lines) {
  QStringList texts;
  for (const QString& line : lines) texts << line.section("] ", 1);
  return texts;
}

QString LastLine(const TfrmMain& w) { return w.MemoLog->document()->lastBlock().text(); }

// A text whose log line is about two and a half rows wide: it wraps over three rows.
std::string ThreeRowText(const TfrmMain& w) {
  const QFontMetrics metrics(w.MemoLog->font());
  const int width = w.MemoLog->viewport()->width();
  std::string text;
  const QString prefix = QString::fromStdString(converter::FormatLogLine("", LocalTime(12, 34, 56)));
  while (metrics.horizontalAdvance(prefix + QString::fromStdString(text)) < width * 5 / 2) text += "word ";
  return text;
}

}  // namespace

class TWindowTest : public QObject {
  Q_OBJECT
private slots:
  void LogRows_data() {
    QTest::addColumn<int>("shortLines");
    QTest::addColumn<bool>("withThreeRowLine");
    QTest::addColumn<bool>("emptied");
    QTest::newRow("500 rows: the new line is row 501") << 500 << false << false;
    QTest::newRow("501 rows: emptied first") << 501 << false << true;
    QTest::newRow("497 + a line of 3 rows = 500") << 497 << true << false;
    QTest::newRow("498 + a line of 3 rows = 501") << 498 << true << true;
  }
  void LogRows() {
    QFETCH(int, shortLines);
    QFETCH(bool, withThreeRowLine);
    QFETCH(bool, emptied);
    auto w = MakeWindow();
    QCOMPARE(w->LogRowCount(), 0);
    const std::string longText = ThreeRowText(*w);
    QVERIFY(w->MemoLog->viewport()->width() > 100);  // laid out though never shown
    for (int i = 0; i < shortLines; ++i) w->ImportLog("line " + std::to_string(i));
    if (withThreeRowLine) w->ImportLog(longText);
    QCOMPARE(w->LogRowCount(), shortLines + (withThreeRowLine ? 3 : 0));
    if (withThreeRowLine) QCOMPARE(w->MemoLog->document()->lastBlock().lineCount(), 3);
    w->ImportLog("next");
    QCOMPARE(LastLine(*w), QString("[%1] next").arg(LastLine(*w).mid(1).section(']', 0, 0)));
    if (emptied) {
      QCOMPARE(w->MemoLog->document()->blockCount(), 1);
      QCOMPARE(w->LogRowCount(), 1);
    } else {
      QCOMPARE(w->MemoLog->document()->firstBlock().text().endsWith("line 0"), true);
      QCOMPARE(w->LogRowCount(), shortLines + (withThreeRowLine ? 3 : 0) + 1);
    }
  }

  void LogLineStamp() {
    auto w = MakeWindow();
    w->SetClock([] { return LocalTime(0, 0, 1); });
    w->ImportLog("a");
    const QString oneSecond = LastLine(*w);
    w->SetClock([] { return LocalTime(0, 0, 0); });
    w->ImportLog("a");
    const QString midnight = LastLine(*w);
    // At 00:00:00 exactly the time is left out: the date stands alone.
    QVERIFY2(oneSecond.contains(" 00:00:01] a") || oneSecond.contains(":01"), qPrintable(oneSecond));
    const QString date = oneSecond.mid(1, oneSecond.indexOf(' ') - 1);
    QCOMPARE(midnight, "[" + date + "] a");
    // The text arrives in GBK and is shown decoded; an empty text leaves "] " alone.
    w->SetClock([] { return LocalTime(12, 34, 56); });
    w->ImportLog(converter::kRunSucceeded);
    QVERIFY(LastLine(*w).endsWith(QString::fromUtf8("] 转档成功！")));
    w->ImportLog("");
    QVERIFY(LastLine(*w).endsWith("] "));
  }

  void ProgressWraps() {
    auto w = MakeWindow();
    QCOMPARE(w->RzProgressBar->text(), QString("0%"));
    for (int i = 0; i < 19; ++i) w->ImportStep();
    QCOMPARE(w->RzProgressBar->text(), QString("95%"));
    w->ImportStep();
    QCOMPARE(w->RzProgressBar->text(), QString("100%"));
    QCOMPARE(w->RzProgressBar->value(), 20);
    w->ImportStep();
    QCOMPARE(w->RzProgressBar->text(), QString("5%"));
    QCOMPARE(w->RzProgressBar->value(), 1);
    w->ResetProgress();
    QCOMPARE(w->RzProgressBar->text(), QString("0%"));
    QCOMPARE(w->RzProgressBar->value(), 0);
  }

  void RemoteReportsArriveInOrderWithoutWaiting() {
    auto w = MakeWindow();
    auto view = w->View();
    // The poster is joined before the GUI thread looks at its events: a post that
    // waited for the GUI thread would never return.
    std::thread poster([view] {
      for (int i = 0; i < 30; ++i) view->Log("line " + std::to_string(i), std::time(nullptr));
      converter::TProgress progress;
      progress.Step();
      view->Progress(progress, 1);
      progress.Step();
      view->Progress(progress, 1);
    });
    poster.join();
    QCOMPARE(w->LogRowCount(), 0);
    QCoreApplication::processEvents();
    const QStringList lines = Lines(*w);
    QCOMPARE(lines.size(), 30);
    for (int i = 0; i < 30; ++i) QVERIFY(lines[i].endsWith("] line " + QString::number(i)));
    QCOMPARE(w->ProgressCount(), 2);
    QCOMPARE(w->RzProgressBar->text(), QString("10%"));
    // Posts still queued when the window goes, and posts after it closed, reach nothing.
    view->Log("queued", std::time(nullptr));
    w.reset();
    QCoreApplication::processEvents();
    view->Log("after", std::time(nullptr));
    QCoreApplication::processEvents();
  }

  // The menu run queues behind a remote run that holds the turn: the click returns at
  // once with the item grey, the window answers meanwhile, and the two runs' lines
  // follow each other whole.
  void MenuRunWaitsForARemoteRunWithoutFreezing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TfrmMain::TOptions options;
    options.IniPath = MakeSite(dir, {"OTHER/10000001.htm", "OTHER/10000002.htm", "OTHER/10000003.htm"}).toStdString();
    options.CommandServer = false;
    TfrmMain w(options);
    TGate gate;
    auto first = std::make_shared<std::atomic<bool>>(true);
    w.Service().Runner()->SetTraceHook(
        [&gate, first](converter::TTraceEvent e, const std::string&, const std::string&) {
          if (e == converter::TTraceEvent::Stored && first->exchange(false)) gate.Pass();
        });
    std::string reply;
    std::thread remote([&] { reply = w.Service().RunRemote(); });
    gate.WaitEntered();  // the remote run holds the turn now

    w.N2->trigger();
    QVERIFY(!w.N2->isEnabled());
    QCOMPARE(w.Service().Waiting(), std::size_t(1));
    w.N2->trigger();  // a second click while one waits adds nothing
    QCOMPARE(w.Service().Waiting(), std::size_t(1));
    QCoreApplication::processEvents();  // the window answers while both wait

    gate.Open();
    remote.join();
    WaitMenuRun(w);
    QCOMPARE(reply, std::string(converter::kRunSucceeded));
    QCOMPARE(Texts(Lines(w)),
             QStringList({QString::fromUtf8("开始转换普通文本..."),
                          "Import run: stored 3, not deleted 0, failed 0, left 0 (bad name 0, out of range 0, same "
                          "number as another 0)",
                          QString::fromUtf8("转档成功！"), "Import run started by the window's menu",
                          "Import run: stored 0, not deleted 0, failed 0, left 0 (bad name 0, out of range 0, same "
                          "number as another 0)",
                          QString::fromUtf8("转档成功！")}));
    QCOMPARE(w.RzProgressBar->text(), QString("0%"));
    QVERIFY(!QFile::exists(dir.filePath("site/OTHER/10000003.htm")));
  }

  // The steps of a run reach the bar: with 22 documents in a folder, the 21 steps
  // wrap once, and the run's end empties it.
  void RemoteRunProgressReachesTheBar() {
    QTemporaryDir dir;
    QStringList docs;
    for (int i = 1; i <= 22; ++i) docs << QString("OTHER/%1.htm").arg(10000000 + i);
    TfrmMain::TOptions options;
    options.IniPath = MakeSite(dir, docs).toStdString();
    options.CommandServer = false;
    TfrmMain w(options);
    std::vector<int> seen;
    QObject::connect(w.RzProgressBar, &QProgressBar::valueChanged, [&](int v) { seen.push_back(v); });
    std::thread remote([&] { w.Service().RunRemote(); });
    remote.join();
    w.Service().WaitDelivered();
    QCoreApplication::processEvents();
    // However many steps were merged on the way, the last shown before the end is
    // the 21st: one part after the wrap.
    QVERIFY(seen.size() >= 2);
    QCOMPARE(seen[seen.size() - 2], 1);
    QCOMPARE(seen.back(), 0);
    QCOMPARE(w.RzProgressBar->text(), QString("0%"));
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) QVERIFY(seen[i] >= 1 && seen[i] <= 20);
    QCOMPARE(Texts(Lines(w)).last(), QString::fromUtf8("转档成功！"));
  }

  void MenuRunOverASite() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString site = dir.filePath("site/");
    const QString ini = MakeSite(dir, {"OTHER/10000001.htm", "OTHER/10000002.htm", "ltd/2000000x.htm"});
    auto write = WriteBytes;

    TfrmMain::TOptions options;
    options.IniPath = ini.toStdString();
    options.CommandServer = false;
    TfrmMain w(options);
    QCOMPARE(QString::fromStdString(w.RootList()), site);
    w.N2->trigger();
    QVERIFY(!w.N2->isEnabled());
    WaitMenuRun(w);

    const QStringList texts = Texts(Lines(w));
    QCOMPARE(texts, QStringList({"Import run started by the window's menu", QString::fromUtf8("开始转换普通文本..."),
                                 QString::fromUtf8("开始转换公司文本..."),
                                 "'2000000x' is not a valid integer value (" + site + "ltd/2000000x.htm)",
                                 "Import run: stored 2, not deleted 0, failed 1, left 0 (bad name 0, out of range 0, "
                                 "same number as another 0)",
                                 QString::fromUtf8("转档成功！")}));
    QVERIFY(Lines(w).first().startsWith('['));
    QCOMPARE(w.RzProgressBar->text(), QString("0%"));
    QVERIFY(!QFile::exists(site + "OTHER/10000001.htm"));
    QVERIFY(!QFile::exists(site + "OTHER/10000002.htm"));
    QVERIFY(QFile::exists(site + "OTHER/NORM_1.DAT"));
    QVERIFY(QFile::exists(site + "ltd/2000000x.htm"));
    QVERIFY(w.N2->isEnabled());

    // One document through the window's own ImportDocument.
    QVERIFY(write(site + "ltd/20000001.htm", "<p>firm</p>"));
    w.ImportDocument(20000001, (site + "ltd/20000001.htm").toStdString());
    QVERIFY(!QFile::exists(site + "ltd/20000001.htm"));
    QVERIFY(QFile::exists(site + "ltd/FIRM_1.DAT"));
  }

  void CommandServerFailureShowsTheErrorBoxAndGoesOn() {
    QTemporaryDir dir;
    const std::string ini = dir.filePath("Corvix.Ini").toStdString();  // no file: no roots
    QStringList boxes;
    QTimer dismiss;  // answers every error box, as a user would
    QObject::connect(&dismiss, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxes << box->windowTitle() + "|" + box->text() +
                     (box->icon() == QMessageBox::Critical ? "|critical" : "|other");
        box->accept();
      }
    });
    dismiss.start(10);
    TfrmMain::TOptions options;
    options.IniPath = ini;
    TfrmMain first(options);
    if (!first.CommandServerActive()) QSKIP("port 3077 is taken by another program");
    QVERIFY(boxes.isEmpty());
    QCOMPARE(first.StartLine(), "listening on port 3077; configuration " + ini + " (missing: no roots)");
    TfrmMain second(options);  // the port is taken now
    // The system's full stop gives way to the line's own "; ".
    QCOMPARE(second.StartLine(),
             "not listening on port 3077: Could not bind socket. Address and port are already "
             "in use; configuration " +
                 ini + " (missing: no roots)");
    QCOMPARE(boxes, QStringList(QCoreApplication::applicationName() +
                                "|Could not bind socket. Address and port are already in use.|critical"));
    QVERIFY(!second.CommandServerActive());
    QVERIFY(first.CommandServerActive());
    second.N2->trigger();  // the window works on without its server
    WaitMenuRun(second);
    QVERIFY(LastLine(second).endsWith(QString::fromUtf8("] 转档成功！")));
  }

  // The program's first log line names the configuration it read and its roots as the
  // run will split them.
  void StartLine_data() {
    QTest::addColumn<QByteArray>("paths");
    QTest::addColumn<QString>("roots");
    QTest::newRow("two roots") << QByteArray("/a/,/b/") << "(2 roots)";
    QTest::newRow("one root") << QByteArray("/a/") << "(1 root)";
    QTest::newRow("an empty root before a comma counts") << QByteArray(",/b/") << "(2 roots)";
    QTest::newRow("a trailing comma does not") << QByteArray("/a/,") << "(1 root)";
    QTest::newRow("no key") << QByteArray() << "(0 roots: no [VIRTUAL_PATH_1] Paths)";
  }
  void StartLine() {
    QFETCH(QByteArray, paths);
    QFETCH(QString, roots);
    QTemporaryDir dir;
    const QString ini = dir.filePath("Corvix.Ini");
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(paths.isNull() ? QByteArray("[OTHER]\nx=1\n") : "[VIRTUAL_PATH_1]\nPaths=" + paths + "\n");
    file.close();
    TfrmMain::TOptions options;
    options.IniPath = ini.toStdString();
    options.CommandServer = false;
    TfrmMain w(options);
    QCOMPARE(QString::fromStdString(w.StartLine()), "no command server; configuration " + ini + " " + roots);
    // Through the log, in the log line's form.
    w.ImportLog(w.StartLine());
    QVERIFY(LastLine(w).startsWith('['));
    QVERIFY(LastLine(w).endsWith("] no command server; configuration " + ini + " " + roots));
  }

  // A configuration that is there but cannot be read is no empty site: the start line
  // says why. (A file without read permission is read all the same by root.)
  void StartLineSaysWhyTheConfigurationCannotBeRead() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("Corvix.Ini");
    QVERIFY(QDir().mkpath(folder));
    const QString unreadable = dir.filePath("unreadable.ini");
    QVERIFY(WriteBytes(unreadable, "[VIRTUAL_PATH_1]\nPaths=/a/\n"));
    QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
    struct TCase {
      QString Path;
      QString Says;
    };
    std::vector<TCase> cases{{folder, "(cannot be read: it is a folder: no roots)"}};
    if (::geteuid() != 0) cases.push_back({unreadable, "(cannot be read: Permission denied: no roots)"});
    for (const TCase& c : cases) {
      TfrmMain::TOptions options;
      options.IniPath = c.Path.toStdString();
      options.CommandServer = false;
      TfrmMain w(options);
      QCOMPARE(QString::fromStdString(w.StartLine()), "no command server; configuration " + c.Path + " " + c.Says);
      QVERIFY(w.RootList().empty());
      // A run says that it had nothing to look at, not only that it succeeded.
      w.N2->trigger();
      WaitMenuRun(w);
      QCOMPARE(Texts(Lines(w)), QStringList({"Import run started by the window's menu",
                                             "No roots configured ([VIRTUAL_PATH_1] Paths): nothing to import",
                                             "Import run: stored 0, not deleted 0, failed 0, left 0 (bad name 0, out "
                                             "of range 0, same number as another 0)",
                                             QString::fromUtf8("转档成功！")}));
    }
  }

  void TrayIconNamesTheProgram() {
    auto w = MakeWindow();
    QCOMPARE(w->RzTrayIcon1->toolTip(), QString::fromUtf8("Karbex转档器"));
  }

  // One converter per user: the lock is held by one process and dies with it.
  void SingleInstanceLock() {
    QTemporaryDir dir;
    const QString path = dir.filePath("karbexconv.lock");
    {
      converter::TSingleInstance first(path);
      QVERIFY(first.TryAcquire());
      QVERIFY(first.TryAcquire());  // holding it is no failure
      converter::TSingleInstance second(path);
      QVERIFY(!second.TryAcquire());
      QCOMPARE(second.HolderPid(), QCoreApplication::applicationPid());
    }
    converter::TSingleInstance afterRelease(path);
    QVERIFY(afterRelease.TryAcquire());
  }

  void SingleInstanceLockDiesWithItsProcess() {
    QTemporaryDir dir;
    const QString path = dir.filePath("karbexconv.lock");
    const pid_t child = fork();
    if (child == 0) {
      // Takes the lock and ends without letting it go, as a crashed converter would.
      converter::TSingleInstance held(path);
      _exit(held.TryAcquire() ? 0 : 3);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY(QFile::exists(path));  // left behind by the dead holder
    converter::TSingleInstance next(path);
    QVERIFY(next.TryAcquire());
  }

  // A second start reaches the holder through its socket, which shows the window; a
  // socket left by a crashed holder is replaced; a holder that never answers is told
  // apart within the time given.
  void SecondStartAsksTheHolderToShow() {
    QTemporaryDir dir;
    const QString lock = dir.filePath("karbexconv.lock");
    const QString socketPath = converter::TSingleInstance::SocketPathFor(lock);
    // What a crashed holder leaves: a socket file nobody listens on.
    {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      QVERIFY(fd >= 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const QByteArray path = QFile::encodeName(socketPath);
      QVERIFY(path.size() < static_cast<int>(sizeof address.sun_path));
      std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
      QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    }
    QVERIFY(QFile::exists(socketPath));

    converter::TSingleInstance first(lock);
    QVERIFY(first.TryAcquire());
    converter::TSingleInstance second(lock);
    QVERIFY(!second.TryAcquire());
    // The holder that has not begun to listen: no answer, and the asker gives up in time.
    QString error;
    QVERIFY(!second.AskHolderToShow(300, &error));
    QVERIFY(!error.isEmpty());

    auto w = MakeWindow();
    QVERIFY(!w->isVisible());
    int shown = 0;
    QString listenError;
    QVERIFY2(first.Listen(
                 [&] {
                   ++shown;
                   w->RestoreFromTray();
                 },
                 &listenError),
             qPrintable(listenError));
    // The asker blocks on its own thread while this one serves the holder's socket.
    std::atomic<int> answered{-1};
    std::thread asker([&] { answered = second.AskHolderToShow(30000) ? 1 : 0; });
    while (answered < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    asker.join();
    QCOMPARE(answered.load(), 1);
    QCOMPARE(shown, 1);
    QVERIFY(w->isVisible());
    QVERIFY(converter::ShownByFirstInstanceText(4242).contains("(process 4242)"));
  }

  // The tray icon's menu: the window, the manual run and exit (the menu bar's items, so
  // they grey with it) and start at login.
  void TrayMenu() {
    auto w = MakeWindow();
    QCOMPARE(w->RzTrayIcon1->contextMenu(), w->TrayMenu);
    QStringList texts;
    for (QAction* action : w->TrayMenu->actions()) texts << (action->isSeparator() ? "-" : action->text());
    QCOMPARE(texts, QStringList({QString::fromUtf8("显示窗口"), QString::fromUtf8("手工导入"), "-",
                                 QString::fromUtf8("登录时启动"), "-", QString::fromUtf8("退出")}));
    QVERIFY(w->TrayMenu->actions()[1] == w->N2 && w->TrayMenu->actions()[5] == w->N4);
    QVERIFY(w->TrayAutostart->isCheckable());
    QVERIFY(!w->isVisible());
    w->TrayShow->trigger();
    QVERIFY(w->isVisible());
  }

  // The item writes the user's entry under $XDG_CONFIG_HOME/autostart and removes it; a
  // folder that cannot be made leaves the item off and says why in the log.
  void TrayAutostartItem() {
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    struct TRestore {
      QByteArray Value;
      ~TRestore() { Value.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", Value); }
    } restore{saved};
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    const QString entry = dir.filePath("config/autostart/karbexconv.desktop");
    auto w = MakeWindow();
    QVERIFY(!w->TrayAutostart->isChecked());
    w->TrayAutostart->trigger();
    QVERIFY(w->TrayAutostart->isChecked());
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    QVERIFY2(text.startsWith("[Desktop Entry]\n"), qPrintable(text));
    QVERIFY2(text.contains("\nExec=" + converter::QuotedExecArgument(QCoreApplication::applicationFilePath()) + "\n"),
             qPrintable(text));
    QVERIFY(text.contains("\nType=Application\n"));
    QVERIFY(LastLine(*w).endsWith("] Start at login: on (" + entry + ")"));
    // Off by Hidden=true elsewhere: the menu shows it off when it opens.
    QVERIFY(WriteBytes(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n"));
    QVERIFY(!converter::TAutostart(entry).Enabled());
    emit w->TrayMenu->aboutToShow();
    QVERIFY(!w->TrayAutostart->isChecked());
    w->TrayAutostart->trigger();  // on again: written anew
    QVERIFY(converter::TAutostart(entry).Enabled());
    w->TrayAutostart->trigger();
    QVERIFY(!w->TrayAutostart->isChecked());
    QVERIFY(!QFile::exists(entry));
    QVERIFY(LastLine(*w).endsWith("] Start at login: off (" + entry + ")"));

    // A file where the folder should be.
    QVERIFY(WriteBytes(dir.filePath("blocked"), "x"));
    qputenv("XDG_CONFIG_HOME", dir.filePath("blocked").toUtf8());
    w->TrayAutostart->trigger();
    QVERIFY(!w->TrayAutostart->isChecked());
    QVERIFY2(LastLine(*w).contains("] Start at login cannot be turned on: " + dir.filePath("blocked")),
             qPrintable(LastLine(*w)));
  }

  // The Exec value quotes a path with reserved characters and escapes what the quoting
  // rules name; the file's own escaping doubles every backslash once more.
  void AutostartExecQuoting_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "/usr/lib/karbex/bin/karbexconv"
                           << "/usr/lib/karbex/bin/karbexconv"
                           << "Exec=/usr/lib/karbex/bin/karbexconv";
    QTest::newRow("blank") << "/opt/my apps/karbexconv"
                           << "\"/opt/my apps/karbexconv\""
                           << "Exec=\"/opt/my apps/karbexconv\"";
    QTest::newRow("quote, dollar, backtick") << "/a/\"$`/k"
                                             << "\"/a/\\\"\\$\\`/k\""
                                             << "Exec=\"/a/\\\\\"\\\\$\\\\`/k\"";
    QTest::newRow("backslash") << "/a\\b/k"
                               << "\"/a\\\\b/k\""
                               << "Exec=\"/a\\\\\\\\b/k\"";
    QTest::newRow("percent, no reserved character") << "/a/100%/k"
                                                    << "/a/100%%/k"
                                                    << "Exec=/a/100%%/k";
    QTest::newRow("tilde and parentheses") << "/a/~(x)/k"
                                           << "\"/a/~(x)/k\""
                                           << "Exec=\"/a/~(x)/k\"";
  }
  void AutostartExecQuoting() {
    QFETCH(QString, program);
    QFETCH(QString, exec);
    QFETCH(QString, line);
    QCOMPARE(converter::QuotedExecArgument(program), exec);
    QVERIFY2(converter::AutostartEntryText(program).split('\n').contains(line),
             qPrintable(converter::AutostartEntryText(program)));
  }

  // While a run goes on, the tip tells how far: documents under way of the folder's.
  void TrayTipShowsTheRunsProgress() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TfrmMain::TOptions options;
    options.IniPath = MakeSite(dir, {"OTHER/10000001.htm", "OTHER/10000002.htm", "OTHER/10000003.htm"}).toStdString();
    options.CommandServer = false;
    TfrmMain w(options);
    QCOMPARE(w.TrayTip(), QString::fromUtf8("Karbex转档器"));
    TGate gate;
    auto stored = std::make_shared<std::atomic<int>>(0);
    w.Service().Runner()->SetTraceHook(
        [&gate, stored](converter::TTraceEvent e, const std::string&, const std::string&) {
          if (e == converter::TTraceEvent::Stored && ++*stored == 2) gate.Pass();
        });
    std::thread remote([&] { w.Service().RunRemote(); });
    gate.WaitEntered();  // the second document is under way
    w.Service().WaitDelivered();
    QCoreApplication::processEvents();
    const QString expected = QString::fromUtf8("Karbex转档器\n导入中：2 / 3 ") + dir.filePath("site/OTHER/");
    QCOMPARE(w.TrayTip(), expected);
    QCOMPARE(w.RzTrayIcon1->toolTip(), expected);
    gate.Open();
    remote.join();
    w.Service().WaitDelivered();
    QCoreApplication::processEvents();
    QCOMPARE(w.RzTrayIcon1->toolTip(), QString::fromUtf8("Karbex转档器"));
  }

  void WindowShape() {
    auto w = MakeWindow();
    QCOMPARE(w->windowTitle(), QString::fromUtf8("Karbex转档器"));
    QCOMPARE(w->width(), 352);
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(w->MemoLog->height() + w->RzStatusBar1->height(), 314);
    QCOMPARE(w->RzStatusBar1->height(), 19);
    QCOMPARE(w->N1->title(), QString::fromUtf8("操作"));
    const auto actions = w->N1->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0]->text(), QString::fromUtf8("手工导入"));
    QVERIFY(actions[1]->isSeparator());
    QCOMPARE(actions[2]->text(), QString::fromUtf8("退出"));
    QVERIFY(w->MemoLog->isReadOnly());
    QVERIFY(w->RpFileName->text().isEmpty() && w->RzGlyphStatus->text().isEmpty());
  }

  void NoTrayStaysOnTheTaskbar() {
    // The offscreen platform has no tray: the window must stay reachable.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    auto w = MakeWindow();
    w->ShowAtStart();
    QVERIFY(w->isVisible());
    QVERIFY(w->isMinimized());
    QCoreApplication::processEvents();
    QVERIFY(w->isVisible());  // minimising does not hide it when there is no tray
  }

  void ClosingByMenuAndTitleBarAlike() {
    for (bool byMenu : {true, false}) {
      auto w = MakeWindow();
      w->show();
      if (byMenu)
        w->N4->trigger();
      else
        w->close();
      QVERIFY(!w->isVisible());
      QVERIFY(!w->RzTrayIcon1->isVisible());
      // Once closed, a menu run no longer starts.
      w->N2->trigger();
      QCOMPARE(w->LogRowCount(), 0);
    }
  }
};

QTEST_MAIN(TWindowTest)
#include "window_test.moc"
