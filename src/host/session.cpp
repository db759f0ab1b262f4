// Session lifecycle, the write path and control message dispatch.
#include "host/session.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "base/log.h"
#include "base/task.h"
#include "host/config.h"
#include "host/features.h"
#include "host/listener.h"
#include "host/router.h"
#include "host/viewer_auth.h"
#include "protocol/handshake.h"
#include "base/json_fields.h"
#include "protocol/secure_channel.h"
#include "net/websocket.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex activeSessionMu;
std::shared_ptr<Session> activeSession;  // under activeSessionMu

// Serialises session set-up: a newcomer's claim of the live-session pointer,
// the stop of the session it replaces and its own start happen as one step
// with respect to other newcomers, so an old session's capture is always
// stopped before a newer one's starts. activeSessionMu is taken inside it
// for the pointer alone; nothing else takes handoverMu.
std::mutex handoverMu;

std::mutex timingsMu;
SessionTimings gTimings;  // under timingsMu

const std::string kHeartbeatPayload = R"({"type":"hb"})";

}  // namespace

void setSessionTimings(const SessionTimings& t) {
  std::lock_guard lock(timingsMu);
  gTimings = t;
}

SessionTimings sessionTimings() {
  std::lock_guard lock(timingsMu);
  return gTimings;
}

Session::Session(std::unique_ptr<protocol::SecureChannel> c, bool isCloud)
    : conn(std::move(c)), cloud_(isCloud), states_(sessionStateFactories()) {}

Session::~Session() = default;

std::shared_ptr<Session> currentSession() {
  std::lock_guard lock(activeSessionMu);
  return activeSession;
}

// --- write path -------------------------------------------------------------

bool Session::writeJSON(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    VLOG("writeJSON marshal: {}", e.what());
    return false;
  }
  return writeText(std::move(text));
}

bool Session::writeText(std::string text) {
  if (queues.closed()) return false;
  WsWriteJob job{net::kTextMessage, std::vector<uint8_t>(text.begin(), text.end())};
  if (queues.pushControl(std::move(job), sessionTimings().controlQueueWait)) return true;
  if (!queues.closed()) VLOG("writeJSON: queue full for 5s, dropped control message");
  return false;
}

void Session::sendError(const std::string& msg) { writeJSON({{"type", "error"}, {"msg", msg}}); }

void Session::writeActionResultMsg(const std::string& req, const Error* err, const std::string& okMsg) {
  writeJSON({{"type", "action-result"},
             {"req", req},
             {"ok", err == nullptr},
             {"message", err == nullptr ? okMsg : err->message()}});
}

void Session::writeLoop() {
  const SessionTimings t = sessionTimings();
  constexpr int kMaxErrors = 3;
  int errors = 0;
  auto nextBeat = Clock::now() + t.heartbeat;
  for (;;) {
    auto job = queues.pop(nextBeat);
    if (queues.closed()) return;
    WsWriteJob beat;
    const WsWriteJob* j = job ? &*job : nullptr;
    if (j == nullptr) {
      auto now = Clock::now();
      if (now < nextBeat) continue;
      nextBeat += t.heartbeat;
      if (nextBeat < now) nextBeat = now + t.heartbeat;  // a late writer skips missed beats
      beat = {net::kTextMessage, std::vector<uint8_t>(kHeartbeatPayload.begin(), kHeartbeatPayload.end())};
      j = &beat;
    }
    conn->setWriteDeadline(Clock::now() + t.writeDeadline);
    auto s = conn->writeMessage(j->msgType, j->data);
    conn->setWriteDeadline({});
    if (s) {
      errors = 0;
      continue;
    }
    ++errors;
    VLOG("writeLoop: {} ({}/{})", s.error().message(), errors, kMaxErrors);
    if (errors >= kMaxErrors) {
      conn->close();
      return;
    }
  }
}

// --- reading and dispatch ---------------------------------------------------

void Session::readLoop() {
  // Only frames that decrypt keep the session alive: WebSocket pings and
  // pongs prove nothing about the peer, so they never move the deadline.
  const auto idle = sessionTimings().readIdle;
  conn->setReadDeadline(Clock::now() + idle);
  for (;;) {
    auto m = conn->readMessage();
    if (!m) {
      VLOG("readLoop exit: {}", m.error().message());
      stopStreaming();
      return;
    }
    // The frame decrypted: the peer has proved the password.
    if (ws != nullptr) ws->markAuthenticated();
    conn->setReadDeadline(Clock::now() + idle);
    handleMessage(std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()));
  }
}

void Session::handleMessage(std::string_view payload) {
  // Every type without a route is dropped without reply.
  (void)sessionRouter().dispatch(*this, payload);
}

void Session::handlePreset(const nlohmann::json& obj) {
  FieldReader r(obj);
  std::string p;
  std::vector<std::string> codecs;
  r.get("preset", p);
  r.get("codecs", codecs);
  if (p != "quality" && p != "balance" && p != "speed") return;
  std::string c = std::find(codecs.begin(), codecs.end(), "hevc") != codecs.end() ? "hevc" : "h264";
  Status st;
  {
    std::lock_guard lock(streamMu);
    if (p == preset && c == codec) return;
    preset = p;
    codec = c;
    VLOG("preset changed to {} (codec {})", p, c);
    queues.discardPFrame();
    st = startCaptureLocked();
  }
  if (!st) sendError(st.error().message());
}

