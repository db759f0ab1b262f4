// One viewer session: the authenticated connection, its reader, its single
// writer and two outbound queues, the video stream (what is captured, the
// running pipeline, the video sequence), and the table of the features'
// per-session state. Features other than video see the session only as a
// SessionPort (host/session_port.h) and keep their state in that table.
//
// Threads and fields:
// - The reader is the connection's own thread (serveSession -> readLoop).
//   Inline message handlers run on it.
// - The writer (writeLoop) is the only thread that writes to conn_; every
//   other thread hands data to it through queues_.
// - The stream worker (streamLoop) runs while capture runs; it alone writes
//   videoSeq_ and wsPinUntil_.
// - Fields marked "under streamMu" are read and written only with streamMu
//   held. Lock order: the set-up lock (handoverMu) before streamMu;
//   activeSessionMu covers the live pointer alone and is never held with
//   streamMu; rtcMu is a leaf and never held with either. No lock is held while a control message is sent.
// The session is shared (std::shared_ptr) by the live-session pointer, its
// threads and the short tasks handlers start; after teardown every operation
// on it is harmless (captureClosed is set, the queues are closed).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "capture/capture.h"
#include "base/error.h"
#include "net/message_conn.h"
#include "host/session_port.h"
#include "host/write_queue.h"
#include "host/video/frame_history.h"

namespace vormel::protocol {
class SecureChannel;
}  // namespace vormel::protocol
namespace vormel::net {
class WebSocketConn;
}  // namespace vormel::net

namespace vormel::host {

struct DisplayRefit;

// The newest "video-stat" of the viewer.
struct AbrFeedbackMsg {
  double queueMs = 0;
  int backlog = 0;
  uint32_t lastSeq = 0;
  int samples = 0;
  std::chrono::steady_clock::time_point at;
};

// The unreliable low-latency side path for P-frames (a WebRTC data channel).
class RTCVideo {
 public:
  virtual ~RTCVideo() = default;
  virtual bool isOpen() = 0;
  virtual uint64_t bufferedAmount() = 0;
  virtual Status send(std::span<const uint8_t> data) = 0;
  virtual void close() = 0;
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

// Durations of the session; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds readIdle{120000};
  // A newcomer while another session is live must send its first frame
  // within this (the message-1 deadline) to take over; else it is closed.
  std::chrono::milliseconds proveWithin{10000};
  std::chrono::milliseconds heartbeat{15000};
  // WebSocket pings go out this often, and at least four times per readIdle,
  // so that a viewer with nothing to say (an idle page, a command waiting for
  // its host's user) answers with pongs that keep its session up.
  std::chrono::milliseconds ping{15000};
  std::chrono::milliseconds controlQueueWait{5000};
  std::chrono::milliseconds writeDeadline{5000};
  std::chrono::milliseconds teardownWatchdog{5000};
};
void setSessionTimings(const SessionTimings& t);
SessionTimings sessionTimings();

inline constexpr ErrorTag kNoDisplaysError{"no displays available"};
inline constexpr ErrorTag kConnClosedError{"use of closed network connection"};

// A viewer session holds (or competes for) the one live picture session. A
// tools session serves a command-line caller that needs no picture (shells,
// bulk transfers): it is never live, takes nothing from the live viewer and
// runs only the features that work without one.
enum class SessionKind { kViewer, kTools };

// The control message a replaced viewer gets before its connection closes;
// a viewer that sees it does not reconnect by itself.
inline constexpr std::string_view kReplacedMessage =
    R"({"type":"session-replaced","msg":"another viewer took over"})";

class Session final : public SessionPort, public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<protocol::SecureChannel> conn, bool cloud, SessionKind kind = SessionKind::kViewer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- the port features see ---
  bool writeJSON(const nlohmann::json& value) override;
  bool writeText(std::string text) override;
  void sendError(const std::string& msg) override;
  void writeActionResultMsg(const std::string& req, const Error* err, const std::string& okMsg) override;
  bool writeClosed() const override { return queues.closed(); }
  std::shared_ptr<const CaptureGeometry> geometry() const override { return geom_.load(); }
  bool cloud() const override { return cloud_; }
  TaskGroup& tasks() override { return tasks_; }
  std::shared_ptr<SessionPort> self() override { return shared_from_this(); }

  SessionKind kind() const { return kind_; }
  // --- write path ---
  void writeLoop();
  // A newer viewer took over: from now on nothing the peer sends is handled;
  // the peer is told why, then the connection closes once the writer has
  // sent what was queued before (at once when the queue has no room).
  void replaceAndClose();
  bool replaced() const { return replaced_.load(); }
  // The peer has proved the password (one of its frames decrypted); only then
  // do its pongs keep the session up. Reader thread only.
  void markProved() { proved_ = true; }

  // --- reading and dispatch ---
  void readLoop();
  void handleMessage(std::string_view payload);

