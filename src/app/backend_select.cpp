#include <cstdlib>

#include "app/worker.h"
#include "capture/capture.h"
#include "capture/drivers/synthetic/synthetic_backend.h"
#include "common/log.h"

namespace vormel::app {

bool selectCaptureBackend(const std::string& which) {
  const char* layout = std::getenv("VORMEL_SYNTHETIC_LAYOUT");
  auto synthetic = [&] {
    capture::SyntheticOptions opts;
    if (layout != nullptr) opts.layoutPath = layout;
    static const capture::CaptureCallbacks callbacks = capture::processCallbacks();
    capture::installBackend(std::make_unique<capture::SyntheticBackend>(callbacks, opts));
  };
  if (which == "x11") {
    VLOG("capture back end x11 is not available in this build");
    return false;
  }
  if (which == "synthetic") {
    VLOG("capture back end: synthetic (chosen on the command line)");
  } else {
    VLOG("capture back end: synthetic (no X11 back end in this build; the picture is a test pattern)");
  }
  synthetic();
  return true;
}

}  // namespace vormel::app
