// Video streaming: starting and stopping capture for a session, the source
// lists, and numbering, framing and routing every encoded picture.
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/transform.h"
#include "host/desktop.h"
#include "host/session.h"
#include "protocol/video_header.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Ends the process when a teardown outlives its time limit: a hung native
// stop is only reclaimed by a fresh worker.
class TeardownWatchdog {
 public:
  explicit TeardownWatchdog(milliseconds limit)
      : thread_(guarded("capture teardown watchdog", [limit](std::stop_token stop) {
          if (sleepFor(stop, limit)) {
            VFATAL("capture teardown exceeded {}; exiting to reclaim native resources (service supervisor restarts the worker)",
                   formatDuration(limit));
          }
        })) {}
  // Disarms and joins.
  ~TeardownWatchdog() = default;

 private:
  std::jthread thread_;
};

// What this host build offers beyond video; advertised in "config".
constexpr bool kClipboardSync = true;
constexpr int kBulkTransferVersion = 1;

}  // namespace

PresetParams presetParams(std::string_view preset) {
  if (preset == "speed") return {30, 2000};
  if (preset == "balance") return {60, 5000};
  return {60, 10000};
}

std::chrono::nanoseconds keyframePin(size_t length, int64_t targetBps) {
  using namespace std::chrono;
  if (targetBps <= 0) return milliseconds(500);
  auto pin = nanoseconds(static_cast<int64_t>(length) * 8 * 1000000000LL / targetBps) + milliseconds(100);
  return std::clamp<nanoseconds>(pin, milliseconds(150), milliseconds(1500));
}

uint64_t rtcDropLimit(int64_t targetBps) {
  if (targetBps <= 0) return 262144;
  return std::max<uint64_t>(static_cast<uint64_t>(targetBps) * 300 / 8000, 65536);
}

double pickDisplayScale(const capture::Window& w) {
  auto displays = capture::enumDisplays();
  std::vector<capture::Display> list = displays ? *displays : std::vector<capture::Display>{};
  for (const auto& d : list) {
    if (d.x <= w.x && w.x < d.x + d.pw && d.y <= w.y && w.y < d.y + d.ph && d.scale > 0) return d.scale;
  }
  if (!list.empty() && list[0].scale > 0) return list[0].scale;
  return 2.0;
}

CaptureGeometry::Point CaptureGeometry::framePixelToGlobalPoint(double frameX, double frameY) const {
  coord::Point p = window ? coord::windowPixelToPoint(frameX, frameY, win.w, win.h, win.x, win.y, winScale)
                          : coord::displayPixelToPoint(frameX, frameY, display.w, display.h, display.x,
                                                       display.y, display.scale);
  return {p.x, p.y};
}

void Session::publishGeometry(CaptureGeometry g) {
  geom_.store(std::make_shared<const CaptureGeometry>(std::move(g)));
}

// --- capture recovery -------------------------------------------------------

bool temporaryCaptureError(const Error& e) {
  if (e.is(kNoDisplaysError)) return true;
  const Error* d = e.find(capture::kDisplayEnumerationError);
  return d != nullptr && capture::temporaryEnumerationCode(d->code());
}

Status CaptureRecovery::start(const Attempt& attempt, const Acquire& acquire, const Pause& pause) {
  static constexpr milliseconds kDelays[] = {milliseconds(250), milliseconds(750), milliseconds(1500)};
  constexpr int kAttempts = 4;
  if (!release) {
    auto r = acquire();
    if (!r) {
      VLOG("capture display activation: {}", r.error().message());
    } else {
      release = std::move(*r);
    }
  }
  Error last;
  int n = 1;
  for (;; ++n) {
    auto st = attempt();
    if (st) {
      if (n > 1) VLOG("capture recovered after {} attempts", n);
      return {};
    }
    bool temporary = temporaryCaptureError(st.error());
    VLOG("capture start attempt={}/{} retryable={}: {}", n, kAttempts, boolText(temporary), st.error().message());
    last = st.error();
    if (!temporary || n == kAttempts) break;
    pause(kDelays[n - 1]);
  }
  if (release) {
    release();
    release = nullptr;
  }
  return fail(Error::withCause(fmt::format("capture unavailable after {} attempt(s): {}", n, last.message()), last));
}

// --- start and stop ---------------------------------------------------------

Status Session::startCapture() {
  std::lock_guard lock(streamMu);
  return startCaptureLocked();
}

Status Session::startCaptureLocked() {
  if (captureClosed) return fail(Error("use of closed network connection", &kConnClosedError));
  stopStreamingLocked(sessionTimings().teardownWatchdog);
  stopped_ = false;
  stopCh_ = std::stop_source();
  auto attempt = [this]() -> Status { return mode == "window" ? startWindowCapture() : startMonitorCapture(); };
  auto pause = [](milliseconds d) { std::this_thread::sleep_for(d); };
  if (auto st = recovery.start(attempt, keepDisplayAwake, pause); !st) return st;
  streamThread_ = std::jthread(
      guarded("stream worker", [this, p = pipe, stop = stopCh_.get_token()] { streamLoop(p, stop); }));
  abrThread_ = std::jthread(guarded(
      "bitrate worker", [this, p = pipe, stop = stopCh_.get_token(), ceiling = presetParams(preset).kbps] {
        abrLoop(p, stop, ceiling);
      }));
  return {};
}