  // --- video streaming ---
  Status startCapture();
  Status startCaptureLocked();
  Status startMonitorCapture();
  Status startWindowCapture();
  void stopStreaming();
  void stopStreamingLocked(std::chrono::milliseconds timeout);
  void sendLists();
  // Display changes: whether the captured display's bounds moved, and the
  // refit of a display capture after a reconfiguration.
  bool displayMoved(const std::function<void(uint32_t, int*, int*, int*, int*)>& bounds);
  void followDisplayChange(const DisplayRefit& refit);
  void streamLoop(std::shared_ptr<capture::Pipeline> pipe, std::stop_token stop);
  // The bitrate worker: adjusts the encoder every 300 ms up to `ceiling` kbit/s.
  void abrLoop(std::shared_ptr<capture::Pipeline> pipe, std::stop_token stop, int ceiling);
  // Routes one framed picture; `stop` is the stream worker's stop signal.
  void enqueueFrame(std::vector<uint8_t> data, bool keyframe, std::stop_token stop);
  // "preset", "switch" and "video-stat" from the viewer.
  void handlePreset(const nlohmann::json& msg);
  void handleSwitch(const nlohmann::json& msg);
  void handleVideoStat(const nlohmann::json& msg);

  // --- state ---
  std::unique_ptr<protocol::SecureChannel> conn;
  net::WebSocketConn* ws = nullptr;  // the WebSocket under conn, when it is one

  std::mutex streamMu;
  std::string mode = "monitor";   // under streamMu
  int64_t monIdx = 0;             // under streamMu
  std::string preset = "quality"; // under streamMu
  std::string codec = "h264";     // under streamMu
  capture::Display display;       // under streamMu
  capture::Window window;         // under streamMu
  std::shared_ptr<capture::Pipeline> pipe;  // under streamMu
  bool captureClosed = false;     // under streamMu
  int refitFails = 0;             // under streamMu
  bool noDisplays = false;        // under streamMu
  CaptureRecovery recovery;       // under streamMu

  WriteQueues queues;  // writeCh and pFrameCh; closing it is stopWrite

  uint32_t videoSeq = 0;  // stream worker only
  std::atomic<uint32_t> lastSentSeq{0};
  std::atomic<int64_t> targetBps{0};
  std::atomic<bool> forceKeyNext{false};
  std::atomic<uint32_t> rtcDrops{0};  // P-frames turned away by a full channel buffer, taken by the bitrate worker
  std::atomic<std::shared_ptr<const AbrFeedbackMsg>> abrFeedback;
  std::chrono::steady_clock::time_point wsPinUntil;  // stream worker only

  std::mutex rtcMu;
  std::shared_ptr<RTCVideo> rtc;  // under rtcMu
  // Where each recent picture went, for the viewer's "frame-nack" on the
  // data channel (shared with the transport's loop thread).
  const std::shared_ptr<FrameHistory> sentFrames = std::make_shared<FrameHistory>();

 protected:
  const FeatureStates& featureStates() const override { return states_; }

 private:
  void sendConfig(bool windowMode, int w, int h, int64_t id, bool hevc);
  void publishGeometry(CaptureGeometry g);

  std::atomic<std::shared_ptr<const CaptureGeometry>> geom_;
  // Stream worker of the current capture start (under streamMu).
  std::stop_source stopCh_;
  std::jthread streamThread_;
  std::jthread abrThread_;
  bool stopped_ = true;  // stopOnce: the current start has been stopped
  std::optional<uint32_t> lastSlotSeq_;  // stream worker only: the seq last put into pFrameCh
  bool rtcFull_ = false;                 // stream worker only: the channel's buffer is over its limit

  const bool cloud_;
  const SessionKind kind_;
  std::atomic<bool> replaced_{false};
  bool proved_ = false;  // reader thread only
  // Every listed feature's state, made in the constructor, fixed afterwards.
  const FeatureStates states_;
  // The clipboard monitor and the short tasks of clipboard, shell, transfer
  // and upload requests; stopped and joined at teardown.
  TaskGroup tasks_;
};

// Runs a session on an upgraded connection, from handshake to teardown.
// viewerAddress is the address a relay reports for its viewer; failed
// authentications are counted against it (against the socket's peer when
// empty).
void serveSession(std::unique_ptr<net::MessageConn> conn, bool cloud, const std::string& viewerAddress = {});
std::shared_ptr<Session> currentSession();

// "/ws" and "/ws/transfer" entry points of the listener.
void handleWS(std::unique_ptr<net::MessageConn> conn);
void handleTransferWS(std::unique_ptr<net::MessageConn> conn, const std::string& peer = {});
// The first message on "/ws/transfer" that asks for a tools session.
bool isToolsHello(std::span<const uint8_t> first);
// Serves a tools session on an authenticated channel (its first message was
// the tools hello) until the peer leaves. ws is the WebSocket under ch, if any.
void serveToolsSession(std::unique_ptr<protocol::SecureChannel> ch, net::WebSocketConn* ws);

// Pin time of a keyframe of `length` bytes at targetBps.
std::chrono::nanoseconds keyframePin(size_t length, int64_t targetBps);
// Buffered bytes above which a P-frame is dropped rather than sent on the side path.
uint64_t rtcDropLimit(int64_t targetBps);
// Window display scale for a window capture.
double pickDisplayScale(const capture::Window& w);
// Frame rate and bitrate of a preset.
struct PresetParams {
  int fps;
  int kbps;
};
PresetParams presetParams(std::string_view preset);

}  // namespace vormel::host
