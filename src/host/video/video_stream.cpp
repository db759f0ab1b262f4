// The video stream: starting and stopping capture, the viewer's source and
// preset changes, the source lists, and numbering, framing and routing every
// encoded picture.
#include "host/video/video_stream.h"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_fields.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/transform.h"
#include "host/audio/audio_feature.h"
#include "host/host_info.h"
#include "host/video/rtc_video.h"
#include "net/message_conn.h"
#include "protocol/video_header.h"

namespace vormel::host {
namespace {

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

double pickDisplayScale(const capture::Window& w, const std::vector<capture::Display>& list) {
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

// --- routes ---------------------------------------------------------------------

namespace {

// Source and preset changes restart capture on the reader, so the next
// message already sees the new stream.
void onPreset(VideoStream& v, Incoming m) { v.setPreset(m.obj); }
void onSwitch(VideoStream& v, Incoming m) { v.switchSource(m.obj); }
void onList(VideoStream& v, Incoming) { v.sendLists(); }
void onKeyframeRequest(VideoStream& v, Incoming) {
  VLOG("request-keyframe received");
  v.requestKeyframe();
}
void onVideoStat(VideoStream& v, Incoming m) { v.takeViewerStats(m.obj); }
// An offer waits for ICE gathering: a task, which keeps the session (and so
// the stream) alive. Closing swaps the transport out inline and closes it on
// a task.
// One task answers the session's offers, newest first: a burst of offers
// costs one thread and at most two answers.
void onRTCOffer(VideoStream& v, Incoming m) {
  std::string sdp;
  FieldReader(m.obj).get("sdp", sdp);
  if (!v.queueOffer(std::move(sdp))) return;
  v.port().tasks().start([self = v.port().self(), &v](std::stop_token) {
    while (auto sdp = v.takeOffer()) answerRTCOffer(v, *sdp);
  });
}
void onRTCClose(VideoStream& v, Incoming) { handleRTCClose(v); }

constexpr RouteEntry kVideoRoutes[] = {
    {"preset", RunMode::kInline, nullptr, onPreset},
    {"switch", RunMode::kInline, nullptr, onSwitch},
    {"list", RunMode::kInline, nullptr, onList},
    {"request-keyframe", RunMode::kInline, nullptr, onKeyframeRequest},
    {"video-stat", RunMode::kInline, nullptr, onVideoStat},
    {"rtc-offer", RunMode::kTask, nullptr, onRTCOffer},
    {"rtc-close", RunMode::kInline, nullptr, onRTCClose},
};

}  // namespace

std::span<const RouteEntry> videoRoutes() { return kVideoRoutes; }

// --- the stream ----------------------------------------------------------------

VideoStream::VideoStream(SessionPort& port, WriteQueues& queues, capture::Capture& capture, Options options)
    : port_(port), queues_(queues), capture_(capture), options_(std::move(options)) {}

VideoStream::~VideoStream() { stop(); }

bool VideoStream::queueOffer(std::string sdp) {
  std::lock_guard lock(offerMu_);
  if (waitingOffer_) VLOG("rtc offer dropped: a newer one came before it was answered");
  waitingOffer_ = std::move(sdp);
  if (answeringOffers_) return false;
  answeringOffers_ = true;
  return true;
}

std::optional<std::string> VideoStream::takeOffer() {
  std::lock_guard lock(offerMu_);
  std::optional<std::string> next = std::move(waitingOffer_);
  waitingOffer_.reset();
  if (!next) answeringOffers_ = false;
  return next;
}

bool VideoStream::offerWaiting() const {
  std::lock_guard lock(offerMu_);
  return waitingOffer_.has_value();
}

bool VideoStream::answeringOffers() const {
  std::lock_guard lock(offerMu_);
  return answeringOffers_;
}

void VideoStream::selectSource(const VideoSource& source) {
  std::lock_guard lock(mu_);
  source_ = source;
}

VideoSource VideoStream::source() const {
  std::lock_guard lock(mu_);
  return source_;
}

int VideoStream::refitFailures() const {
  std::lock_guard lock(mu_);
  return refitFails_;
}

bool VideoStream::waitingForDisplays() const {
  std::lock_guard lock(mu_);
  return noDisplays_;
}

std::shared_ptr<RTCVideo> VideoStream::rtc() const {
  std::lock_guard lock(rtcMu_);
  return rtc_;
}

std::shared_ptr<RTCVideo> VideoStream::exchangeRTC(std::shared_ptr<RTCVideo> next) {
  std::lock_guard lock(rtcMu_);
  return std::exchange(rtc_, std::move(next));
}

bool VideoStream::sendAudioOnChannel(std::span<const uint8_t> message) {
  std::shared_ptr<RTCVideo> t;
  {
    std::lock_guard lock(rtcMu_);
    t = rtc_;
  }
  if (!t || !t->audioOpen()) return false;
  auto st = t->sendAudio(message);
  if (!st && !audioSendFailed_.exchange(true)) VLOG("RTC: audio on the channel failed: {}", st.error().message());
  return st.has_value();
}

void VideoStream::setBitrate(int kbps) {
  std::shared_ptr<capture::Pipeline> p;
  {
    std::lock_guard lock(mu_);
    p = pipe_;
  }
  if (p) p->setBitrate(kbps);
  targetBps_.store(int64_t(kbps) * 1000);
}

// --- the viewer's requests ---------------------------------------------------------

void VideoStream::setPreset(const nlohmann::json& obj) {
  FieldReader r(obj);
  std::string p;
  std::vector<std::string> codecs;
  r.get("preset", p);
  r.get("codecs", codecs);
  if (p != "quality" && p != "balance" && p != "speed") return;
  std::string c = std::find(codecs.begin(), codecs.end(), "hevc") != codecs.end() ? "hevc" : "h264";
  Status st;
  {
    std::lock_guard lock(mu_);
    if (p == preset_ && c == codec_) return;
    preset_ = p;
    codec_ = c;
    VLOG("preset changed to {} (codec {})", p, c);
    queues_.discardPFrame();
    st = startLocked();
  }
  if (!st) port_.sendError(st.error().message());
}

void VideoStream::switchSource(const nlohmann::json& obj) {
  FieldReader r(obj);
  std::string m;
  int64_t id = 0;
  r.get("mode", m);
  r.get("id", id);
  Status st;
  {
    std::lock_guard lock(mu_);
    source_.window = m == "window";
    if (source_.window) {
      source_.windowId = static_cast<uint32_t>(static_cast<uint64_t>(id) & 0xffffffffu);
    } else {
      source_.monitor = id;
    }
    queues_.discardPFrame();
    st = startLocked();
  }
  if (!st) port_.sendError(st.error().message());
}

void VideoStream::takeViewerStats(const nlohmann::json& obj) {
  FieldReader r(obj);
  auto fb = std::make_shared<AbrFeedbackMsg>();
  r.get("queueMs", fb->queueMs);
  r.get("backlog", fb->backlog);
  r.get("lastSeq", fb->lastSeq);
  r.get("samples", fb->samples);
  r.get("fps", fb->fps);
  r.get("dropped", fb->dropped);
  if (!r.ok()) return;
  fb->fps = std::clamp(fb->fps, 0.0, 1000.0);  // NaN cannot come from JSON
  fb->dropped = std::max(fb->dropped, 0);
  fb->at = steadyClock()->now();
  abrFeedback_.store(std::move(fb));
}

// --- start and stop ---------------------------------------------------------

Status VideoStream::start() {
  std::lock_guard lock(mu_);
  return startLocked();
}

Status VideoStream::startLocked() {
  if (closed_) return fail(Error("use of closed network connection", &kConnClosedError));
  stopLocked();
  stopped_ = false;
  workersStop_ = std::stop_source();
  auto attempt = [this]() -> Status { return source_.window ? startWindowCapture() : startMonitorCapture(); };
  auto pause = [](milliseconds d) { std::this_thread::sleep_for(d); };
  auto acquire = [this]() -> Result<std::function<void()>> {
    if (!options_.keepDisplayAwake) return std::function<void()>([] {});
    return options_.keepDisplayAwake();
  };
  if (auto st = recovery_.start(attempt, acquire, pause); !st) return st;
  streamThread_ = std::jthread(
      guarded("stream worker", [this, p = pipe_, stop = workersStop_.get_token()] { streamLoop(p, stop); }));
  const PresetParams pp = presetParams(preset_);
  bitrateThread_ = std::jthread(guarded(
      "bitrate worker", [this, p = pipe_, stop = workersStop_.get_token(), ceiling = pp.kbps, fps = pp.fps] {
        bitrateLoop(p, stop, ceiling, fps);
      }));
  return {};
}

Status VideoStream::startMonitorCapture() {
  auto displays = capture_.enumDisplays();
  if (!displays) return fail(Error::wrap("enumerate displays", displays.error()));
  if (displays->empty()) return fail(Error("no displays available", &kNoDisplaysError));
  int64_t& monIdx = source_.monitor;
  if (monIdx < 0 || monIdx >= static_cast<int64_t>(displays->size())) monIdx = 0;
  const capture::Display& display = source_.display = (*displays)[monIdx];
  PresetParams pp = presetParams(preset_);
  auto p = capture_.pipelines().start(display.id, pp.fps, pp.kbps, codec_ == "hevc", false);
  if (!p) return fail(p.error());
  pipe_ = *p;
  targetBps_.store(int64_t(pp.kbps) * 1000);
  geom_.store(std::make_shared<const CaptureGeometry>(CaptureGeometry{false, display, {}, 0}));
  VLOG("capture started: display={} {} {}x{} preset={}", monIdx, display.name, display.w, display.h, preset_);
  // The encoder takes even sides: the capture keeps the display's top-left
  // (w & ~1) x (h & ~1) pixels, one to one. The viewer is told that size, so
  // its frame pixel (x, y) is display pixel (x, y) and the pointer mapping
  // (through the display's true origin and scale) stays exact.
  sendConfig(false, display.w & ~1, display.h & ~1, monIdx, pipe_->hevc());
  return {};
}

Status VideoStream::startWindowCapture() {
  auto windows = capture_.enumWindows();
  if (!windows) return fail(windows.error());
  const uint32_t id = source_.windowId;
  auto it = std::find_if(windows->begin(), windows->end(), [&](const capture::Window& w) { return w.id == id; });
  if (it == windows->end()) return fail("window no longer available");
  window_ = *it;
  PresetParams pp = presetParams(preset_);
  auto p = capture_.pipelines().start(window_.id, pp.fps, pp.kbps, codec_ == "hevc", true);
  if (!p) return fail(p.error());
  pipe_ = *p;
  targetBps_.store(int64_t(pp.kbps) * 1000);
  VLOG("window capture started: id={} {} {}x{} preset={}", window_.id, quote(window_.title), window_.w, window_.h,
       preset_);
  double scale = pickDisplayScale(window_, capture_.enumDisplays().value_or(std::vector<capture::Display>{}));
  geom_.store(std::make_shared<const CaptureGeometry>(CaptureGeometry{true, source_.display, window_, scale}));
  int whole = static_cast<int>(std::trunc(scale));
  sendConfig(true, (whole * window_.w) & ~1, (whole * window_.h) & ~1, window_.id, pipe_->hevc());
  return {};
}

void VideoStream::sendConfig(bool windowMode, int w, int h, int64_t id, bool hevc) {
  nlohmann::json cfg = {{"type", "config"}, {"w", w}, {"h", h}, {"mode", windowMode ? "window" : "monitor"},
                        {"id", id}, {"codec", hevc ? "hevc" : "h264"}};
  if (kClipboardSync) cfg["clipboardSync"] = true;
  if (kBulkTransferVersion != 0) cfg["bulkTransfer"] = kBulkTransferVersion;
  cfg["audio"] = audioOffered(port_.host());
  port_.writeJSON(cfg);
}

void VideoStream::stop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  stopLocked();
  if (recovery_.release) {
    recovery_.release();
    recovery_.release = nullptr;
  }
}

void VideoStream::stopLocked() {
  if (stopped_) return;
  stopped_ = true;
  TeardownWatchdog watchdog(options_.teardownLimit);
  workersStop_.request_stop();
  if (streamThread_.joinable()) streamThread_.join();
  if (bitrateThread_.joinable()) bitrateThread_.join();
  if (pipe_) {
    pipe_->close();
    pipe_.reset();
  }
}

nlohmann::json monitorsMessage(const std::vector<capture::Display>& displays, std::optional<int64_t> active) {
  nlohmann::json monitors = nlohmann::json::array();
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    monitors.push_back({{"id", i}, {"name", d.name}, {"w", d.w}, {"h", d.h}, {"x", d.x}, {"y", d.y}});
  }
  nlohmann::json msg = {{"type", "monitors"}, {"list", monitors}};
  if (active) msg["active"] = *active;
  return msg;
}

void VideoStream::sendLists() {
  auto displays = capture_.enumDisplays().value_or(std::vector<capture::Display>{});
  std::optional<int64_t> active;
  {
    std::lock_guard lock(mu_);
    listedDisplays_ = displays;
    if (!source_.window) active = source_.monitor;
  }
  port_.writeJSON(monitorsMessage(displays, active));
  port_.writeJSON(windowsMessage(capture_));
}

// --- the stream worker ------------------------------------------------------

void VideoStream::streamLoop(std::shared_ptr<capture::Pipeline> p, std::stop_token stop) {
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
        if (auto why = p->failure(); !why.empty()) port_.sendError("capture stopped: " + why);
        return;
      }
      // Both run: a request of either kind is used up by this keyframe.
      bool keyAsked = forceKeyNext_.exchange(false);
      if (sentFrames_->takeKeyframeRequest()) keyAsked = true;
      if (keyAsked) p->requestKeyframe();
      if (frame->isKey) VLOG("keyframe encoded: {} bytes seq={}", frame->data.size(), seq_ + 1);
      ++seq_;
      lastSentSeq_.store(seq_);
      std::vector<uint8_t> buf(protocol::kVideoHeaderSize + frame->data.size());
      protocol::writeVideoHeader(std::span<uint8_t, protocol::kVideoHeaderSize>(buf.data(), protocol::kVideoHeaderSize),
                                 {.captured = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
                                  .keyframe = frame->isKey,
                                  .hevc = hevc,
                                  .payloadLen = static_cast<uint32_t>(frame->data.size()),
                                  .seq = seq_});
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

void VideoStream::enqueueFrame(std::vector<uint8_t> data, bool keyframe, std::stop_token stop) {
  auto now = options_.clock->now();
  int64_t bps = targetBps_.load();
  const uint32_t seq = data.size() >= protocol::kVideoHeaderSize
                           ? uint32_t(data[17]) << 24 | uint32_t(data[18]) << 16 | uint32_t(data[19]) << 8 | data[20]
                           : 0;
  if (keyframe) {
    sentFrames_->keyframe(seq);
    pinUntil_ = now + std::chrono::duration_cast<Clock::duration>(keyframePin(data.size(), bps));
    // A P-frame still waiting refers to pictures before this keyframe; sent
    // after it, the decoder would fail until the next keyframe. This worker
    // is the only producer of P-frames, so none can come in between.
    queues_.discardPFrame();
    queues_.pushWait({net::kBinaryMessage, std::move(data)}, stop);
    return;
  }
  if (now < pinUntil_) {
    sentFrames_->sentOnWebSocket(seq);
    queues_.pushWait({net::kBinaryMessage, std::move(data)}, stop);
    return;
  }
  std::shared_ptr<RTCVideo> r = rtc();
  if (r && r->isOpen()) {
    uint64_t buffered = r->bufferedAmount();
    if (buffered > rtcDropLimit(bps)) {
      // The channel is behind (or its association has stalled, which
      // webrtcbin's SCTP does under loss): the picture takes the WebSocket
      // instead of being lost. Without periodic keyframes a lost picture
      // costs a keyframe, and a stalled channel would otherwise lose every
      // picture with nothing reaching the viewer to show it a gap. The
      // bitrate worker counts it as congestion.
      if (!channelFull_) VLOG("RTC channel full (buffered={}): P-frames over the WebSocket", buffered);
      channelFull_ = true;
      rtcDrops_.fetch_add(1);
    } else {
      // Kept for a resend: the viewer names pictures the channel lost.
      auto kept = std::make_shared<std::vector<uint8_t>>(std::move(data));
      if (r->send(*kept)) {
        channelFull_ = false;
        sentFrames_->sentOnChannel(seq, std::move(kept));
        return;
      }
      data = std::move(*kept);
    }
  }
  // The WebSocket slot: a picture evicted from it (or one that does not fit)
  // is lost; recorded as sent, it is marked lost when it is evicted.
  if (queues_.discardPFrame()) {
    VLOG("WS P-frame evicted (writer behind): seq gap until next IDR");
    if (lastSlotSeq_) sentFrames_->dropped(*lastSlotSeq_);
  }
  lastSlotSeq_ = seq;
  if (!queues_.tryPushPFrame({net::kBinaryMessage, std::move(data)})) {
    sentFrames_->dropped(seq);
    return;
  }
  sentFrames_->sentOnWebSocket(seq);
}

}  // namespace vormel::host
