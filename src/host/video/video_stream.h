// The video stream of a session: what is captured (a display or a window,
// the preset and codec), the running capture with its stream and bitrate
// workers, the routing of every encoded picture to the session's write
// queues or the WebRTC side path, the viewer's reports that steer the
// bitrate, and the refit after a display change. The session owns one and
// hands it its write path; a sound stream, or a second viewer watching the
// same picture, sits beside it on the same seams.
//
// Threads and fields:
// - The session's reader runs the routes ("preset", "switch", "list",
//   "request-keyframe", "video-stat", "rtc-close"); the session's tasks run
//   "rtc-offer"; the display watcher's coalescer runs followDisplayChange.
//   Each takes mu_ for what it reads or changes of the source and capture.
// - The stream worker (streamLoop) runs while a capture runs; it alone
//   touches seq_, pinUntil_, lastSlotSeq_ and channelFull_.
// - The bitrate worker (bitrateLoop) runs beside it and reads the atomics.
// - Lock order: the session set-up lock (handoverMu) and the display refit
//   lock before mu_; rtcMu_ and offerMu_ are leaves, never held with mu_. No lock is held
//   while a control message is sent, except the messages a capture start
//   sends ("config"), which go to the control queue without waiting on the
//   peer.
// After stop() the stream never captures again; every call stays harmless.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "capture/capture.h"
#include "host/router.h"
#include "host/session_port.h"
#include "host/video/frame_history.h"
#include "host/write_queue.h"

namespace vormel::host {

struct DisplayRefit;

// The newest "video-stat" of the viewer.
struct AbrFeedbackMsg {
  double queueMs = 0;
  int backlog = 0;
  uint32_t lastSeq = 0;
  int samples = 0;
  double fps = 0;   // pictures the viewer decoded per second (0: not reported)
  int dropped = 0;  // pictures the viewer dropped since its previous report
  Clock::time_point at;
};

// The unreliable low-latency side path for P-frames (a WebRTC data channel).
class RTCVideo {
 public:
  virtual ~RTCVideo() = default;
  virtual bool isOpen() = 0;
  virtual uint64_t bufferedAmount() = 0;
  virtual Status send(std::span<const uint8_t> data) = 0;
  virtual void close() = 0;
  // The viewer's "audio" channel (unordered, no retransmission), when it
  // opened one; a transport without it sends no audio.
  virtual bool audioOpen() { return false; }
  virtual Status sendAudio(std::span<const uint8_t>) { return fail("no audio channel"); }
};

// Holds the display-wake assertion while capture runs.
struct CaptureRecovery {
  std::function<void()> release;  // none when no assertion is held

  using Attempt = std::function<Status()>;
  using Acquire = std::function<Result<std::function<void()>>()>;
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // One capture start with the display held awake and temporary failures
  // retried (250, 750, 1500 ms apart; at most 4 attempts).
  Status start(const Attempt& attempt, const Acquire& acquire, const Pause& pause);
};
bool temporaryCaptureError(const Error& e);

inline constexpr ErrorTag kNoDisplaysError{"no displays available"};
inline constexpr ErrorTag kConnClosedError{"use of closed network connection"};

// What a capture start captures.
struct VideoSource {
  bool window = false;
  int64_t monitor = 0;     // index into the display list (a display capture)
  uint32_t windowId = 0;   // a window capture
  // The display captured last (a display capture), which a refit compares
  // with the new layout.
  capture::Display display;
};

class VideoStream {
 public:
  struct Options {
    std::shared_ptr<Clock> clock = steadyClock();  // keyframe pins
    // A stop of the capture that takes longer ends the process.
    std::chrono::milliseconds teardownLimit{5000};
    // Holds the display awake while capture runs (the desktop's); null holds
    // nothing.
    CaptureRecovery::Acquire keepDisplayAwake;
  };
  // `port` (control messages, the session's tasks and cloud flag) and
  // `queues` (pictures) belong to the session that owns this stream, and
  // `capture` to the desktop; all three outlive it.
  VideoStream(SessionPort& port, WriteQueues& queues, capture::Capture& capture, Options options);
  ~VideoStream();  // stops
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // Starts (or restarts) capture of the current source, with the retries of
  // CaptureRecovery, then sends "config".
  Status start();
  // Stops capture for good (the session ends or was replaced).
  void stop();
  // "monitors" and "windows". After the first list a display change that
  // alters the displays sends "monitors" again (followDisplayChange).
  void sendLists();
  // The viewer's "preset", "switch", "video-stat" and "request-keyframe".
  void setPreset(const nlohmann::json& msg);
  void switchSource(const nlohmann::json& msg);
  void takeViewerStats(const nlohmann::json& msg);
  void requestKeyframe() { forceKeyNext_.store(true); }

