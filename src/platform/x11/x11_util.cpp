#include "platform/x11/x11_util.h"

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"

namespace vormel::x11 {

// What the process-wide handler needs to reach a trap.
struct TrapAccess {
  static unsigned long firstSerial(const ErrorTrap& t) { return t.firstSerial_; }
  static int& code(ErrorTrap& t) { return t.code_; }
};

namespace {

// Per connection: its traps, innermost last. Xlib calls the error handler on
// whichever thread reads the error, with that connection's lock held; the
// handler then takes mu. Nothing here calls Xlib while holding mu, so the
// order is always connection lock before mu.
struct Registry {
  std::mutex mu;
  std::unordered_map<::Display*, std::vector<ErrorTrap*>> traps;
  std::unordered_set<::Display*> lost;  // connections opened here whose server went away
  // Lost connections closed here: their socket is closed, the rest kept
  // (see closeDisplay).
  std::vector<::Display*> abandoned;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every connection, even at exit
  return *r;
}

int dispatchError(::Display* dpy, XErrorEvent* e) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.traps.find(dpy);
  if (it == r.traps.end() || it->second.empty()) return 0;  // nobody asked: dropped
  // An error of a request sent before the innermost trap began belongs to
  // the scope that sent it: the newest trap that was already there.
  ErrorTrap* owner = nullptr;
  for (auto t = it->second.rbegin(); t != it->second.rend(); ++t) {
    if (e->serial >= TrapAccess::firstSerial(**t)) {
      owner = *t;
      break;
    }
  }
  if (owner != nullptr && TrapAccess::code(*owner) == 0) TrapAccess::code(*owner) = e->error_code;
  return 0;
}

// Xlib calls this once per connection when reading or writing it fails,
// on the thread that found out; Xlib's own handler would print and then
// exit the process through the exit handler below.
int connectionBroken(::Display* dpy) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.lost.insert(dpy).second) {
    VLOG("X11: lost the connection to X display {}", DisplayString(dpy));
  }
  return 0;
}

// Installed on every connection opened here, in place of Xlib's exit(1):
// returning lets the failed call return an error to its caller.
void keepRunning(::Display*, void*) {}

}  // namespace

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(dispatchError);
    XSetIOErrorHandler(connectionBroken);
  });
}

::Display* openDisplay(const std::string& name) {
  initXlib();
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy == nullptr) return nullptr;
  XSetIOErrorExitHandler(dpy, keepRunning, nullptr);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.lost.erase(dpy);  // a new connection at the address of a closed one
  return dpy;
}

void closeDisplay(::Display* dpy) {
  if (dpy == nullptr) return;
  bool wasLost = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.traps.erase(dpy);
    wasLost = r.lost.erase(dpy) > 0;
    // XCloseDisplay on a connection whose server went away can wait for
    // ever: a write that failed leaves Xlib's writer flag set, and the
    // requests XCloseDisplay sends (freeing the GCs) wait for it. Only the
    // socket is closed; the connection's memory stays with the registry.
    if (wasLost) r.abandoned.push_back(dpy);
  }
  if (wasLost) {
    ::close(ConnectionNumber(dpy));
    return;
  }
  XCloseDisplay(dpy);
}

bool connectionLost(::Display* dpy) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.lost.contains(dpy);
}

ErrorTrap::ErrorTrap(::Display* dpy) : dpy_(dpy), firstSerial_(XNextRequest(dpy)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.traps[dpy_].push_back(this);
}

ErrorTrap::~ErrorTrap() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.traps.find(dpy_);
  if (it == r.traps.end()) return;
  std::erase(it->second, this);
  if (it->second.empty()) r.traps.erase(it);
}

int ErrorTrap::sync() {
  XSync(dpy_, False);
  return error();
}

int ErrorTrap::error() const {
  std::lock_guard lock(registry().mu);
  return code_;
}

std::vector<Monitor> monitors(::Display* dpy) {
  std::vector<Monitor> out;
  ::Window root = DefaultRootWindow(dpy);
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
  for (int i = 0; m != nullptr && i < n; ++i) {
    Monitor mi;
    mi.id = m[i].noutput > 0 ? static_cast<uint32_t>(m[i].outputs[0]) : static_cast<uint32_t>(m[i].name);
    mi.x = m[i].x;
    mi.y = m[i].y;
    mi.w = m[i].width;
    mi.h = m[i].height;
    if (m[i].name != None) {
      if (char* name = XGetAtomName(dpy, m[i].name); name != nullptr) {
        mi.name = name;
        XFree(name);
      }
    }
    out.push_back(mi);
  }
  if (m != nullptr) XRRFreeMonitors(m);
  if (out.empty()) {
    out.push_back({.id = 1, .w = DisplayWidth(dpy, DefaultScreen(dpy)), .h = DisplayHeight(dpy, DefaultScreen(dpy))});
  }
  return out;
}

}  // namespace vormel::x11
