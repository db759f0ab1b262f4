#include "platform/wayland/capture_mutter.h"

#include <fmt/core.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "base/task.h"
#include "capture/latest_picture.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_stream.h"

namespace vormel::platform::wayland {

using Clock = std::chrono::steady_clock;

uint32_t displayIdOf(std::string_view connector) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : connector) {
    h ^= c;
    h *= 16777619u;
  }
  h &= 0x7fffffff;
  return h == 0 ? 1 : h;
}

// One start's stream and the wake-up of the capture thread.
struct MutterCaptureBackend::Stream {
  std::mutex mu;
  std::condition_variable_any cv;
  bool news = false;    // under mu: a picture arrived, the stream ended or the session changed
  std::string connector;               // the monitor captured
  uint32_t nodeId = 0;                 // capture thread (after the start)
  std::unique_ptr<PipeWireStream> pw;  // set before the thread starts; then the capture thread's

  void wake() {
    {
      std::lock_guard lk(mu);
      news = true;
    }
    cv.notify_all();
  }
};

MutterCaptureBackend::MutterCaptureBackend(const capture::CaptureCallbacks& callbacks,
                                           std::shared_ptr<MutterSession> session, MutterCaptureOptions options)
    : callbacks_(callbacks), session_(std::move(session)), options_(std::move(options)),
      runner_(callbacks_, "GNOME capture") {
  // On the session's bus thread: the running capture looks at its stream
  // again, then the portable side hears of the change once watching.
  session_->setChangeHandler([this] {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lk(currentMu_);
      s = current_.lock();
    }
    if (s) s->wake();
    if (watching_.load() && callbacks_.onDisplaysReconfigured) callbacks_.onDisplaysReconfigured();
  });
}

MutterCaptureBackend::~MutterCaptureBackend() {
  (void)pipelineStop();
  session_->setChangeHandler({});
}

void MutterCaptureBackend::log(std::string_view line) const {
  if (callbacks_.onLog) callbacks_.onLog(line);
}

Status MutterCaptureBackend::pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) {
  std::lock_guard ops(opsMu_);
  if (runner_.running()) return fail(capture::startError(capture::kAlreadyRunningError));
  if (fps <= 0) fps = 30;
  if (session_->closed()) {
    log("getShareableContent: the GNOME session is closed (" + session_->closedReason() + ")");
    return fail(capture::startError(capture::kNoContentError));
  }
  const auto monitors = session_->monitors();
  if (monitors.empty()) {
    log("getShareableContent: no monitors");
    return fail(capture::startError(capture::kNoContentError));
  }
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [&](const MutterMonitor& m) { return displayIdOf(m.connector) == displayId; });
  const MutterMonitor& mon = it != monitors.end() ? *it : monitors.front();
  auto info = session_->stream(mon.connector);
  if (!info) {
    log("startCapture: no stream for monitor " + mon.connector);
    return fail(capture::startError(capture::kStreamStartError));
  }
  auto s = std::make_shared<Stream>();
  s->connector = mon.connector;
  s->nodeId = info->nodeId;
  auto pw = openStream(s, info->nodeId);
  if (!pw) {
    log("startCapture: " + pw.error().message());
    return fail(capture::startError(capture::kStreamStartError));
  }
  s->pw = std::move(*pw);
  {
    std::lock_guard lk(currentMu_);
    current_ = s;
  }
  int sw = 0, sh = 0;
  s->pw->size(&sw, &sh);
  const int width = std::max(16, sw > 0 ? sw : mon.w) & ~1;
  const int height = std::max(16, sh > 0 ? sh : mon.h) & ~1;
  log(fmt::format("stream of {}: PipeWire node {}, {}x{} {}", mon.connector, info->nodeId, sw, sh,
                  s->pw->negotiated()));
  capture::CaptureParams params{false, displayIdOf(mon.connector), width, height, fps, kbps, hevc,
                                options_.encoderPreset};
  return runner_.start(params, [this, s, width, height](std::stop_token stop) { captureLoop(stop, s, width, height); });
}

Result<std::unique_ptr<PipeWireStream>> MutterCaptureBackend::openStream(const std::shared_ptr<Stream>& s,
                                                                         uint32_t nodeId) {
  PipeWireStreamOptions po;
  po.name = "vormel-" + s->connector;
  po.onLog = [this](std::string_view line) { log(line); };
  std::weak_ptr<Stream> weak = s;
  po.onPicture = [weak] {
    if (auto st = weak.lock()) st->wake();
  };
  po.onEnded = [weak](std::string_view) {
    if (auto st = weak.lock()) st->wake();
  };
  return PipeWireStream::open(-1, nodeId, std::move(po));
}

Status MutterCaptureBackend::pipelineStartWindow(uint32_t, int32_t, int32_t, bool) {
  log("startCapture: single windows are not offered on GNOME");
  return fail(capture::startError(capture::kTargetNotFoundError));
}

