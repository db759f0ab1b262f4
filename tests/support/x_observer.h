// An X client for tests: a window covering the screen, raised and focused,
// that records the pointer and key events reaching it. Include only where
// the X11 back end is built.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#undef Status

namespace vormel::testing {

class XObserver {
 public:
  XObserver(const std::string& display, int width, int height) : dpy(XOpenDisplay(display.c_str())) {
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, 0, 0);
    XSelectInput(dpy, win,
                 PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                     KeyReleaseMask | ExposureMask);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  ~XObserver() { XCloseDisplay(dpy); }
  XObserver(const XObserver&) = delete;
  XObserver& operator=(const XObserver&) = delete;

  // Waits (bounded) until an event matching pred arrives; the events before
  // it are kept in seen.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        seen.push_back(ev);
        if (pred(ev)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The keysym a key press produces with its state (shift levels included).
  static KeySym keysymOf(const XEvent& e) {
    XKeyEvent k = e.xkey;
    KeySym got = NoSymbol;
    char buf[8];
    XLookupString(&k, buf, sizeof buf, &got, nullptr);
    return got;
  }

  std::vector<XEvent> seen;
  ::Display* dpy;
  ::Window win;
};

}  // namespace vormel::testing
