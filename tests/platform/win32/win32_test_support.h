#pragma once
// Helpers of the Windows backend's tests: a temporary folder of the test's own, whole
// files, and the helper programs built beside the test.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace wintest {

// The folder that holds the running test program, with its trailing backslash.
inline std::string OwnFolder() {
  char module[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, module, sizeof module);
  std::string path = module;
  return path.substr(0, path.find_last_of('\\') + 1);
}

// A program built beside the test.
inline std::string Helper(const std::string& name) { return OwnFolder() + name; }

// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempDir {
public:
  explicit TTempDir(const std::string& tag) {
    char base[MAX_PATH] = {};
    ::GetTempPathA(sizeof base, base);
    static int counter = 0;
    FPath = std::string(base) + "karbex-" + tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++counter) + "\\";
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath);
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  // With its trailing backslash.
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until path exists and holds at least count lines (launches that are not waited
// for write their record a little later); gives its lines.
inline std::vector<std::string> AwaitLines(const std::string& path, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    auto lines = Lines(ReadBytes(path));
    if (lines.size() >= count) return lines;
    ::Sleep(10);
  }
  return Lines(ReadBytes(path));
}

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
      if (child)
        parent = ::CreateWindowExA(0, "STATIC", "parent", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                                   nullptr);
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

}  // namespace wintest