void Session::handleSwitch(const nlohmann::json& obj) {
  FieldReader r(obj);
  std::string m;
  int64_t id = 0;
  r.get("mode", m);
  r.get("id", id);
  Status st;
  {
    std::lock_guard lock(streamMu);
    mode = m;
    if (m == "window") {
      window = capture::Window{};
      window.id = static_cast<uint32_t>(static_cast<uint64_t>(id) & 0xffffffffu);
    } else {
      monIdx = id;
    }
    queues.discardPFrame();
    st = startCaptureLocked();
  }
  if (!st) sendError(st.error().message());
}

void Session::handleVideoStat(const nlohmann::json& obj) {
  FieldReader r(obj);
  auto fb = std::make_shared<AbrFeedbackMsg>();
  r.get("queueMs", fb->queueMs);
  r.get("backlog", fb->backlog);
  r.get("lastSeq", fb->lastSeq);
  r.get("samples", fb->samples);
  if (!r.ok()) return;
  fb->at = Clock::now();
  abrFeedback.store(std::move(fb));
}

// --- lifecycle --------------------------------------------------------------

namespace {

// Starts the live session s: its writer, then every feature in order.
void startSession(const std::shared_ptr<Session>& s, std::jthread& writer) {
  writer = std::jthread(guarded("session writer", [s] { s->writeLoop(); }));
  for (const auto& f : sessionFeatures()) {
    if (f.start) f.start(s);
  }
}

// Makes s the live session when none is, and starts it; `live` is set as
// soon as s holds the pointer (and so owes it a teardown). Leaves `live`
// false when another session is live.
void goLiveIfVacant(const std::shared_ptr<Session>& s, std::jthread& writer, bool& live) {
  std::lock_guard handover(handoverMu);
  {
    std::lock_guard lock(activeSessionMu);
    if (activeSession) return;
    activeSession = s;
  }
  live = true;
  startSession(s, writer);
}

// Makes s the live session in place of the current one, which is stopped
// (its capture ends and cannot restart) and cut off (its reader then tears it
// down on its own thread) before s starts. Only the pointer swap is done
// under activeSessionMu: stopping a capture, starting one with its retries
// and sending the lists may take seconds.
void takeOver(const std::shared_ptr<Session>& s, std::jthread& writer, bool& live) {
  std::lock_guard handover(handoverMu);
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(activeSessionMu);
    old = std::exchange(activeSession, s);
  }
  live = true;
  if (old) {
    VLOG("closing previous session for new connection");
    for (const auto& f : sessionFeatures()) {
      if (f.replaced) f.replaced(*old);
    }
    old->stopStreaming();
    old->conn->close();
  }
  startSession(s, writer);
}

}  // namespace

void serveSession(std::unique_ptr<net::MessageConn> connection, bool cloud, const std::string& viewerAddress) {
  std::shared_ptr<Session> s;
  std::jthread writer;
  bool live = false;  // s became the live session: its teardown runs below
  std::optional<ViewerAuth> auth;  // unproven (version 1) until a frame decrypts
  try {
    net::tuneTCPSocket(*connection);
    auto* ws = dynamic_cast<net::WebSocketConn*>(connection.get());
    const std::string source = authSource(*connection, viewerAddress);
    auto authed = authenticateViewer(std::move(connection), source);
    if (!authed) {
      VLOG("handshake failed: {}", authed.error().message());
      return;  // the connection closed with the failed handshake
    }
    if (ws != nullptr) ws->setReadLimit(kSessionReadLimit);
    s = std::make_shared<Session>(std::move(authed->channel), cloud);
    s->ws = ws;
    const bool proven = authed->proven;
    if (!proven) auth = std::move(*authed);
    if (proven) {
      // Version 2: the handshake itself proved the password, so the
      // newcomer replaces a live session at once.
      if (ws != nullptr) ws->markAuthenticated();
      takeOver(s, writer, live);
    } else {
      // Version 1 proves nothing to the host: a peer with another password
      // completes it too, and only its first frame shows (it does not
      // decrypt). With no session live the newcomer starts at once, so a
      // viewer that only listens works. With one live, the newcomer is sent
      // nothing and replaces it only once its first frame has decrypted; a
      // newcomer that sends nothing within the deadline is closed.
      goLiveIfVacant(s, writer, live);
    }
    if (!live) {
      s->conn->setReadDeadline(Clock::now() + sessionTimings().proveWithin);
      auto first = s->conn->readMessage();
      if (!first) {
        VLOG("new connection not admitted while a session is live: {}", first.error().message());
        settleViewerAuth(*auth, false);
        s->conn->close();
        return;
      }
      if (ws != nullptr) ws->markAuthenticated();
      settleViewerAuth(*auth, true);
      auth.reset();
      takeOver(s, writer, live);
      s->handleMessage(std::string_view(reinterpret_cast<const char*>(first->data.data()), first->data.size()));
    }
    s->readLoop();
  } catch (const std::exception& e) {
    VLOG("PANIC in ServeSession: {}\n{}", e.what(), log::stackTrace());
  }
  if (!s) return;
  if (!live) {
    s->conn->close();
    return;
  }
  // Teardown, in order: the features in reverse, then the write side, the
  // tasks and the writer.
  const auto& features = sessionFeatures();
  for (auto it = features.rbegin(); it != features.rend(); ++it) {
    if (it->stop) it->stop(*s);
  }
  s->queues.close();
  s->tasks().stopAndJoin();
  if (writer.joinable()) writer.join();
  {
    std::lock_guard lock(activeSessionMu);
    if (activeSession == s) activeSession.reset();
  }
  std::shared_ptr<RTCVideo> rtc;
  {
    std::lock_guard lock(s->rtcMu);
    rtc = std::move(s->rtc);
  }
  if (rtc) rtc->close();
  s->conn->close();
}

void handleWS(std::unique_ptr<net::MessageConn> conn) { serveSession(std::move(conn), false); }

}  // namespace vormel::host
