#include "platform/wayland/capture_portal.h"

#include <fmt/core.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "base/task.h"
#include "capture/latest_picture.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_session.h"

namespace vormel::platform::wayland {

using Clock = std::chrono::steady_clock;

uint32_t PortalCaptureBackend::displayIdOf(const PortalStream& s) {
  const std::string key = s.id.empty() ? "node-" + std::to_string(s.nodeId) : s.id;
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h &= 0x7fffffff;
  return h == 0 ? 1 : h;
}

// One start's stream and the wake-up of the capture thread.
struct PortalCaptureBackend::Stream {
  std::mutex mu;
  std::condition_variable_any cv;
  bool news = false;                   // under mu: a picture arrived or the stream ended
  std::unique_ptr<PipeWireStream> pw;  // set before the thread starts

  void wake() {
    {
      std::lock_guard lk(mu);
      news = true;
    }
    cv.notify_all();
  }
};

PortalCaptureBackend::PortalCaptureBackend(const capture::CaptureCallbacks& callbacks,
                                           std::shared_ptr<PortalSession> session, PortalCaptureOptions options)
    : callbacks_(callbacks), session_(std::move(session)), options_(std::move(options)),
      runner_(callbacks_, "portal capture") {}

PortalCaptureBackend::~PortalCaptureBackend() { (void)pipelineStop(); }

void PortalCaptureBackend::log(std::string_view line) const {
  if (callbacks_.onLog) callbacks_.onLog(line);
}

Status PortalCaptureBackend::pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) {
  std::lock_guard ops(opsMu_);
  if (runner_.running()) return fail(capture::startError(capture::kAlreadyRunningError));
  if (fps <= 0) fps = 30;
  if (!session_->open()) {
    log("getShareableContent: the desktop closed the screen-sharing session");
    return fail(capture::startError(capture::kNoContentError));
  }
  const auto& streams = session_->streams();
  if (streams.empty()) {
    log("getShareableContent: the portal granted no stream");
    return fail(capture::startError(capture::kNoContentError));
  }
  auto it = std::find_if(streams.begin(), streams.end(),
                         [&](const PortalStream& st) { return displayIdOf(st) == displayId; });
  const PortalStream& chosen = it != streams.end() ? *it : streams.front();
  auto remote = session_->openPipeWireRemote();
  if (!remote) {
    log("startCapture: " + remote.error().message());
    return fail(capture::startError(capture::kStreamStartError));
  }
  auto s = std::make_shared<Stream>();
  PipeWireStreamOptions po;
  po.name = "vormel-portal";
  po.onLog = [this](std::string_view line) { log(line); };
  std::weak_ptr<Stream> weak = s;
  po.onPicture = [weak] {
    if (auto st = weak.lock()) st->wake();
  };
  po.onEnded = [weak](std::string_view) {
    if (auto st = weak.lock()) st->wake();
  };
  // The stream keeps its own copy of the remote's descriptor.
  auto pw = PipeWireStream::open(remote->get(), chosen.nodeId, std::move(po));
  if (!pw) {
    log("startCapture: " + pw.error().message());
    return fail(capture::startError(capture::kStreamStartError));
  }
  s->pw = std::move(*pw);
  int sw = 0, sh = 0;
  s->pw->size(&sw, &sh);
  const int width = std::max(16, sw > 0 ? sw : chosen.width) & ~1;
  const int height = std::max(16, sh > 0 ? sh : chosen.height) & ~1;
  log(fmt::format("portal stream: PipeWire node {}, {}x{} {}", chosen.nodeId, sw, sh, s->pw->negotiated()));
  capture::CaptureParams params{false, displayIdOf(chosen), width, height, fps, kbps, hevc, options_.encoderPreset};
  return runner_.start(params, [this, s, width, height](std::stop_token stop) { captureLoop(stop, s, width, height); });
}

