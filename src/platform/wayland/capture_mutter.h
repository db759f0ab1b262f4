// The GNOME capture back end: the monitors of a MutterSession as displays,
// each captured from its screen-cast stream (PipeWireStream) and encoded
// through PipelineRunner like every back end.
//
// Displays: one per monitor (ID: a hash of its connector, stable while the
// monitor stays; position in logical pixels, size in pixels; scale from the
// portable side). Windows: Mutter's streams of single windows need a window
// picked on the desktop, so none are listed, and windowsUnavailable() says so.
//
// Capture: the capture thread wakes when the stream has a new picture (the
// compositor sends one only when the screen or the cursor changed), or at
// the frame interval while a keyframe or a tapped picture is asked for, and
// converts the newest picture (BGRA, the cursor drawn in) to I420 for the
// encoder thread. A picture whose size is not the start's is scaled to it
// until the portable side restarts on the display change.
//
// Display changes: the session's change handler (its bus thread) wakes the
// capture thread and reports onDisplaysReconfigured. When the session was
// made again for a new layout, the capture thread moves to its monitor's new
// stream, so the picture goes on; a monitor that went away, or a stream that
// ends, reports onStreamStopped from the capture thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "capture/backend.h"
#include "capture/pipeline_runner.h"

namespace vormel::platform::wayland {

class MutterSession;
class PipeWireStream;

struct MutterCaptureOptions {
  std::string encoderPreset;  // empty: the encoder's default real-time preset
};

class MutterCaptureBackend final : public capture::CaptureBackend {
 public:
  MutterCaptureBackend(const capture::CaptureCallbacks& callbacks, std::shared_ptr<MutterSession> session,
                       MutterCaptureOptions options = {});
  ~MutterCaptureBackend() override;
  MutterCaptureBackend(const MutterCaptureBackend&) = delete;
  MutterCaptureBackend& operator=(const MutterCaptureBackend&) = delete;

  const char* name() const override { return "gnome"; }

  Status pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) override;
  // Fails with kTargetNotFoundError: no windows are offered.
  Status pipelineStartWindow(uint32_t windowId, int32_t fps, int32_t kbps, bool hevc) override;
  Status pipelineStop() override;
  void pipelineForceKey() override { runner_.requestKey(); }
  void pipelineSetBitrate(int32_t kbps) override { runner_.setBitrate(kbps); }
  void pipelineSetFrameRate(int32_t fps) override { runner_.setFrameRate(fps); }
  bool pipelineIsHEVC() override { return runner_.hevc(); }
  bool pipelineTapPicture(capture::PictureTap tap) override;

  Result<std::vector<capture::Display>> enumDisplays() override;
  Result<std::vector<capture::Window>> enumWindows() override;
  std::string windowsUnavailable() const override;
  void displayBounds(uint32_t id, int* x, int* y, int* w, int* h) override;
  Status watchDisplays() override;

  // What the capture thread did, for tests and the benchmark.
  uint64_t picturesConverted() const { return converted_.load(); }
  uint64_t framesEncoded() const { return runner_.delivered(); }
  bool running() const { return runner_.running(); }

 private:
  struct Stream;
  Result<std::unique_ptr<PipeWireStream>> openStream(const std::shared_ptr<Stream>& s, uint32_t nodeId);
  void captureLoop(std::stop_token stop, std::shared_ptr<Stream> s, int w, int h);
  void log(std::string_view line) const;

  const capture::CaptureCallbacks& callbacks_;
  const std::shared_ptr<MutterSession> session_;
  const MutterCaptureOptions options_;
  std::mutex opsMu_;                // serialises start and stop
  capture::PipelineRunner runner_;  // started and stopped under opsMu_
  std::atomic<uint64_t> converted_{0};
  std::atomic<bool> watching_{false};  // display changes go to the portable side
  std::mutex currentMu_;               // guards current_
  std::weak_ptr<Stream> current_;      // the running start's stream
};

// The display ID of a connector ("Meta-0", "DP-1"): never 0.
uint32_t displayIdOf(std::string_view connector);

}  // namespace vormel::platform::wayland