Status Session::startMonitorCapture() {
  auto displays = capture::enumDisplays();
  if (!displays) return fail(Error::wrap("enumerate displays", displays.error()));
  if (displays->empty()) return fail(Error("no displays available", &kNoDisplaysError));
  if (monIdx < 0 || monIdx >= static_cast<int64_t>(displays->size())) monIdx = 0;
  display = (*displays)[monIdx];
  PresetParams pp = presetParams(preset);
  auto p = capture::pipelines().start(display.id, pp.fps, pp.kbps, codec == "hevc", false);
  if (!p) return fail(p.error());
  pipe = *p;
  targetBps.store(int64_t(pp.kbps) * 1000);
  publishGeometry(CaptureGeometry{false, display, {}, 0});
  VLOG("capture started: display={} {} {}x{} preset={}", monIdx, display.name, display.w, display.h, preset);
  // The encoder takes even sides: the capture keeps the display's top-left
  // (w & ~1) x (h & ~1) pixels, one to one. The viewer is told that size, so
  // its frame pixel (x, y) is display pixel (x, y) and the pointer mapping
  // (through the display's true origin and scale) stays exact.
  sendConfig(false, display.w & ~1, display.h & ~1, monIdx, pipe->hevc());
  return {};
}

Status Session::startWindowCapture() {
  auto windows = capture::enumWindows();
  if (!windows) return fail(windows.error());
  auto it = std::find_if(windows->begin(), windows->end(), [&](const capture::Window& w) { return w.id == window.id; });
  if (it == windows->end()) return fail("window no longer available");
  window = *it;
  PresetParams pp = presetParams(preset);
  auto p = capture::pipelines().start(window.id, pp.fps, pp.kbps, codec == "hevc", true);
  if (!p) return fail(p.error());
  pipe = *p;
  targetBps.store(int64_t(pp.kbps) * 1000);
  VLOG("window capture started: id={} {} {}x{} preset={}", window.id, quote(window.title), window.w, window.h, preset);
  double scale = pickDisplayScale(window);
  publishGeometry(CaptureGeometry{true, display, window, scale});
  int whole = static_cast<int>(std::trunc(scale));
  sendConfig(true, (whole * window.w) & ~1, (whole * window.h) & ~1, window.id, pipe->hevc());
  return {};
}

void Session::sendConfig(bool windowMode, int w, int h, int64_t id, bool hevc) {
  nlohmann::json cfg = {{"type", "config"}, {"w", w}, {"h", h}, {"mode", windowMode ? "window" : "monitor"},
                        {"id", id}, {"codec", hevc ? "hevc" : "h264"}};
  if (kClipboardSync) cfg["clipboardSync"] = true;
  if (kBulkTransferVersion != 0) cfg["bulkTransfer"] = kBulkTransferVersion;
  writeJSON(cfg);
}

void Session::stopStreaming() {
  std::lock_guard lock(streamMu);
  captureClosed = true;
  stopStreamingLocked(sessionTimings().teardownWatchdog);
  if (recovery.release) {
    recovery.release();
    recovery.release = nullptr;
  }
}

void Session::stopStreamingLocked(milliseconds timeout) {
  if (stopped_) return;
  stopped_ = true;
  TeardownWatchdog watchdog(timeout);
  stopCh_.request_stop();
  if (streamThread_.joinable()) streamThread_.join();
  if (abrThread_.joinable()) abrThread_.join();
  if (pipe) {
    pipe->close();
    pipe.reset();
  }
}

void Session::sendLists() {
  nlohmann::json monitors = nlohmann::json::array();
  if (auto displays = capture::enumDisplays()) {
    for (size_t i = 0; i < displays->size(); ++i) {
      const auto& d = (*displays)[i];
      monitors.push_back({{"id", i}, {"name", d.name}, {"w", d.w}, {"h", d.h}, {"x", d.x}, {"y", d.y}});
    }
  }
  writeJSON({{"type", "monitors"}, {"list", monitors}});
  nlohmann::json windows = nlohmann::json::array();
  if (auto list = capture::enumWindows()) {
    for (const auto& w : *list) {
      std::string title = w.app.empty() ? w.title : w.app + " \u2014 " + w.title;
      windows.push_back({{"hwnd", w.id}, {"title", title}, {"w", w.w}, {"h", w.h}, {"x", w.x}, {"y", w.y}});
    }
  }
  writeJSON({{"type", "windows"}, {"list", windows}});
}