Status PortalCaptureBackend::pipelineStartWindow(uint32_t, int32_t, int32_t, bool) {
  log("startCapture: single windows are not offered through the desktop portal");
  return fail(capture::startError(capture::kTargetNotFoundError));
}

// Wakes on a new picture; while a keyframe or a tapped picture is wanted,
// also at the frame interval, re-encoding the newest picture.
void PortalCaptureBackend::captureLoop(std::stop_token stop, std::shared_ptr<Stream> s, int w, int h) {
  capture::LatestPicture pictures(w, h);
  std::jthread encoding(guarded("portal encoder", [&](std::stop_token encStop) {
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
  std::vector<uint8_t> scaled;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(s->mu);
      const bool want = runner_.keyRequested() || runner_.pictureWanted();
      if (want && latest.sequence != 0) {
        s->cv.wait_until(lk, stop, next, [&] { return s->news; });
      } else {
        // Nothing asked for: only a new picture (or a key request noticed
        // at the next interval) wakes the thread.
        s->cv.wait_until(lk, stop, Clock::now() + runner_.frameInterval() * 4, [&] { return s->news; });
      }
      s->news = false;
    }
    if (stop.stop_requested()) return;
    if (s->pw->ended()) {
      log("stream stopped: " + s->pw->endReason());
      if (callbacks_.onStreamStopped) callbacks_.onStreamStopped("the portal's stream ended");
      return;
    }
    // The portal's Closed signal (the user stopped sharing) is read here: the
    // node it leaves behind need not end the stream.
    if (!session_->open()) {
      log("stream stopped: the desktop closed the screen-sharing session");
      if (callbacks_.onStreamStopped) callbacks_.onStreamStopped("the desktop closed the screen-sharing session");
      return;
    }
    // Paced: at most one picture per frame interval.
    if (!sleepUntil(stop, next)) return;
    const auto interval = runner_.frameInterval();
    next += interval;
    if (next + interval < Clock::now()) next = Clock::now();
    const bool fresh = s->pw->copyPicture(&latest);
    const bool key = runner_.keyRequested() || runner_.pictureWanted();
    if (!fresh && !(key && latest.sequence != 0)) continue;

    const uint8_t* src = latest.bgra.data();
    int stride = latest.stride;
    if (latest.width != w || latest.height != h) {
      // The stream changed size (the monitor was resized): fitted to the
      // start's size, as the portal announces no display change.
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

Status PortalCaptureBackend::pipelineStop() {
  std::lock_guard ops(opsMu_);
  return runner_.stop();  // the stream goes with the thread's last reference
}

bool PortalCaptureBackend::pipelineTapPicture(capture::PictureTap tap) {
  runner_.tapPicture(std::move(tap));
  return true;
}

Result<std::vector<capture::Display>> PortalCaptureBackend::enumDisplays() {
  if (!session_->open()) return fail(capture::displayEnumerationError(-1));
  std::vector<capture::Display> out;
  int n = 0;
  for (const auto& s : session_->streams()) {
    capture::Display& d = out.emplace_back();
    d.id = displayIdOf(s);
    d.name = fmt::format("Screen {}", ++n);
    d.w = d.pw = s.width;
    d.h = d.ph = s.height;
    d.x = s.x;
    d.y = s.y;
  }
  return out;
}

Result<std::vector<capture::Window>> PortalCaptureBackend::enumWindows() { return std::vector<capture::Window>{}; }

std::string PortalCaptureBackend::windowsUnavailable() const {
  return "the desktop portal shares whole screens with this host, so windows are not offered";
}

void PortalCaptureBackend::displayBounds(uint32_t id, int* x, int* y, int* w, int* h) {
  *x = *y = *w = *h = 0;
  for (const auto& s : session_->streams()) {
    if (displayIdOf(s) != id) continue;
    *x = s.x;
    *y = s.y;
    *w = s.width;
    *h = s.height;
  }
}

}  // namespace vormel::platform::wayland
