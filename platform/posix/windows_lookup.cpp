// POSIX backend of platform/windows_lookup.h, through Xlib. The whole window tree is
// searched, not only the root's children: under a window manager a program's own
// top-level window is a child of the manager's frame.
#include "platform/windows_lookup.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Windows may vanish while we walk the tree; such errors are no concern of ours.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// Window classes are told apart without regard to ASCII case, as Windows'
// class lookup does.
bool SameClass(const std::string& wanted, const char* have) {
  const std::size_t length = std::strlen(have);
  if (length != wanted.size()) return false;
  for (std::size_t i = 0; i < length; ++i) {
    char a = wanted[i];
    char b = have[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool HasClass(Display* display, Window window, const std::string& className) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  bool match = hint.res_class && SameClass(className, hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// Connects without a word on standard error: Xlib prints the server's reason when it
// refuses us (no authorisation, for one), and the caller shows nothing of its own.
Display* OpenQuietly(const char* name) {
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int null = saved >= 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (null >= 0) ::dup2(null, 2);
  Display* display = XOpenDisplay(name);
  if (null >= 0) {
    ::dup2(saved, 2);
    ::close(null);
  }
  if (saved >= 0) ::close(saved);
  return display;
}

}  // namespace

bool TopLevelWindowExists(const std::string& className) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = OpenQuietly(name);
  if (!display) return false;
  auto previous = XSetErrorHandler(IgnoreErrors);
  bool found = false;
  // Frames nest clients only a few levels deep; menus and the like deeper down are no
  // top-level windows.
  constexpr int kMaxDepth = 4;
  std::vector<std::pair<Window, int>> pending{{DefaultRootWindow(display), 0}};
  while (!pending.empty() && !found) {
    auto [window, depth] = pending.back();
    pending.pop_back();
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count && !found; ++i) {
      found = HasClass(display, children[i], className);
      if (depth + 1 < kMaxDepth) pending.emplace_back(children[i], depth + 1);
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found;
}

}  // namespace platform
