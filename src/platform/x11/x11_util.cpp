#include "platform/x11/x11_util.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

namespace vormel::x11 {
namespace {

std::atomic<int> gLastError{0};

int recordError(::Display*, XErrorEvent* e) {
  gLastError.store(e->error_code);
  return 0;
}

}  // namespace

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
  });
}

::Display* openDisplay(const std::string& name) {
  initXlib();
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

int lastError() { return gLastError.load(); }
void clearError() { gLastError.store(0); }

}  // namespace vormel::x11
