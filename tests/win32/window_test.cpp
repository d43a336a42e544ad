// The native window's own rules, on a window that is never shown (Wine's null graphics
// driver will do): the 500-row rule counted in rows as the box shows them, the stamp of a
// line at midnight, the progress bar's text, the menu run wired to the run service, the
// reports' queue between threads, and closing while a run is under way.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "converter/core/import_runner.h"
#include "converter/win32/report_post.h"
#include "converter/win32/uMain.h"
#include "converter/win32/wide_text.h"

namespace converter::win32 {
namespace {

TWindowOptions Options() {
  TWindowOptions options;
  // No such file: no roots, so a run stores nothing and only reports its closing line.
  options.IniPath = "C:\\karbex-window-test-none\\Corvix.Ini";
  options.CommandServer = false;
  return options;
}

// Handles the thread's messages until done() holds; false if it never does (a hang guard,
// not a timing).
template <class F>
bool PumpUntil(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) break;
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

std::time_t At(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::wstring LastLine(const std::wstring& log) {
  const std::size_t newline = log.rfind(L'\n');
  return newline == std::wstring::npos ? log : log.substr(newline + 1);
}

bool ImportEnabled(TfrmMain& window) {
  HMENU operate = GetSubMenu(GetMenu(window.Handle()), 0);
  return (GetMenuState(operate, TfrmMain::kIdImport, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)) == 0;
}

TEST(Win32Window, PartsAsTheFormSetsThem) {
  TfrmMain window(Options());
  RECT client{};
  GetClientRect(window.Handle(), &client);
  EXPECT_EQ(TfrmMain::kClientWidth, client.right);
  EXPECT_EQ(TfrmMain::kClientHeight, client.bottom);
  EXPECT_FALSE(IsWindowVisible(window.Handle()));  // in the tray until a double click
  wchar_t caption[64] = {};
  GetWindowTextW(window.Handle(), caption, 64);
  EXPECT_EQ(GbkToWide("Karbex\xD7\xAA\xB5\xB5\xC6\xF7"), caption);
  HMENU menu = GetMenu(window.Handle());
  ASSERT_NE(nullptr, menu);
  wchar_t text[32] = {};
  GetMenuStringW(menu, 0, text, 32, MF_BYPOSITION);
  EXPECT_EQ(GbkToWide("\xB2\xD9\xD7\xF7"), text);  // 操作
  HMENU operate = GetSubMenu(menu, 0);
  ASSERT_EQ(3, GetMenuItemCount(operate));
  GetMenuStringW(operate, 0, text, 32, MF_BYPOSITION);
  EXPECT_EQ(GbkToWide("\xCA\xD6\xB9\xA4\xB5\xBC\xC8\xEB"), text);  // 手工导入
  EXPECT_TRUE(GetMenuState(operate, 1, MF_BYPOSITION) & MF_SEPARATOR);
  GetMenuStringW(operate, 2, text, 32, MF_BYPOSITION);
  EXPECT_EQ(GbkToWide("\xCD\xCB\xB3\xF6"), text);  // 退出
}

TEST(Win32Window, LogIsEmptiedOnlyWhenItHoldsMoreThan500Rows) {
  TfrmMain window(Options());
  const std::time_t when = At(10, 0, 0);
  for (int i = 0; i < 500; ++i) window.ImportLog("x", when);
  ASSERT_EQ(500, window.LogRowCount());
  window.ImportLog("line 501", when);  // 500 rows are not more than 500: kept
  EXPECT_EQ(501, window.LogRowCount());
  window.ImportLog("alone", when);  // 501 are: emptied first
  EXPECT_EQ(1, window.LogRowCount());
  const std::wstring log = window.LogText();
  EXPECT_EQ(std::wstring::npos, log.find(L'\n'));
  EXPECT_EQ(L"] alone", log.substr(log.size() - 7));
}

TEST(Win32Window, WrappedLinesCountOneRowForEachRowTheyFill) {
  TfrmMain window(Options());
  const std::time_t when = At(10, 0, 0);
  std::string text;
  for (int i = 0; i < 30; ++i) text += "wrapping ";
  window.ImportLog(text, when);
  const int rows = window.LogRowCount();
  ASSERT_GE(rows, 3) << "a text of 270 characters fills at least three rows of a 352-pixel box";
  // Lines of `rows` rows each: the box is emptied at the first line that finds more than
  // 500 rows in it, not after 500 lines.
  int lines = 1;
  int before = rows;
  while (true) {
    window.ImportLog(text, when);
    ++lines;
    const int now = window.LogRowCount();
    if (now < before) {
      EXPECT_GT(before, 500);
      EXPECT_LE(before - rows, 500) << "the box was not emptied when it first held more than 500 rows";
      EXPECT_EQ(rows, now);
      break;
    }
    ASSERT_EQ(before + rows, now);
    before = now;
    ASSERT_LT(lines, 501) << "never emptied: wrapped rows are not counted";
  }
}

TEST(Win32Window, LineAtMidnightShowsTheDateAlone) {
  TfrmMain window(Options());
  window.ImportLog("midnight", At(0, 0, 0));
  window.ImportLog("a second later", At(0, 0, 1));
  const std::wstring log = window.LogText();
  const std::wstring first = log.substr(0, log.find(L'\r'));
  const std::wstring second = LastLine(log);
  const std::wstring date = first.substr(1, first.find(L']') - 1);
  ASSERT_EQ(L"[" + date + L"] midnight", first);
  ASSERT_FALSE(date.empty());
  // The same date, then a blank and the time.
  EXPECT_EQ(L"[" + date + L" ", second.substr(0, date.size() + 2));
  EXPECT_GE(second.find(L"] a second later"), date.size() + 3);
}

TEST(Win32Window, ProgressBarShowsItsPartsAndPercent) {
  TfrmMain window(Options());
  EXPECT_EQ(L"0%", window.ProgressText());
  struct {
    int Count;
    const wchar_t* Text;
  } cases[] = {{1, L"5%"}, {19, L"95%"}, {20, L"100%"}, {0, L"0%"}};
  for (const auto& c : cases) {
    window.ShowProgress(TProgress(c.Count));
    EXPECT_EQ(c.Count, window.ProgressPosition()) << c.Count;
    EXPECT_EQ(c.Text, window.ProgressText()) << c.Count;
  }
}

TEST(Win32Window, MenuRunIsPerformedByTheServiceAndReportsThroughTheWindowsMessages) {
  TfrmMain window(Options());
  window.ShowProgress(TProgress(7));
  SendMessageW(window.Handle(), WM_COMMAND, MAKEWPARAM(TfrmMain::kIdImport, 0), 0);
  EXPECT_FALSE(ImportEnabled(window)) << "the item is grey from the click to the run's end";
  const std::wstring closing = GbkToWide(kRunSucceeded);
  ASSERT_TRUE(PumpUntil([&] {
    return LastLine(window.LogText()).find(L"] " + closing) != std::wstring::npos && ImportEnabled(window);
  })) << "log: "
      << WideToUtf8(window.LogText());
  ASSERT_TRUE(PumpUntil([&] { return window.ProgressText() == L"0%"; }));
  EXPECT_EQ(0, window.ProgressPosition());
}

TEST(Win32Window, AReportMessageFromElsewhereLosesNoReport) {
  TfrmMain window(Options());
  // Another program posts the window's message number before the service's report: the
  // report is shown once, whichever message takes it.
  PostMessageW(window.Handle(), WM_IMPORT_STEP, 0, 0);
  window.Service().Log("from the service");
  window.Service().WaitDelivered();  // its message is posted behind the foreign one
  ASSERT_TRUE(PumpUntil([&] { return window.LogText().find(L"] from the service") != std::wstring::npos; }))
      << "log: " << WideToUtf8(window.LogText());
  MSG message;
  while (PeekMessageW(&message, window.Handle(), 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  const std::wstring log = window.LogText();
  EXPECT_EQ(log.find(L"] from the service"), log.rfind(L"] from the service"));
  EXPECT_EQ(L"0%", window.ProgressText());
}

TEST(Win32Window, ClosingWhileARunIsUnderWayEndsTheWindowAndTheRun) {
  MSG message;
  while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }  // the earlier tests' windows ended loops of their own
  auto window = std::make_unique<TfrmMain>(Options());
  window->N2Click();
  window->N4Click();  // posts WM_CLOSE, as the title bar's Close does
  bool quit = false;
  ASSERT_TRUE(PumpUntil([&] {
    while (!quit && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) quit = true;
      DispatchMessageW(&message);
    }
    return quit;
  })) << "the message loop was not told to end";
  EXPECT_EQ(nullptr, window->Handle()) << "the window outlived its loop";
  window.reset();  // waits for the run, whose reports now go nowhere
}

// The queue between the service's thread and the window: one message per report, in the
// order posted, none lost, never more than maxPending waiting.
TEST(Win32ReportPost, ReportsFromTwoThreadsArriveInTheirOrderWithBoundedBacklog) {
  HWND sink = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, sink);
  constexpr std::size_t kMaxPending = 4;
  constexpr int kEach = 300;
  TReportPost post(sink, kMaxPending);
  auto poster = [&post](char who) {
    for (int i = 0; i < kEach; ++i) {
      TReport report;
      if (i % 3 == 2) {
        report.Kind = TReport::TKind::Progress;
        report.Progress = TProgress(i % 21);
        report.Text = std::string(1, who);
      } else {
        report.Kind = TReport::TKind::Log;
        report.Text = std::string(1, who) + std::to_string(i);
      }
      ASSERT_TRUE(post.Post(std::move(report)));
    }
  };
  std::thread a(poster, 'a');
  std::thread b(poster, 'b');
  int nextA = 0;
  int nextB = 0;
  std::size_t mostPending = 0;
  int taken = 0;
  bool mismatch = false;
  // Every message is the sink's own: each must take its report, none may be handled
  // elsewhere.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto takeAll = [&] {
    MSG message;
    while (PeekMessageW(&message, sink, 0, 0, PM_REMOVE)) {
      mostPending = std::max(mostPending, post.Pending());
      std::optional<TReport> report = post.Take();
      if (!report || report->Message() != message.message) {
        ADD_FAILURE() << "message " << message.message << " took " << (report ? report->Text : "nothing");
        mismatch = true;
        continue;
      }
      ++taken;
      int& next = report->Text[0] == 'a' ? nextA : nextB;
      const bool log = report->Kind == TReport::TKind::Log;
      if (log != (next % 3 != 2) || (log && report->Text.substr(1) != std::to_string(next))) {
        ADD_FAILURE() << report->Text << " where " << report->Text[0] << next << " was due";
        mismatch = true;
      }
      ++next;
    }
    return taken == 2 * kEach || mismatch;
  };
  bool done = false;
  while (!(done = takeAll()) && std::chrono::steady_clock::now() < end)
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_POSTMESSAGE);
  a.join();
  b.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(mismatch) << "a report out of order or without its own message";
  EXPECT_EQ(kEach, nextA);
  EXPECT_EQ(kEach, nextB);
  EXPECT_LE(mostPending, kMaxPending);
  DestroyWindow(sink);
}

TEST(Win32ReportPost, DetachReleasesAWaitingPostAndDropsEverything) {
  HWND sink = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, sink);
  TReportPost post(sink, 1);
  TReport first;
  first.Text = "first";
  ASSERT_TRUE(post.Post(first));
  // No room until the window takes the first: this one waits, and Detach lets it go.
  bool secondPosted = true;
  std::thread waiting([&] {
    TReport second;
    second.Text = "second";
    secondPosted = post.Post(second);
  });
  post.Detach();
  waiting.join();
  EXPECT_FALSE(secondPosted);
  EXPECT_FALSE(post.Post(first)) << "posted after Detach";
  EXPECT_FALSE(post.Take().has_value()) << "queued reports outlive Detach";
  MSG message;
  int messages = 0;
  while (PeekMessageW(&message, sink, 0, 0, PM_REMOVE)) ++messages;
  EXPECT_EQ(1, messages) << "only the first report was ever posted";
  DestroyWindow(sink);
}

}  // namespace
}  // namespace converter::win32
