// The native side of screen capture: what a platform back end (X11, the
// synthetic test pattern, later Wayland and macOS) provides to the portable
// capture code.
//
// Contract, shared by every back end:
// - At most one pipeline runs at a time. pipelineStart/pipelineStartWindow
//   fail with startError(kind) (the kinds below); a failed start has already
//   undone itself, so the back end is stopped afterwards.
// - Once started, every encoded picture is delivered through
//   CaptureCallbacks::onFrame as one Annex B access unit (4-byte start codes;
//   a keyframe begins with the parameter sets: SPS, PPS for H.264; VPS, SPS,
//   PPS for HEVC), with no frame reordering. Callbacks may come from any
//   back-end thread at any time between the start and the return of
//   pipelineStop; none after pipelineStop has returned.
// - pipelineStop succeeds on a clean stop (also when nothing runs) and fails
//   when native resources could not be released.
// - Enumeration hands back what the back end sees, names in full; the
//   portable side (capture.h) caps the counts and the lengths of names.
// - The callbacks object must stay valid until the back end is destroyed.
// Back ends share their encoder and capture thread handling through
// PipelineRunner (capture/pipeline_runner.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/encoder/video_encoder.h"

namespace vormel::capture {

// Receives one raw picture of the running pipeline, on the thread that
// encodes it, before it is encoded; the planes are valid only during the call.
using PictureTap = std::function<void(const Picture& picture, int width, int height)>;

// Why a start failed. Each kind has a fixed code, which the pipeline's
// failure message names ("rc=-3") whichever back end runs.
inline constexpr ErrorTag kAlreadyRunningError{"capture already running"};          // -1
inline constexpr ErrorTag kNoContentError{"nothing to capture"};                     // -2: content query failed, or empty
inline constexpr ErrorTag kTargetNotFoundError{"display or window not found"};       // -3
inline constexpr ErrorTag kEncoderStartError{"encoder did not start"};               // -4
inline constexpr ErrorTag kOutputError{"capture output could not be set up"};        // -5
inline constexpr ErrorTag kStreamStartError{"capture stream did not start"};         // -6
// An error of that kind: message the tag's name, code as above.
Error startError(const ErrorTag& kind);

// Enumeration failures carry the back end's code (-2 time-out, -1 other;
// macOS ScreenCaptureKit codes otherwise).
inline constexpr ErrorTag kDisplayEnumerationError{"display enumeration"};
Error displayEnumerationError(int code);
// Whether a display enumeration code is worth retrying.
bool temporaryEnumerationCode(int code);

struct Display {
  uint32_t id = 0;
  std::string name;
  int w = 0, h = 0;    // capture size in pixels
  int x = 0, y = 0;    // origin in global points
  int pw = 0, ph = 0;  // size in points
  double scale = 0;    // pixels per point (filled by the portable side)
  bool operator==(const Display&) const = default;
};

struct Window {
  uint32_t id = 0;
  std::string app;
  std::string title;
  int w = 0, h = 0;
  int x = 0, y = 0;
  bool operator==(const Window&) const = default;
};

// The pointer's image, for viewers that draw the pointer themselves. The same
// pixels and hotspot always have the same id, so a viewer keeps shapes it was
// sent by id.
inline constexpr int kMaxCursorSide = 256;
struct CursorShape {
  uint64_t id = 0;            // below 2^53 (a JSON number)
  int width = 0, height = 0;  // 1 .. kMaxCursorSide each
  int hotX = 0, hotY = 0;     // inside the image
  std::vector<uint8_t> rgba;  // straight alpha, rows top to bottom, no padding
};
// Where the pointer is over the running capture. visible is false when it is
// outside the captured area or drawn into the picture; then x, y and shape
// say nothing.
// A shape from a premultiplied ARGB image (one pixel a uint32_t, alpha in
// the top byte, as XFixes and most compositors hand it): alpha undone,
// cropped to kMaxCursorSide a side around the hotspot (kept inside), its id
// from what is left. Null for an empty image.
std::shared_ptr<const CursorShape> cursorShapeFromARGB(const uint32_t* argb, int width, int height, int hotX,
                                                       int hotY);

struct CursorState {
  bool visible = false;
  int x = 0, y = 0;  // the hotspot, in frame pixels
  std::shared_ptr<const CursorShape> shape;
  bool operator==(const CursorState& o) const {
    return visible == o.visible && (!visible || (x == o.x && y == o.y && shape == o.shape));
  }
};

struct CaptureCallbacks {
  // One encoded access unit; data is only valid during the call.
  std::function<void(const uint8_t* data, int32_t length, bool isKey, uint64_t ptsUs, int32_t w,
                     int32_t h)>
      onFrame;
  std::function<void(std::string_view message)> onLog;
  std::function<void()> onDisplaysReconfigured;
  // The running pipeline ended by itself (its display went away): no more
  // frames come until the next start; pipelineStop is still called as
  // usual. Called on a back-end thread, which must not be waited for here.
  std::function<void(std::string_view reason)> onStreamStopped;
  // The pointer changed (moved, took a new shape, left the area), at most
  // once per captured picture's interval; only while the pipeline leaves the
  // pointer out of its pictures (pipelineSetCursorInPicture(false)). When it
  // is put back into the pictures, one last state with visible false.
  std::function<void(const CursorState& cursor)> onCursor;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  virtual const char* name() const = 0;  // "x11", "synthetic"

  virtual Status pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) = 0;
  virtual Status pipelineStartWindow(uint32_t windowId, int32_t fps, int32_t kbps, bool hevc) = 0;
  virtual Status pipelineStop() = 0;
  virtual void pipelineForceKey() = 0;
  virtual void pipelineSetBitrate(int32_t kbps) = 0;
  // Captures at most fps pictures a second from now on (never more than the
  // start's rate); a back end that cannot change it keeps the start's.
  virtual void pipelineSetFrameRate(int32_t fps) { (void)fps; }
  virtual bool pipelineIsHEVC() = 0;
  // Hands the next picture the running pipeline makes to tap (replacing a
  // tap still waiting), and makes one soon even when the screen is still.
  // False when this back end hands out no raw pictures.
  virtual bool pipelineTapPicture(PictureTap tap) {
    (void)tap;
    return false;
  }

  // Whether the running pipeline draws the pointer into its pictures (what
  // every start does) or leaves it out and reports it through onCursor. May
  // be called from any thread at any time; a changed choice makes a new
  // picture soon. False when this back end always draws it.
  virtual bool pipelineSetCursorInPicture(bool inPicture) {
    (void)inPicture;
    return false;
  }

  // The displays (scale left to the portable side), or a
  // displayEnumerationError.
  virtual Result<std::vector<Display>> enumDisplays() = 0;
  // The capturable windows, front-most first; empty when nothing or when the
  // windows cannot be read.
  virtual Result<std::vector<Window>> enumWindows() = 0;
  virtual void displayBounds(uint32_t id, int* x, int* y, int* w, int* h) = 0;
  // Succeeds when reconfiguration callbacks are (or already were) registered.
  virtual Status watchDisplays() = 0;
};

}  // namespace vormel::capture
