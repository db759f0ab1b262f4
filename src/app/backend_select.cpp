/*
 * Picks the screen capture back end at start-up and installs it together with a matching
 * pasteboard and, on X11, an input injector. A request for "synthetic" is met at once; otherwise
 * X11 is tried when built in, and the synthetic test pattern is the fallback. False is returned
 * only when "x11" was asked for by name and cannot be had.
 */
#include <cstdlib>

#include "app/worker.h"
#include "capture/capture.h"
#include "capture/drivers/synthetic/synthetic_backend.h"
#include "input/pasteboard.h"
#ifdef VORMEL_HAVE_X11
#include "capture/drivers/x11/x11_backend.h"
#include "input/input.h"
#include "input/x11/input_x11.h"
#include "input/x11/pasteboard_x11.h"
#endif
#include "common/log.h"

namespace vormel::app {

bool selectCaptureBackend(const std::string& which) {
  const char* layout = std::getenv("VORMEL_SYNTHETIC_LAYOUT");
  auto synthetic = [&] {
    capture::SyntheticOptions opts;
    if (layout != nullptr) opts.layoutPath = layout;
    // Static, so the callbacks are made once and outlive this call along with the installed back
    // end.
    static const capture::CaptureCallbacks callbacks = capture::processCallbacks();
    capture::installBackend(std::make_unique<capture::SyntheticBackend>(callbacks, opts));
    input::installPasteboard(std::make_shared<input::MemoryPasteboard>());
  };
  if (which == "synthetic") {
    VLOG("capture back end: synthetic (chosen on the command line)");
    synthetic();
    return true;
  }
#ifdef VORMEL_HAVE_X11
  static const capture::CaptureCallbacks x11Callbacks = capture::processCallbacks();
  // Tried for every name except "synthetic", so an empty or unknown name also means "X11 if it
  // opens".
  auto x11 = capture::X11Backend::create(x11Callbacks);
  if (x11) {
    VLOG("capture back end: x11 ({})", which == "x11" ? "chosen on the command line"
                                                       : "an X display is open");
    capture::installBackend(std::move(*x11));
    // Input and clipboard are optional extras: if either fails to start, capture still runs and
    // the selection still succeeds.
    if (auto injector = input::X11Injector::create()) {
      input::installInjector(std::move(*injector));
    } else {
      VLOG("input injection unavailable: {}", injector.error().message());
    }
    if (auto board = input::X11Pasteboard::create()) {
      input::installPasteboard(std::move(*board));
    } else {
      VLOG("clipboard sync unavailable: {}", board.error().message());
    }
    return true;
  }
  // An explicit choice must not quietly turn into a test pattern, so this returns before the
  // fallback.
  if (which == "x11") {
    VLOG("capture back end x11 is not available: {}", x11.error().message());
    return false;
  }
  VLOG("capture back end: synthetic ({}; the picture is a test pattern)", x11.error().message());
#else
  if (which == "x11") {
    VLOG("capture back end x11 is not available in this build");
    return false;
  }
  VLOG("capture back end: synthetic (no X11 back end in this build; the picture is a test pattern)");
#endif
  synthetic();
  return true;
}

}  // namespace vormel::app
