// Session lifecycle, the write path and control message dispatch.
#include "host/session.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/task.h"
#include "host/config.h"
#include "host/features.h"
#include "host/listener.h"
#include "host/router.h"
#include "protocol/handshake.h"
#include "base/json_fields.h"
#include "protocol/secure_channel.h"
#include "net/websocket.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex activeSessionMu;
std::shared_ptr<Session> activeSession;  // under activeSessionMu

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

Session::Session(std::unique_ptr<protocol::SecureChannel> c, bool isCloud) : conn(std::move(c)), cloud(isCloud) {}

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
  const auto idle = sessionTimings().readIdle;
  conn->setReadDeadline(Clock::now() + idle);
  if (ws != nullptr) {
    ws->setPongHandler([this, idle] { conn->setReadDeadline(Clock::now() + idle); });
  }
  for (;;) {
    auto m = conn->readMessage();
    if (!m) {
      VLOG("readLoop exit: {}", m.error().message());
      stopStreaming();
      return;
    }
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
      window.ID = static_cast<uint32_t>(static_cast<uint64_t>(id) & 0xffffffffu);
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

void serveSession(std::unique_ptr<net::MessageConn> connection, bool cloud) {
  std::shared_ptr<Session> s;
  std::jthread writer;
  try {
    net::tuneTCPSocket(*connection);
    auto* ws = dynamic_cast<net::WebSocketConn*>(connection.get());
    auto password = loadHandshakePassword();
    if (!password) {
      VLOG("handshake failed: {}", password.error().message());
      connection->close();
      return;
    }
    auto channel = protocol::performHandshakeServer(std::move(connection), *password);
    if (!channel) {
      VLOG("handshake failed: {}", channel.error().message());
      return;  // the connection closed with the failed handshake
    }
    if (ws != nullptr) ws->setReadLimit(kSessionReadLimit);
    {
      std::lock_guard lock(activeSessionMu);
      if (activeSession) {
        VLOG("closing previous session for new connection");
        activeSession->stopStreaming();
        activeSession->conn->close();
      }
      s = std::make_shared<Session>(std::move(*channel), cloud);
      s->ws = ws;
      activeSession = s;
      writer = std::jthread(guarded("session writer", [s] { s->writeLoop(); }));
      for (const auto& f : sessionFeatures()) f.start(s);
    }
    s->readLoop();
  } catch (const std::exception& e) {
    VLOG("PANIC in ServeSession: {}\n{}", e.what(), log::stackTrace());
  }
  if (!s) return;
  // Teardown, in order: the features in reverse, then the write side, the
  // tasks and the writer.
  const auto& features = sessionFeatures();
  for (auto it = features.rbegin(); it != features.rend(); ++it) it->stop(*s);
  s->queues.close();
  s->shellTasks.stopAndJoin();
  s->featureTasks.stopAndJoin();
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