// --- the stream worker ------------------------------------------------------

void Session::streamLoop(std::shared_ptr<capture::Pipeline> p, std::stop_token stop) {
  if (!p) return;
  try {
    const bool hevc = p->hevc();
    bool first = true;
    for (;;) {
      auto frame = p->frames.pop(stop);
      if (stop.stop_requested()) return;
      if (!frame) {
        VLOG("pipeline frame channel closed");
        // The back end stopped by itself (its display went away): tell the
        // viewer; a display change starts capture again.
        if (auto why = p->failure(); !why.empty()) sendError("capture stopped: " + why);
        return;
      }
      // Both run: a request of either kind is used up by this keyframe.
      bool keyAsked = forceKeyNext.exchange(false);
      if (sentFrames->takeKeyframeRequest()) keyAsked = true;
      if (keyAsked) p->requestKeyframe();
      if (frame->isKey) VLOG("keyframe encoded: {} bytes seq={}", frame->data.size(), videoSeq + 1);
      ++videoSeq;
      lastSentSeq.store(videoSeq);
      std::vector<uint8_t> buf(protocol::kVideoHeaderSize + frame->data.size());
      protocol::writeVideoHeader(std::span<uint8_t, protocol::kVideoHeaderSize>(buf.data(), protocol::kVideoHeaderSize),
                                 {.captured = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
                                  .keyframe = frame->isKey,
                                  .hevc = hevc,
                                  .payloadLen = static_cast<uint32_t>(frame->data.size()),
                                  .seq = videoSeq});
      std::memcpy(buf.data() + protocol::kVideoHeaderSize, frame->data.data(), frame->data.size());
      size_t size = buf.size();
      enqueueFrame(std::move(buf), frame->isKey, stop);
      if (first) {
        VLOG("first frame queued: {} bytes, key={}", size, boolText(frame->isKey));
        first = false;
      }
    }
  } catch (const std::exception& e) {
    VLOG("PANIC in streamLoop: {}\n{}", e.what(), log::stackTrace());
  }
}

void Session::enqueueFrame(std::vector<uint8_t> data, bool keyframe, std::stop_token stop) {
  auto now = Clock::now();
  int64_t bps = targetBps.load();
  const uint32_t seq = data.size() >= protocol::kVideoHeaderSize
                           ? uint32_t(data[17]) << 24 | uint32_t(data[18]) << 16 | uint32_t(data[19]) << 8 | data[20]
                           : 0;
  if (keyframe) {
    sentFrames->keyframe(seq);
    wsPinUntil = now + std::chrono::duration_cast<Clock::duration>(keyframePin(data.size(), bps));
    // A P-frame still waiting refers to pictures before this keyframe; sent
    // after it, the decoder would fail until the next keyframe. This worker
    // is the only producer of P-frames, so none can come in between.
    queues.discardPFrame();
    queues.pushWait({net::kBinaryMessage, std::move(data)}, stop);
    return;
  }
  if (now < wsPinUntil) {
    sentFrames->sentOnWebSocket(seq);
    queues.pushWait({net::kBinaryMessage, std::move(data)}, stop);
    return;
  }
  std::shared_ptr<RTCVideo> r;
  {
    std::lock_guard lock(rtcMu);
    r = rtc;
  }
  if (r && r->isOpen()) {
    uint64_t buffered = r->bufferedAmount();
    if (buffered > rtcDropLimit(bps)) {
      // The channel is behind (or its association has stalled, which
      // webrtcbin's SCTP does under loss): the picture takes the WebSocket
      // instead of being lost. Without periodic keyframes a lost picture
      // costs a keyframe, and a stalled channel would otherwise lose every
      // picture with nothing reaching the viewer to show it a gap. The
      // bitrate worker counts it as congestion.
      if (!rtcFull_) VLOG("RTC channel full (buffered={}): P-frames over the WebSocket", buffered);
      rtcFull_ = true;
      rtcDrops.fetch_add(1);
    } else {
      // Kept for a resend: the viewer names pictures the channel lost.
      auto kept = std::make_shared<std::vector<uint8_t>>(std::move(data));
      if (r->send(*kept)) {
        rtcFull_ = false;
        sentFrames->sentOnChannel(seq, std::move(kept));
        return;
      }
      data = std::move(*kept);
    }
  }
  // The WebSocket slot: a picture evicted from it (or one that does not fit)
  // is lost; recorded as sent, it is marked lost when it is evicted.
  if (queues.discardPFrame()) {
    VLOG("WS P-frame evicted (writer behind): seq gap until next IDR");
    if (lastSlotSeq_) sentFrames->dropped(*lastSlotSeq_);
  }
  lastSlotSeq_ = seq;
  if (!queues.tryPushPFrame({net::kBinaryMessage, std::move(data)})) {
    sentFrames->dropped(seq);
    return;
  }
  sentFrames->sentOnWebSocket(seq);
}

}  // namespace vormel::host