  // The source the next start captures; the running capture is left alone.
  void selectSource(const VideoSource& source);
  VideoSource source() const;

  // The geometry of the running capture, for mapping the viewer's pointer.
  std::shared_ptr<const CaptureGeometry> geometry() const { return geom_.load(); }

  // Display changes: whether the captured display's bounds moved, and the
  // refit of a display capture after a reconfiguration.
  bool displayMoved(const std::function<void(uint32_t, int*, int*, int*, int*)>& bounds) const;
  void followDisplayChange(const DisplayRefit& refit);
  int refitFailures() const;
  bool waitingForDisplays() const;

  // The side path: the transport of the latest accepted offer, if any.
  // exchangeRTC puts `next` in its place and returns the one it replaces
  // (for the caller to close, outside any lock).
  std::shared_ptr<RTCVideo> rtc() const;
  std::shared_ptr<RTCVideo> exchangeRTC(std::shared_ptr<RTCVideo> next);
  // Sends one audio message on the transport's "audio" channel; false when
  // there is none open (the caller queues it for the WebSocket) or the send
  // failed.
  bool sendAudioOnChannel(std::span<const uint8_t> message);
  // The kbps the session's sound takes: the bitrate worker gives the encoder
  // its estimate less this (never below the controller's floor).
  void reserveBitrate(int kbps) { reservedKbps_.store(std::max(0, kbps)); }
  // Where each recent picture went, for the viewer's "frame-nack" on the
  // data channel (shared with the transport's loop thread).
  const std::shared_ptr<FrameHistory>& history() const { return sentFrames_; }

  // The viewer's offers are answered one at a time, each by a task of the
  // session: queueOffer keeps the newest offer waiting (an older one still
  // waiting is dropped) and is true when no task answers offers yet (the
  // caller starts one); that task answers takeOffer's offers until none is
  // waiting. offerWaiting tells an answer in progress that a newer offer
  // supersedes it.
  bool queueOffer(std::string sdp);
  std::optional<std::string> takeOffer();
  bool offerWaiting() const;
  // Whether a task is answering offers (or about to).
  bool answeringOffers() const;
  // The port the stream talks through (for the offer task's answer).
  SessionPort& port() { return port_; }

  // The encoder's bitrate: what the viewer's path carries, as the bitrate
  // worker judges it; also what keyframe pins and the side path's buffer
  // limit are measured against.
  void setBitrate(int kbps);
  int64_t targetBps() const { return targetBps_.load(); }
  // P-frames a full side-path buffer turned away since the last call.
  uint32_t takeChannelDrops() { return rtcDrops_.exchange(0); }
  std::shared_ptr<const AbrFeedbackMsg> viewerStats() const { return abrFeedback_.load(); }
  bool keyframeRequested() const { return forceKeyNext_.load(); }

  // Routes one framed picture (stream worker; tests call it directly);
  // `stop` is the stream worker's stop signal.
  void enqueueFrame(std::vector<uint8_t> data, bool keyframe, std::stop_token stop);

