#include "capture/drivers/x11/x11_util.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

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

}  // namespace

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(dispatchError);
  });
}

::Display* openDisplay(const std::string& name) {
  initXlib();
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

void closeDisplay(::Display* dpy) {
  if (dpy == nullptr) return;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.traps.erase(dpy);
  }
  XCloseDisplay(dpy);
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

}  // namespace vormel::x11
