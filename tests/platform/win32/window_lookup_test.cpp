// Top-level window lookup by class, with a window of the test's own class made on a
// thread of its own (as another program's window would be).
#include "platform/windows_lookup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace {

// A thread that owns one top-level window of the given class and title until it is told
// to close it.
class TWindowThread {
public:
  TWindowThread(const std::string& className, const std::string& title, bool child = false) {
    std::promise<std::pair<HWND, DWORD>> made;
    auto window = made.get_future();
    FThread = std::thread([&, className, title, child] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = ::DefWindowProcA;
      wc.hInstance = ::GetModuleHandleA(nullptr);
      wc.lpszClassName = className.c_str();
      ::RegisterClassA(&wc);
      HWND parent = nullptr;
      if (child) parent = ::CreateWindowExA(0, "STATIC", "parent", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                            wc.hInstance, nullptr);
      HWND hwnd = ::CreateWindowExA(0, className.c_str(), title.c_str(), child ? WS_CHILD : WS_OVERLAPPED, 0, 0, 10, 10,
                                    parent, nullptr, wc.hInstance, nullptr);
      made.set_value({hwnd, ::GetCurrentThreadId()});
      MSG msg;
      while (::GetMessageA(&msg, nullptr, 0, 0) > 0) ::DispatchMessageA(&msg);
      ::DestroyWindow(hwnd);
      if (parent) ::DestroyWindow(parent);
      ::UnregisterClassA(className.c_str(), wc.hInstance);
    });
    std::tie(FWindow, FThreadId) = window.get();
  }
  ~TWindowThread() { Close(); }
  void Close() {
    if (!FThread.joinable()) return;
    while (!::PostThreadMessageA(FThreadId, WM_QUIT, 0, 0)) ::Sleep(1);
    FThread.join();
  }
  HWND Window() const { return FWindow; }

private:
  std::thread FThread;
  HWND FWindow = nullptr;
  DWORD FThreadId = 0;
};

std::string UniqueClass(const std::string& stem) { return stem + std::to_string(::GetCurrentProcessId()); }

TEST(WindowLookupOnWindows, FindsATopLevelWindowByClassAloneWhileItExists) {
  const std::string cls = UniqueClass("Karbex_Guard_");
  EXPECT_FALSE(platform::TopLevelWindowExists(cls));
  TWindowThread window(cls, "any title at all");
  ASSERT_NE(window.Window(), nullptr);
  EXPECT_TRUE(platform::TopLevelWindowExists(cls));
  // Class names compare without regard to case; another class is not found.
  std::string lower = cls;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(platform::TopLevelWindowExists(lower));
  EXPECT_FALSE(platform::TopLevelWindowExists(cls + "X"));
  window.Close();
  EXPECT_FALSE(platform::TopLevelWindowExists(cls));
}

TEST(WindowLookupOnWindows, AChildWindowOfTheClassIsNoTopLevelWindow) {
  const std::string cls = UniqueClass("Karbex_Child_");
  TWindowThread window(cls, "child", true);
  ASSERT_NE(window.Window(), nullptr);
  EXPECT_FALSE(platform::TopLevelWindowExists(cls));
}

}  // namespace
