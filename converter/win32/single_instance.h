#pragma once
// One karbexconv per user: a named mutex in the session's own namespace, named after the
// user. The system lets it go with its last handle, so a converter that crashed leaves
// nothing behind.

#include <windows.h>

#include <string>

namespace converter::win32 {

class TSingleInstance {
public:
  // Local\Karbex.karbexconv.<user name>
  static std::wstring DefaultName();

  explicit TSingleInstance(const std::wstring& name);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // True when no other process had made the mutex before this one.
  bool First() const noexcept { return FFirst; }

private:
  HANDLE FMutex = nullptr;
  bool FFirst = true;
};

// Tells the user that a converter is running already and asks whether to quit.
// True: quit (the default button).
bool AskQuitSecondInstance();

}  // namespace converter::win32
