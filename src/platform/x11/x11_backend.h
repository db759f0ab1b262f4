// The X11 capture back end: a real X screen as displays and windows.
//
// Displays are the XRandR monitors (one per monitor, ID = the monitor's
// first output, or its name atom when it has none; pixels equal points on
// X11, so the scale is 1). Windows are the window manager's managed
// top-level windows (_NET_CLIENT_LIST), or, on a screen without a window
// manager, the mapped children of the root window; each needs an
// application name (WM_CLASS, else the command of _NET_WM_PID), a title
// (_NET_WM_NAME, else WM_NAME), must be viewable and at least 50x50.
//
// Capture: a thread of its own with its own X connection grabs the display's
// area of the root window (or the window, redirected with XComposite when the
// server has it, so a covered window still captures) through MIT-SHM, draws
// the cursor into the picture (XFixes), converts BGRA to I420 (libyuv) and
// encodes with VideoEncoder (through PipelineRunner). XDamage and the cursor's position and serial
// decide whether a tick has anything new: an unchanged screen is neither
// grabbed nor encoded, except when a keyframe is asked for. While the
// pictures leave the cursor out (pipelineSetCursorInPicture(false)), only
// XDamage decides, and each tick reports a moved or reshaped cursor through
// onCursor instead (a tapped screenshot still gets it drawn in).
//
// Threads: pipelineStart/pipelineStop are serialised by opsMu_. The capture
// thread (run by runner_) owns its connection, the shared memory and the
// converter buffers; the encoder stays alive until the thread is joined. pipelineForceKey,
// pipelineSetBitrate, pipelineSetFrameRate and pipelineIsHEVC may be called from any thread. The
// watch thread (own connection) reports XRandR screen changes through
// onDisplaysReconfigured, never while a lock of this class is held.
// Enumeration uses a third connection under enumMu_.
//
// When the X server goes away, each connection finds out on its own (see
// x11_util.h): the capture thread logs "stream stopped: ...", reports
// onStreamStopped and ends; enumeration fails until a server answers again;
// the watch thread reports the loss through onDisplaysReconfigured, tries to
// reconnect every second and reports the return the same way, so that the
// portable side can start capturing again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "capture/backend.h"
#include "capture/pipeline_runner.h"
#include "base/error.h"

typedef struct _XDisplay Display;  // NOLINT: Xlib's own name for the connection

namespace vormel::capture {

struct X11Options {
  std::string display;        // empty: $DISPLAY
  std::string encoderPreset;  // empty: the encoder's default real-time preset
  std::string stateDir;       // display-wake records; empty: the log directory
};

class X11Backend final : public CaptureBackend {
 public:
  // Fails when the display cannot be opened or lacks MIT-SHM, XFixes, XDamage
  // or XRandR. Restores the screen saver settings a display-wake hold of a
  // worker that died left on the display.
  static Result<std::unique_ptr<X11Backend>> create(const CaptureCallbacks& callbacks,
                                                    X11Options options = {});
  ~X11Backend() override;
  X11Backend(const X11Backend&) = delete;
  X11Backend& operator=(const X11Backend&) = delete;

  const char* name() const override { return "x11"; }

  Status pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) override;
  Status pipelineStartWindow(uint32_t windowId, int32_t fps, int32_t kbps, bool hevc) override;
  // Fails only when called from the capture thread itself.
  Status pipelineStop() override;
  void pipelineForceKey() override;
  void pipelineSetBitrate(int32_t kbps) override;
  void pipelineSetFrameRate(int32_t fps) override;
  bool pipelineIsHEVC() override;
  bool pipelineTapPicture(capture::PictureTap tap) override;
  bool pipelineSetCursorInPicture(bool inPicture) override;

  // Fails (displayEnumerationError(-1)) while the display is unreachable.
  Result<std::vector<capture::Display>> enumDisplays() override;
  Result<std::vector<capture::Window>> enumWindows() override;
  void displayBounds(uint32_t id, int* x, int* y, int* w, int* h) override;
  Status watchDisplays() override;

  // Keeps the captured display awake (see display_wake_x11.h): the display
  // this back end captures, whatever $DISPLAY says.
  Result<std::function<void()>> keepDisplayAwake() const;
  // The display as Xlib names it (":1"), resolved at create().
  const std::string& displayName() const { return displayName_; }

  // What the capture thread did, for tests and the benchmark.
  uint64_t ticks() const { return ticks_.load(); }
  uint64_t framesEncoded() const { return runner_.delivered(); }
  bool running() const { return runner_.running(); }
  bool composite() const { return composite_; }

 private:
  struct Target;  // what a start captures
  struct Grabber;  // the capture thread's X resources
  X11Backend(const CaptureCallbacks& callbacks, X11Options options, ::Display* dpy);
  Status start(bool window, uint32_t id, int32_t fps, int32_t kbps, bool hevc);
  void captureLoop(std::stop_token stop, std::unique_ptr<Grabber> grabber, int w, int h);
  void watchLoop(std::stop_token stop, ::Display* dpy, int rrEvent);  // dpy may be null
  ::Display* enumConnection();  // enumMu_ held; reconnects a lost connection
  void log(std::string_view line) const;

  const CaptureCallbacks& callbacks_;
  const X11Options options_;
  std::string displayName_;
  bool composite_ = false;  // the server has XComposite 0.2 or later

  std::mutex enumMu_;  // guards dpy_
  ::Display* dpy_;     // enumeration connection; null while the display is unreachable

  std::mutex opsMu_;       // serialises start and stop
  PipelineRunner runner_;  // the encoder and the capture thread; started and stopped under opsMu_

  std::atomic<uint64_t> ticks_{0};
  std::atomic<bool> cursorInPicture_{true};  // set true by every start

  std::mutex watchMu_;        // guards watchThread_
  std::jthread watchThread_;  // XRandR change events
};

// Draws a premultiplied ARGB cursor image (as XFixes delivers it) into a
// BGRA picture at (x, y), clipped to the picture.
void blendCursor(uint8_t* bgra, int stride, int width, int height, const uint32_t* cursor,
                 int cw, int ch, int x, int y);

}  // namespace vormel::capture
