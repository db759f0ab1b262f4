#include "capture/pipeline_runner.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/task.h"

namespace vormel::capture {

PipelineRunner::PipelineRunner(const CaptureCallbacks& callbacks, std::string threadName)
    : callbacks_(callbacks), threadName_(std::move(threadName)) {}

PipelineRunner::~PipelineRunner() { (void)stop(); }

void PipelineRunner::log(std::string_view line) const {
  if (callbacks_.onLog) callbacks_.onLog(line);
}

Status PipelineRunner::start(const CaptureParams& params, Loop loop) {
  hevc_.store(false);
  auto encoder = openCaptureEncoder(params.width, params.height, params.fps, params.kbps, params.hevc, params.preset,
                                    [this](std::string_view line) { log(line); });
  if (!encoder) return fail(startError(kEncoderStartError));
  hevc_.store(encoder->hevc());
  active_ = encoder.get();
  {
    std::lock_guard lock(encoderMu_);
    encoder_ = std::move(encoder);
  }
  forceKey_.store(false);
  const int fps = std::max(params.fps, 1);
  startFps_.store(fps);
  fps_.store(fps);
  running_.store(true);
  thread_ = std::jthread(guarded(threadName_, std::move(loop)));
  if (params.window) {
    log(fmt::format("window capture started {}x{} id={}", params.width, params.height, params.id));
  } else {
    log(fmt::format("capture started {}x{} display={}", params.width, params.height, params.id));
  }
  return {};
}

Status PipelineRunner::stop() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      return fail(Error("pipeline stop called from its own capture thread", nullptr, -1));
    }
    thread_.request_stop();
    thread_.join();
  }
  thread_ = std::jthread();  // what the loop held went with the thread
  active_ = nullptr;
  std::unique_ptr<VideoEncoder> old;
  {
    std::lock_guard lock(encoderMu_);
    old = std::move(encoder_);
  }
  old.reset();
  forceKey_.store(false);
  {
    std::lock_guard lock(tapMu_);
    tap_ = nullptr;
    tapWanted_.store(false);
  }
  running_.store(false);
  return {};
}

void PipelineRunner::setBitrate(int kbps) {
  std::lock_guard lock(encoderMu_);
  if (encoder_) encoder_->setBitrate(kbps);
}

void PipelineRunner::tapPicture(PictureTap tap) {
  std::lock_guard lock(tapMu_);
  tap_ = std::move(tap);
  tapWanted_.store(true);
}

PictureTap PipelineRunner::takeTap() {
  std::lock_guard lock(tapMu_);
  tapWanted_.store(false);
  return std::exchange(tap_, nullptr);
}

void PipelineRunner::setFrameRate(int fps) { fps_.store(std::clamp(fps, 1, startFps_.load())); }

void PipelineRunner::encode(const Picture& picture, uint64_t ptsUs, bool forceKey) {
  VideoEncoder& encoder = *active_;
  const int w = encoder.width(), h = encoder.height();
  if (tapWanted_.load()) {
    if (PictureTap tap = takeTap()) tap(picture, w, h);
  }
  auto sink = [&](const AccessUnit& au) {
    // Counted first: whoever has seen the unit sees it counted.
    ++delivered_;
    if (callbacks_.onFrame) {
      callbacks_.onFrame(au.data, static_cast<int32_t>(au.size), au.isKey, au.ptsUs, w, h);
    }
  };
  if (auto st = encoder.encode(picture, ptsUs, forceKey, sink); !st) {
    log(fmt::format("encodeFrame={}", st.error().code()));
  }
}

}  // namespace vormel::capture
