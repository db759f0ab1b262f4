#include "platform/wayland/capture_portal.h"

#include <fmt/core.h>

#include <algorithm>

#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_session.h"
#include "platform/wayland/stream_capture.h"

namespace vormel::platform::wayland {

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

struct PortalCaptureBackend::Stream : WakingStream {
  uint32_t nodeId = 0;  // the portal's stream captured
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
  s->nodeId = chosen.nodeId;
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

void PortalCaptureBackend::captureLoop(std::stop_token stop, std::shared_ptr<Stream> s, int w, int h) {
  auto stopped = [this](std::string_view why) {
    if (callbacks_.onStreamStopped) callbacks_.onStreamStopped(why);
  };
  StreamCaptureLoop loop{.runner = runner_,
                         .encoderThread = "portal encoder",
                         .log = [this](std::string_view line) { log(line); },
                         .stopped = stopped,
                         .endedReason = "the portal's stream ended",
                         .converted = &converted_};
  // The portal's Closed signal (the user stopped sharing) is read here: the
  // node it leaves behind need not end the stream.
  loop.turn = [&]() -> StreamTurn {
    if (session_->open()) return StreamTurn::kGoOn;
    log("stream stopped: the desktop closed the screen-sharing session");
    stopped("the desktop closed the screen-sharing session");
    return StreamTurn::kStop;
  };
  if (carriedNode_ != s->nodeId) carried_ = StreamPicture{};
  loop.carried = &carried_;
  runStreamCapture(stop, *s, w, h, loop);
  carriedNode_ = s->nodeId;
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
