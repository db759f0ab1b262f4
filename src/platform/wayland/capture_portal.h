// The capture back end of Wayland desktops other than GNOME: the streams a
// PortalSession was granted as displays, each captured from its PipeWire node
// on the remote the portal hands out (PipeWireStream) and encoded through
// PipelineRunner like every back end.
//
// Displays: one per granted stream (ID: a hash of the portal's stream id, or
// of its node; position and size as the portal gives them). The portal grants
// its streams once, so there are no display changes: a stream that ends, or
// the portal closing the session (the user stopped sharing; seen each time
// the capture thread wakes, at least every four frame intervals), reports
// onStreamStopped.
// Windows: the host asks the portal for monitors only, so none are listed
// and windowsUnavailable() says so.
//
// Capture: as the GNOME back end, the capture thread wakes when the stream
// has a new picture (sent only when the screen or the cursor changed), or at
// the frame interval while a keyframe or a tapped picture is asked for, and
// converts the newest picture (BGRA, the cursor drawn in) to I420 for the
// encoder thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "capture/backend.h"
#include "capture/pipeline_runner.h"

namespace vormel::platform::wayland {

class PortalSession;
struct PortalStream;

struct PortalCaptureOptions {
  std::string encoderPreset;  // empty: the encoder's default real-time preset
};

class PortalCaptureBackend final : public capture::CaptureBackend {
 public:
  PortalCaptureBackend(const capture::CaptureCallbacks& callbacks, std::shared_ptr<PortalSession> session,
                       PortalCaptureOptions options = {});
  ~PortalCaptureBackend() override;
  PortalCaptureBackend(const PortalCaptureBackend&) = delete;
  PortalCaptureBackend& operator=(const PortalCaptureBackend&) = delete;

  const char* name() const override { return "portal"; }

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
  Status watchDisplays() override { return {}; }

  // The display ID of a granted stream: never 0.
  static uint32_t displayIdOf(const PortalStream& s);

  uint64_t picturesConverted() const { return converted_.load(); }
  uint64_t framesEncoded() const { return runner_.delivered(); }

 private:
  struct Stream;
  void captureLoop(std::stop_token stop, std::shared_ptr<Stream> s, int w, int h);
  void log(std::string_view line) const;

  const capture::CaptureCallbacks& callbacks_;
  const std::shared_ptr<PortalSession> session_;
  const PortalCaptureOptions options_;
  std::mutex opsMu_;                // serialises start and stop
  capture::PipelineRunner runner_;  // started and stopped under opsMu_
  std::atomic<uint64_t> converted_{0};
};

}  // namespace vormel::platform::wayland
