// One viewer session: the authenticated connection, its reader, its single
// writer and two outbound queues, the session's video stream, and the table
// of the features' per-session state. Features see the session only as a
// SessionPort (host/session_port.h) and keep their state in that table; the
// video routes take the stream (host/video/video_stream.h).
//
// Threads and fields:
// - The reader is the connection's own thread (serveSession -> readLoop).
//   Inline message handlers run on it; it alone reads conn_ and proved_.
// - The writer (writeLoop) is the only thread that writes to conn_; every
//   other thread hands data to it through queues_.
// - The video stream's threads are its own (see VideoStream).
// - Lock order: the set-up lock (handoverMu) before the stream's lock;
//   activeSessionMu covers the live pointer alone and is never held with
//   another. No lock is held while a control message is sent.
// The session is shared (std::shared_ptr) by the live-session pointer, its
// threads and the short tasks handlers start; after teardown every operation
// on it is harmless (the stream is stopped, the queues are closed).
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
#include "host/context.h"
#include "host/session_port.h"
#include "host/write_queue.h"
#include "host/video/video_stream.h"

namespace vormel::protocol {
class SecureChannel;
}  // namespace vormel::protocol
namespace vormel::net {
class WebSocketConn;
}  // namespace vormel::net

namespace vormel::host {

// A viewer session holds (or competes for) the one live picture session. A
// tools session serves a command-line caller that needs no picture (shells,
// bulk transfers): it is never live, takes nothing from the live viewer and
// runs only the features that work without one.
// A watcher sees the live picture beside it and acts on nothing
// (host/video/watch.h).
enum class SessionKind { kViewer, kTools, kWatcher };

// The control message a replaced viewer gets before its connection closes;
// a viewer that sees it does not reconnect by itself.
inline constexpr std::string_view kReplacedMessage =
    R"({"type":"session-replaced","msg":"another viewer took over"})";

class Session final : public SessionPort, public std::enable_shared_from_this<Session> {
 public:
  // `host` outlives the session; `ws` is the WebSocket under `conn`, when it
  // is one (pings and pongs).
  Session(const HostContext& host, std::unique_ptr<protocol::SecureChannel> conn, bool cloud,
          SessionKind kind = SessionKind::kViewer, net::WebSocketConn* ws = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- the port features see ---
  bool writeJSON(const nlohmann::json& value) override;
  bool writeText(std::string text) override;
  void sendError(const std::string& msg) override;
  void writeActionResultMsg(const std::string& req, const Error* err, const std::string& okMsg) override;
  bool writeAudio(std::vector<uint8_t> message) override;
  void reserveBitrate(int kbps) override { video_.reserveBitrate(kbps); }
  bool writeClosed() const override { return queues_.closed(); }
  // A viewer's pointer maps through its stream's capture; a tools session's
  // through its screen's last screenshot or selection.
  std::shared_ptr<const CaptureGeometry> geometry() const override;
  bool cloud() const override { return cloud_; }
  TaskGroup& tasks() override { return tasks_; }
  std::shared_ptr<SessionPort> self() override { return shared_from_this(); }
  const HostContext& host() const override { return host_; }

  SessionKind kind() const { return kind_; }
  // A watcher asked for a keyframe since the last call (its decoder lost
  // its way); clears the request.
  bool watcherWantsKey() { return watcherKey_.exchange(false); }
  VideoStream& video() { return video_; }
  // The outbound queues: control messages and pictures for the writer.
  WriteQueues& writeQueues() { return queues_; }

  // --- write path ---
  void writeLoop();
  // A newer viewer took over: from now on nothing the peer sends is handled;
  // the peer is told why, then the connection closes once the writer has
  // sent what was queued before (at once when the queue has no room).
  void replaceAndClose();
  bool replaced() const { return replaced_.load(); }
  // Closes the connection at once; the reader then tears the session down.
  void cutOff();

  // --- reading and dispatch ---
  // The first message of a newcomer that must prove the password before it
  // takes over: its frame, or why none came within `within`.
  Result<net::Message> readFirst(std::chrono::milliseconds within);
  // The peer has proved the password (one of its frames decrypted); only then
  // do its pongs keep the session up. Reader thread only.
  void markProved();
  // Reads and dispatches until the connection ends. `firstFrame`, when set,
  // is told once how the peer's first frame went: true when it decrypted,
  // false when it did not open under the session's key (a version 1 peer
  // with another password); an end without a frame tells it nothing.
  void readLoop(const std::function<void(bool proved)>& firstFrame = nullptr);
  void handleMessage(std::string_view payload);

 protected:
  const FeatureStates& featureStates() const override { return states_; }

 private:
  const HostContext& host_;
  const std::unique_ptr<protocol::SecureChannel> conn_;
  net::WebSocketConn* const ws_;
  const bool cloud_;
  const SessionKind kind_;
  WriteQueues queues_;  // closing it ends the writer
  std::atomic<bool> replaced_{false};
  std::atomic<bool> watcherKey_{false};
  bool proved_ = false;  // reader thread only
  // Every listed feature's state, made in the constructor, fixed afterwards.
  const FeatureStates states_;
  // The clipboard monitor and the short tasks of clipboard, shell, transfer,
  // upload and WebRTC requests; stopped and joined at teardown.
  TaskGroup tasks_;
  // Declared after the queues and tasks it uses, so it stops before they go.
  VideoStream video_;
};

// Runs a session on an upgraded connection, from handshake to teardown.
// viewerAddress is the address a relay reports for its viewer; failed
// authentications are counted against it (against the socket's peer when
// empty).
void serveSession(const HostContext& host, std::unique_ptr<net::MessageConn> conn, bool cloud,
                  const std::string& viewerAddress = {});
std::shared_ptr<Session> currentSession();

// "/ws" and "/ws/transfer" entry points of the listener. peer: for a relay's
// data connection, the address the relay reports for its viewer, against
// which failed authentications are counted (the socket's peer when empty).
void handleWS(const HostContext& host, std::unique_ptr<net::MessageConn> conn);
void handleTransferWS(const HostContext& host, std::unique_ptr<net::MessageConn> conn, const std::string& peer = {});
// The first message on "/ws/transfer" that asks for a tools session.
bool isToolsHello(std::span<const uint8_t> first);
// Serves a tools session on an authenticated channel (its first message was
// the tools hello) until the peer leaves. ws is the WebSocket under ch, if any.
void serveToolsSession(const HostContext& host, std::unique_ptr<protocol::SecureChannel> ch, net::WebSocketConn* ws);

}  // namespace vormel::host