// Wakes on a new picture; while a keyframe or a tapped picture is wanted,
// also at the frame interval, re-encoding the newest picture.
void MutterCaptureBackend::captureLoop(std::stop_token stop, std::shared_ptr<Stream> s, int w, int h) {
  capture::LatestPicture pictures(w, h);
  std::jthread encoding(guarded("GNOME encoder", [&](std::stop_token encStop) {
    while (capture::I420Buffer* b = pictures.take(encStop)) {
      capture::Picture pic;
      pic.format = capture::PixelFormat::kI420;
      pic.planes[0] = b->y.data();
      pic.planes[1] = b->u.data();
      pic.planes[2] = b->v.data();
      pic.strides[0] = w;
      pic.strides[1] = pic.strides[2] = w / 2;
      runner_.encode(pic, b->ptsUs, b->forceKey);
      pictures.done();
    }
  }));
  StreamPicture latest;
  bool have = false;  // latest holds a picture (also one of a stream replaced)
  std::vector<uint8_t> scaled;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(s->mu);
      const bool want = runner_.keyRequested() || runner_.pictureWanted();
      if (want && have) {
        s->cv.wait_until(lk, stop, next, [&] { return s->news; });
      } else {
        // Nothing asked for: only a new picture (or a key request noticed
        // at the next interval) wakes the thread.
        s->cv.wait_until(lk, stop, Clock::now() + runner_.frameInterval() * 4, [&] { return s->news; });
      }
      s->news = false;
    }
    if (stop.stop_requested()) return;
    // The session was made again (the monitors changed): the monitor's new
    // stream takes over, so the picture goes on; a monitor that is gone
    // ends the capture.
    if (auto now = session_->stream(s->connector); !now) {
      log("stream stopped: monitor " + s->connector + " went away");
      if (callbacks_.onStreamStopped) callbacks_.onStreamStopped("the monitor went away");
      return;
    } else if (now->nodeId != s->nodeId) {
      auto pw = openStream(s, now->nodeId);
      if (!pw) {
        log("stream stopped: " + pw.error().message());
        if (callbacks_.onStreamStopped) callbacks_.onStreamStopped("the monitor's stream ended");
        return;
      }
      log(fmt::format("stream of {}: now PipeWire node {}", s->connector, now->nodeId));
      s->pw = std::move(*pw);
      s->nodeId = now->nodeId;
      latest.sequence = 0;  // the new stream counts from the start; its first picture is new
      continue;
    }
    if (s->pw->ended()) {
      log("stream stopped: " + s->pw->endReason());
      if (callbacks_.onStreamStopped) callbacks_.onStreamStopped("the monitor's stream ended");
      return;
    }
    // Paced: at most one picture per frame interval.
    if (!sleepUntil(stop, next)) return;
    const auto interval = runner_.frameInterval();
    next += interval;
    if (next + interval < Clock::now()) next = Clock::now();
    const bool fresh = s->pw->copyPicture(&latest);
    have = have || fresh;
    const bool key = runner_.keyRequested() || runner_.pictureWanted();
    if (!fresh && !(key && have)) continue;

    const uint8_t* src = latest.bgra.data();
    int stride = latest.stride;
    if (latest.width != w || latest.height != h) {
      // The monitor changed size; the portable side restarts on the display
      // change, until then the picture is fitted.
      scaled.resize(static_cast<size_t>(w) * h * 4);
      libyuv::ARGBScale(latest.bgra.data(), latest.stride, latest.width, latest.height, scaled.data(), w * 4, w, h,
                        libyuv::kFilterBilinear);
      src = scaled.data();
      stride = w * 4;
    }
    capture::I420Buffer& out = pictures.writable();
    libyuv::ARGBToI420(src, stride, out.y.data(), w, out.u.data(), w / 2, out.v.data(), w / 2, w, h);
    out.forceKey = runner_.takeKeyRequest();
    out.ptsUs = latest.ptsUs;
    pictures.publish();
    ++converted_;
  }
}

Status MutterCaptureBackend::pipelineStop() {
  std::lock_guard ops(opsMu_);
  return runner_.stop();  // the stream goes with the thread's last reference
}

bool MutterCaptureBackend::pipelineTapPicture(capture::PictureTap tap) {
  runner_.tapPicture(std::move(tap));
  return true;
}

Result<std::vector<capture::Display>> MutterCaptureBackend::enumDisplays() {
  if (session_->closed()) return fail(capture::displayEnumerationError(-1));
  std::vector<capture::Display> out;
  for (const auto& m : session_->monitors()) {
    capture::Display& d = out.emplace_back();
    d.id = displayIdOf(m.connector);
    d.name = m.name.empty() ? m.connector : m.name;
    d.w = m.w;
    d.h = m.h;
    d.x = m.x;
    d.y = m.y;
    // Logical size: the mode divided by the logical monitor's scale.
    const double scale = m.scale > 0 ? m.scale : 1;
    d.pw = static_cast<int>(m.w / scale + 0.5);
    d.ph = static_cast<int>(m.h / scale + 0.5);
  }
  return out;
}

Result<std::vector<capture::Window>> MutterCaptureBackend::enumWindows() { return std::vector<capture::Window>{}; }

std::string MutterCaptureBackend::windowsUnavailable() const {
  return "GNOME streams single windows only after a choice on its own screen, so windows are not offered";
}

void MutterCaptureBackend::displayBounds(uint32_t id, int* x, int* y, int* w, int* h) {
  *x = *y = *w = *h = 0;
  for (const auto& m : session_->monitors()) {
    if (displayIdOf(m.connector) != id) continue;
    const double scale = m.scale > 0 ? m.scale : 1;
    *x = m.x;
    *y = m.y;
    *w = static_cast<int>(m.w / scale + 0.5);
    *h = static_cast<int>(m.h / scale + 0.5);
  }
}

Status MutterCaptureBackend::watchDisplays() {
  watching_.store(true);
  return {};
}

}  // namespace vormel::platform::wayland
