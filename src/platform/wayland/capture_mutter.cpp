#include "platform/wayland/capture_mutter.h"

#include <fmt/core.h>

#include <algorithm>

#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/stream_capture.h"

namespace vormel::platform::wayland {

uint32_t displayIdOf(std::string_view connector) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : connector) {
    h ^= c;
    h *= 16777619u;
  }
  h &= 0x7fffffff;
  return h == 0 ? 1 : h;
}

// One start's stream: the monitor it follows and its node.
struct MutterCaptureBackend::Stream : WakingStream {
  std::string connector;  // the monitor captured
  uint32_t nodeId = 0;    // capture thread (after the start)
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

void MutterCaptureBackend::captureLoop(std::stop_token stop, std::shared_ptr<Stream> s, int w, int h) {
  auto stopped = [this](std::string_view why) {
    if (callbacks_.onStreamStopped) callbacks_.onStreamStopped(why);
  };
  StreamCaptureLoop loop{.runner = runner_,
                         .encoderThread = "GNOME encoder",
                         .log = [this](std::string_view line) { log(line); },
                         .stopped = stopped,
                         .endedReason = "the monitor's stream ended",
                         .converted = &converted_};
  // The session was made again (the monitors changed): the monitor's new
  // stream takes over, so the picture goes on; a monitor that is gone ends
  // the capture.
  loop.turn = [&]() -> StreamTurn {
    auto now = session_->stream(s->connector);
    if (!now) {
      log("stream stopped: monitor " + s->connector + " went away");
      stopped("the monitor went away");
      return StreamTurn::kStop;
    }
    if (now->nodeId == s->nodeId) return StreamTurn::kGoOn;
    auto pw = openStream(s, now->nodeId);
    if (!pw) {
      log("stream stopped: " + pw.error().message());
      stopped("the monitor's stream ended");
      return StreamTurn::kStop;
    }
    log(fmt::format("stream of {}: now PipeWire node {}", s->connector, now->nodeId));
    s->pw = std::move(*pw);
    s->nodeId = now->nodeId;
    return StreamTurn::kReplaced;
  };
  if (carriedNode_ != s->nodeId || carriedConnector_ != s->connector) carried_ = StreamPicture{};
  loop.carried = &carried_;
  runStreamCapture(stop, *s, w, h, loop);
  carriedConnector_ = s->connector;
  carriedNode_ = s->nodeId;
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
