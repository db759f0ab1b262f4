// The screen of a tools session: what an agent sees and points at without a
// picture stream of its own.
//
// A screenshot is the next raw picture of the capture that runs, taken
// before it is encoded: the live viewer's capture when it shows what the
// session asked for, else a capture of the session's own that gives way to
// any viewer's start (capture::PipelineManager::start with yields). So
// screenshots go through the one capture path of every back end. Waiting for
// the screen to settle watches the same capture's frames: a still screen
// makes none.
//
// Messages (all answered with the request's "req"):
//   {"type":"screen-lists"}                     -> "screen-lists": "monitors", "windows" (as a viewer's lists), "selected"
//   {"type":"screen-select","monitor":I}        -> "screen-select" (or "window":ID); "error" when it is not there
//   {"type":"screenshot","maxWidth":W}          -> "screenshot": "png" (base64), "w", "h" (the PNG's size),
//                                                  "frameW", "frameH" (the pointer's frame pixels), "source"
//   {"type":"screen-wait","quietMs":Q,"timeoutMs":T} -> "screen-wait": "settled", "waitedMs"
// Input messages of the session ("mouse" and the others) map their frame
// pixels through the geometry of the last screenshot's source.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "capture/capture.h"
#include "host/router.h"
#include "host/session_port.h"

namespace vormel::host {

// At most this many screen requests of one session wait at a time.
inline constexpr int kMaxWaitingScreenRequests = 4;
// The longest a screenshot waits for the capture's next picture.
inline constexpr auto kScreenshotWait = std::chrono::seconds(3);
// Bounds of what a peer asks for.
inline constexpr int64_t kMaxScreenWaitMs = 120000;
inline constexpr int kMinScreenshotWidth = 16;

struct ScreenState {
  std::mutex mu;
  // What screenshots show: a display by its place in the list, or a window.
  bool window = false;              // under mu
  int64_t monitor = 0;              // under mu
  uint32_t windowId = 0;            // under mu
  std::shared_ptr<capture::Pipeline> own;  // under mu: started by this session; yields
  std::atomic<std::shared_ptr<const CaptureGeometry>> geometry;
  std::atomic<int> waiting{0};
  // When the live viewer was last told that this agent acts (steady ticks).
  std::atomic<int64_t> lastAgentNotice{0};
};

std::span<const RouteEntry> screenRoutes();
// Ends the session's own capture, if it runs.
void stopScreenFeature(SessionPort& s);

// The PNG of an I420 picture scaled to outW x outH (exposed for tests).
struct I420View {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int strideY, strideU, strideV;
  int width, height;
};
Result<std::vector<uint8_t>> pictureToPNG(const I420View& picture, int outW, int outH);
// The size a picture of w x h is scaled to for maxWidth (0: not scaled;
// never larger than the picture, never narrower than kMinScreenshotWidth).
struct ShotSize {
  int w, h;
};
ShotSize screenshotSize(int w, int h, int64_t maxWidth);

}  // namespace vormel::host
