// dbprep_x_window CLASS [--wait-reparent]: creates a top-level window whose WM_CLASS
// class is CLASS, prints "ready" once the X server has it (and, when asked, once a
// window manager has put it into a frame), then keeps it until standard input closes.
// With --wait-reparent it first waits for a window manager to announce itself, and
// gives up after 20 seconds without printing anything.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool waitReparent = argc > 2 && std::strcmp(argv[2], "--wait-reparent") == 0;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  if (waitReparent) {
    alarm(20);
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    for (;;) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      if (data) XFree(data);
      if (type != None) break;
      usleep(20000);
    }
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  char name[] = "substitute";
  XClassHint hint{name, argv[1]};
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, "some title");
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XSync(display, False);
  if (waitReparent) {
    for (;;) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ReparentNotify) break;
    }
  }
  alarm(0);
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