 private:
  Status startLocked();
  void stopLocked();
  Status startMonitorCapture();
  Status startWindowCapture();
  void sendConfig(bool windowMode, int w, int h, int64_t id, bool hevc);
  void streamLoop(std::shared_ptr<capture::Pipeline> pipe, std::stop_token stop);
  // Adjusts the encoder every 300 ms up to `ceiling` kbit/s, and the
  // capture's frame rate up to `maxFps`.
  void bitrateLoop(std::shared_ptr<capture::Pipeline> pipe, std::stop_token stop, int ceiling, int maxFps);

  SessionPort& port_;
  WriteQueues& queues_;
  capture::Capture& capture_;
  const Options options_;

  mutable std::mutex mu_;
  VideoSource source_;              // under mu_
  std::string preset_ = "quality";  // under mu_
  std::string codec_ = "h264";      // under mu_
  capture::Window window_;          // under mu_: the window captured last
  std::shared_ptr<capture::Pipeline> pipe_;  // under mu_
  bool closed_ = false;             // under mu_: stop() ran
  bool stopped_ = true;             // under mu_: the current start has been stopped
  int refitFails_ = 0;              // under mu_
  bool noDisplays_ = false;         // under mu_
  // The displays the viewer was last told of; none before the first list.
  std::optional<std::vector<capture::Display>> listedDisplays_;  // under mu_
  CaptureRecovery recovery_;        // under mu_
  std::stop_source workersStop_;    // under mu_
  std::jthread streamThread_;       // under mu_
  std::jthread bitrateThread_;      // under mu_

  std::atomic<std::shared_ptr<const CaptureGeometry>> geom_;
  std::atomic<uint32_t> lastSentSeq_{0};
  std::atomic<int64_t> targetBps_{0};
  std::atomic<bool> forceKeyNext_{false};
  std::atomic<uint32_t> rtcDrops_{0};
  std::atomic<std::shared_ptr<const AbrFeedbackMsg>> abrFeedback_;

  // Stream worker only.
  uint32_t seq_ = 0;
  Clock::time_point pinUntil_{};
  std::optional<uint32_t> lastSlotSeq_;  // the seq last put into the P-frame slot
  bool channelFull_ = false;             // the channel's buffer is over its limit

  std::atomic<bool> audioSendFailed_{false};  // logged once
  std::atomic<int> reservedKbps_{0};  // any thread; read by the bitrate worker
  mutable std::mutex rtcMu_;
  std::shared_ptr<RTCVideo> rtc_;  // under rtcMu_
  mutable std::mutex offerMu_;               // a leaf
  std::optional<std::string> waitingOffer_;  // under offerMu_
  bool answeringOffers_ = false;             // under offerMu_: a task takes the waiting offers
  const std::shared_ptr<FrameHistory> sentFrames_ = std::make_shared<FrameHistory>();
};

// The stream's message types: "preset", "switch", "list",
// "request-keyframe", "video-stat", "rtc-offer" and "rtc-close".
std::span<const RouteEntry> videoRoutes();

// Pin time of a keyframe of `length` bytes at targetBps.
std::chrono::nanoseconds keyframePin(size_t length, int64_t targetBps);
// Buffered bytes above which a P-frame is dropped rather than sent on the side path.
uint64_t rtcDropLimit(int64_t targetBps);
// Window display scale for a window capture: that of the display holding the
// window's origin, else of the first display, else 2.
double pickDisplayScale(const capture::Window& w, const std::vector<capture::Display>& displays);
// Frame rate and bitrate of a preset.
struct PresetParams {
  int fps;
  int kbps;
};
PresetParams presetParams(std::string_view preset);

// The display list as the viewer's "monitors", with the index of the
// captured display as "active" (a display capture).
nlohmann::json monitorsMessage(const std::vector<capture::Display>& displays, std::optional<int64_t> active);

}  // namespace vormel::host
