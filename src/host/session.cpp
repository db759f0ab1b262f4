// Session lifecycle, the write path and control message dispatch.
#include "host/session.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "host/bulk/jobs.h"
#include "host/config.h"
#include "host/video/display_change.h"
#include "protocol/handshake.h"
#include "base/json_fields.h"
#include "protocol/secure_channel.h"
#include "host/transfer/transfer.h"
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

namespace {

// A session as the owner of bulk jobs. Jobs may outlive their session by a
// moment while they stop; their messages are then dropped.
class sessionCtrl final : public ctrlSender {
 public:
  explicit sessionCtrl(const std::shared_ptr<Session>& s) : s_(s) {}
  bool writeJSON(const std::string& encoded) override {
    auto s = s_.lock();
    return s && s->writeText(encoded);
  }

 private:
  std::weak_ptr<Session> s_;
};

}  // namespace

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
  wsWriteJob job{net::kTextMessage, std::vector<uint8_t>(text.begin(), text.end())};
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
    wsWriteJob beat;
    const wsWriteJob* j = job ? &*job : nullptr;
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
  auto obj = parseObject(payload);
  if (!obj) return;
  auto type = messageType(*obj);
  if (!type) return;
  const std::string& t = *type;
  if (t == "preset") {
    handlePreset(payload);
  } else if (t == "switch") {
    handleSwitch(payload);
  } else if (t == "list") {
    sendLists();
  } else if (t == "request-keyframe") {
    VLOG("request-keyframe received");
    forceKeyNext.store(true);
  } else if (t == "video-stat") {
    handleVideoStat(payload);
  } else if (t == "shell-open" || t == "shell-exec" || t == "shell-read" || t == "shell-input") {
    startShellTask(*this, t, std::move(*obj));
  } else if (t == "shell-list" || t == "shell-close" || t == "shell-close-all") {
    handleShellInline(*this, t, *obj);
  } else if (isBulkMessageType(t)) {
    dispatchBulkMessage(bulkCtrl, t, payload);
  } else if (handleInputMessage(*this, t, *obj)) {
    // handled
  } else if (handleClipboardMessage(*this, t, *obj)) {
    // handled
  } else if (handleTransferMessage(*this, t, *obj)) {
    // handled
  } else if (handleUploadMessage(*this, t, *obj)) {
    // handled
  }
  // Every other type is dropped without reply.
}

void Session::handlePreset(std::string_view payload) {
  auto obj = parseObject(payload);
  FieldReader r(*obj);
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

void Session::handleSwitch(std::string_view payload) {
  auto obj = parseObject(payload);
  FieldReader r(*obj);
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

void Session::handleVideoStat(std::string_view payload) {
  auto obj = parseObject(payload);
  FieldReader r(*obj);
  auto fb = std::make_shared<abrFeedbackMsg>();
  r.get("queueMs", fb->queueMs);
  r.get("backlog", fb->backlog);
  r.get("lastSeq", fb->lastSeq);
  r.get("samples", fb->samples);
  if (!r.ok()) return;
  fb->at = Clock::now();
  abrFeedback.store(std::move(fb));
}

// --- lifecycle --------------------------------------------------------------

void ServeSession(std::unique_ptr<net::MessageConn> connection, bool cloud) {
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
    auto channel = protocol::PerformHandshakeServer(std::move(connection), *password);
    if (!channel) {
      VLOG("handshake failed: {}", channel.error().message());
      return;  // the connection closed with the failed handshake
    }
    {
      std::lock_guard lock(activeSessionMu);
      if (activeSession) {
        VLOG("closing previous session for new connection");
        activeSession->stopStreaming();
        activeSession->conn->close();
      }
      s = std::make_shared<Session>(std::move(*channel), cloud);
      s->bulkCtrl = std::make_shared<sessionCtrl>(s);
      s->ws = ws;
      activeSession = s;
      // A pending shell clean-up from an earlier session is called off.
      s->shells = globalShells();
      s->shellGeneration = s->shells->cancelGrace();
      watchDisplays();
      writer = std::jthread([s] { s->writeLoop(); });
      if (auto st = s->startCapture(); !st) {
        VLOG("initial capture failed: {}", st.error().message());
        s->sendError(st.error().message());
      } else {
        s->sendLists();
      }
    }
    startClipboardMonitor(s);
    s->readLoop();
  } catch (const std::exception& e) {
    VLOG("PANIC in ServeSession: {}\n{}", e.what(), log::stackTrace());
  }
  if (!s) return;
  // Teardown, in order. readLoop has already stopped streaming; stopping
  // again is harmless and covers a fault that skipped it.
  s->stopStreaming();
  // The shells outlive the session for a grace period; a session replaced by
  // a newer one leaves them to it (armGrace ignores an older generation).
  if (s->shells) s->shells->armGrace(kShellGrace, s->shellGeneration);
  stopBulkJobsFor(s->bulkCtrl.get());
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
  if (rtc) rtc->Close();
  s->conn->close();
}

void HandleWS(std::unique_ptr<net::MessageConn> conn) { ServeSession(std::move(conn), false); }

}  // namespace vormel::host
