// Session lifecycle, the write path and control message dispatch.
#include "host/session.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <optional>

#include "base/log.h"
#include "base/memory.h"
#include "base/task.h"
#include "host/config.h"
#include "host/audio/audio_feature.h"
#include "host/features.h"
#include "host/host_info.h"
#include "host/listener.h"
#include "host/router.h"
#include "host/viewer_auth.h"
#include "host/video/screen.h"
#include "host/video/watch.h"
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

const std::string kHeartbeatPayload = R"({"type":"hb"})";
// The writer takes further waiting messages into one write while what it
// has taken is smaller than this (the last one taken may be of any size).
constexpr size_t kBatchBytes = 64 << 10;

}  // namespace

Session::Session(const HostContext& host, std::unique_ptr<protocol::SecureChannel> c, bool isCloud, SessionKind kind,
                 net::WebSocketConn* ws)
    : host_(host),
      conn_(std::move(c)),
      ws_(ws),
      cloud_(isCloud),
      kind_(kind),
      states_(sessionStateFactories()),
      video_(*this, queues_, *host.desktop.capture,
             VideoStream::Options{.clock = host.clock,
                                  .teardownLimit = host.sessionTimings.teardownWatchdog,
                                  .keepDisplayAwake = host.desktop.keepDisplayAwake}) {}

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
  if (queues_.closed()) return false;
  WsWriteJob job{net::kTextMessage, std::vector<uint8_t>(text.begin(), text.end())};
  if (queues_.pushControl(std::move(job), host_.sessionTimings.controlQueueWait)) return true;
  if (!queues_.closed()) VLOG("writeJSON: queue full for 5s, dropped control message");
  return false;
}

bool Session::writeAudio(std::vector<uint8_t> message) {
  if (video_.sendAudioOnChannel(message)) return true;
  return queues_.pushAudio({protocol::kAudioMessage, std::move(message)});
}

void Session::sendError(const std::string& msg) { writeJSON({{"type", "error"}, {"msg", msg}}); }

void Session::writeActionResultMsg(const std::string& req, const Error* err, const std::string& okMsg) {
  writeJSON({{"type", "action-result"},
             {"req", req},
             {"ok", err == nullptr},
             {"message", err == nullptr ? okMsg : err->message()}});
}

void Session::writeLoop() {
  const SessionTimings& t = host_.sessionTimings;
  constexpr int kMaxErrors = 3;
  int errors = 0;
  auto nextBeat = Clock::now() + t.heartbeat;
  // Pings go to the WebSocket itself (a relay connection has none); the
  // peer's pongs move the read deadline (readLoop).
  const auto pingEvery = std::max(std::chrono::milliseconds(1), std::min(t.ping, t.readIdle / 4));
  auto nextPing = ws_ != nullptr ? Clock::now() + pingEvery : Clock::time_point::max();
  for (;;) {
    auto job = queues_.pop(std::min(nextBeat, nextPing));
    if (queues_.closed()) return;
    WsWriteJob beat;
    const WsWriteJob* j = job ? &*job : nullptr;
    if (j != nullptr && j->msgType == kCloseAfterJob) {
      conn_->close();
      return;
    }
    if (j == nullptr && ws_ != nullptr && Clock::now() >= nextPing) {
      nextPing = Clock::now() + pingEvery;
      auto s = net::writeWithin(*conn_, Clock::now() + t.writeDeadline, [&] { return ws_->ping(); });
      if (!s) {
        ++errors;
        VLOG("writeLoop: {} ({}/{})", s.error().message(), errors, kMaxErrors);
        if (errors >= kMaxErrors) {
          conn_->close();
          return;
        }
      }
      continue;
    }
    if (j == nullptr) {
      auto now = Clock::now();
      if (now < nextBeat) continue;
      nextBeat += t.heartbeat;
      if (nextBeat < now) nextBeat = now + t.heartbeat;  // a late writer skips missed beats
      beat = {net::kTextMessage, std::vector<uint8_t>(kHeartbeatPayload.begin(), kHeartbeatPayload.end())};
      j = &beat;
    }
    // Small messages that wait behind this one go out with it, one frame
    // each, in one write (a close waits until they are on the wire). Where
    // the channel cannot send them in one write, each is its own write, with
    // its own result.
    std::vector<WsWriteJob> more;
    bool closeAfter = false;
    for (size_t bytes = j->data.size(); bytes < kBatchBytes && conn_->batchesWrites();) {
      auto next = queues_.pop(Clock::time_point{});
      if (!next) break;
      if (next->msgType == kCloseAfterJob) {
        closeAfter = true;
        break;
      }
      bytes += next->data.size();
      more.push_back(std::move(*next));
    }
    auto s = net::writeWithin(*conn_, Clock::now() + t.writeDeadline, [&] {
      if (more.empty()) return conn_->writeMessage(j->msgType, j->data);
      std::vector<protocol::SecureChannel::Outgoing> batch{{j->msgType, j->data}};
      for (const auto& m : more) batch.push_back({m.msgType, m.data});
      return conn_->writeMessages(batch);
    });
    if (closeAfter) {
      conn_->close();
      return;
    }
    if (s) {
      errors = 0;
      continue;
    }
    ++errors;
    VLOG("writeLoop: {} ({}/{})", s.error().message(), errors, kMaxErrors);
    if (errors >= kMaxErrors) {
      conn_->close();
      return;
    }
  }
}

// --- reading and dispatch ---------------------------------------------------

void Session::replaceAndClose() {
  if (replaced_.exchange(true)) return;
  // The writer sends the notice and then closes; with no room for both
  // within a moment (a stalled peer) the connection closes at once.
  const auto room = std::chrono::milliseconds(500);
  WsWriteJob notice{net::kTextMessage, std::vector<uint8_t>(kReplacedMessage.begin(), kReplacedMessage.end())};
  if (!queues_.pushControl(std::move(notice), room) || !queues_.pushControl(WsWriteJob{kCloseAfterJob, {}}, room)) {
    conn_->close();
  }
}

void Session::cutOff() { conn_->close(); }

void Session::markProved() {
  if (ws_ != nullptr) ws_->markAuthenticated();
  proved_ = true;
}

Result<net::Message> Session::readFirst(std::chrono::milliseconds within) {
  conn_->setReadDeadline(Clock::now() + within);
  return conn_->readMessage();
}

void Session::readLoop(const std::function<void(bool proved)>& firstFrame) {
  // Frames that decrypt keep the session alive, and so do pongs, the answers
  // to the writer's pings, once the peer has proved the password: a peer
  // that has not could otherwise hold a session it cannot read.
  const auto idle = host_.sessionTimings.readIdle;
  conn_->setReadDeadline(Clock::now() + idle);
  if (ws_ != nullptr) {
    ws_->setPongHandler([this, idle] {
      if (proved_) conn_->setReadDeadline(Clock::now() + idle);
    });
  }
  bool first = true;
  for (;;) {
    auto m = conn_->readMessage();
    if (!m) {
      VLOG("readLoop exit: {}", m.error().message());
      if (first && firstFrame && m.error().is(protocol::kFrameOpenError)) firstFrame(false);
      video_.stop();
      return;
    }
    // The frame decrypted: the peer has proved the password.
    markProved();
    if (first && firstFrame) firstFrame(true);
    first = false;
    conn_->setReadDeadline(Clock::now() + idle);
    if (m->type == protocol::kAudioMessage) {
      if (!replaced_.load() && kind_ != SessionKind::kWatcher) handleAudioMessage(*this, m->data);
      continue;
    }
    handleMessage(textOf(m->data));
  }
}

namespace {

bool toolsFeature(std::string_view name) {
  for (const auto& f : sessionFeatures()) {
    if (f.name == name) return f.tools;
  }
  return false;
}

}  // namespace

std::shared_ptr<const CaptureGeometry> Session::geometry() const {
  if (kind_ == SessionKind::kTools) return featureStates().get<ScreenState>().geometry.load();
  return video_.geometry();
}

void Session::handleMessage(std::string_view payload) {
  // A replaced viewer no longer acts on the desktop.
  if (replaced_.load()) return;
  if (kind_ == SessionKind::kWatcher) {
    // A watcher acts on nothing; it may only ask for a keyframe.
    auto obj = parseObject(payload);
    auto type = obj ? messageType(*obj) : std::nullopt;
    if (type && *type == "request-keyframe") watcherKey_.store(true);
    return;
  }
  if (kind_ == SessionKind::kTools) {
    auto obj = parseObject(payload);
    if (!obj) return;
    auto type = messageType(*obj);
    if (!type) return;
    const Route* r = sessionRouter().find(*type);
    if (r == nullptr || !toolsFeature(r->feature)) return;
    // The live viewer's page shows that an agent points, types or looks.
    if (r->feature == "input" || *type == "screenshot") noteAgentActing(*this);
    r->run(*this, Incoming{*type, *obj, payload});
    return;
  }
  // Every type without a route is dropped without reply.
  (void)sessionRouter().dispatch(*this, payload);
}

// --- lifecycle --------------------------------------------------------------

namespace {

// Starts session s: its writer, then every feature in order (in a tools
// session only the features that run there).
void startSession(const std::shared_ptr<Session>& s, std::jthread& writer) {
  writer = std::jthread(guarded("session writer", [s] { s->writeLoop(); }));
  // A relay viewer learns the relay's TURN settings before anything else.
  if (s->cloud()) {
    if (auto ice = s->host().relayICE ? s->host().relayICE() : nullptr) {
      s->writeJSON({{"type", "ice"}, {"urls", ice->urls}, {"username", ice->username}, {"credential", ice->credential}});
    }
  }
  // The viewer's page names its tab after the machine it shows.
  if (s->kind() != SessionKind::kTools) s->writeJSON({{"type", "host-info"}, {"name", machineName()}});
  for (const auto& f : sessionFeatures()) {
    if (s->kind() == SessionKind::kTools && !f.tools) continue;
    if (f.start) f.start(s);
  }
}

// Teardown of a started session, in order: the features in reverse, then
// the write side, the tasks and the writer.
void tearDown(const std::shared_ptr<Session>& s, std::jthread& writer) {
  const auto& features = sessionFeatures();
  for (auto it = features.rbegin(); it != features.rend(); ++it) {
    if (s->kind() == SessionKind::kTools && !it->tools) continue;
    if (it->stop) it->stop(*s);
  }
  s->writeQueues().close();
  s->tasks().stopAndJoin();
  if (writer.joinable()) writer.join();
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
    old->video().stop();
    old->replaceAndClose();
  }
  startSession(s, writer);
}

}  // namespace

void serveSession(const HostContext& host, std::unique_ptr<net::MessageConn> connection, bool cloud,
                  const std::string& viewerAddress) {
  // Declared first, so that it ends after the session has gone: what the
  // session freed goes back to the system.
  HeapRelease freed;
  std::shared_ptr<Session> s;
  std::jthread writer;
  bool live = false;  // s became the live session: its teardown runs below
  std::optional<ViewerAuth> auth;  // unproven (version 1) until a frame decrypts
  try {
    net::tuneTCPSocket(*connection);
    auto* ws = dynamic_cast<net::WebSocketConn*>(connection.get());
    const std::string source = authSource(*connection, viewerAddress);
    auto authed = authenticateViewer(host, std::move(connection), source);
    if (!authed) {
      VLOG("handshake failed: {}", authed.error().message());
      return;  // the connection closed with the failed handshake
    }
    if (ws != nullptr) ws->setReadLimit(kSessionReadLimit);
    s = std::make_shared<Session>(host, std::move(authed->channel), cloud, SessionKind::kViewer, ws);
    const bool proven = authed->proven;
    if (!proven) auth = std::move(*authed);
    if (proven) {
      // Version 2: the handshake itself proved the password, so the
      // newcomer replaces a live session at once.
      s->markProved();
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
      auto first = s->readFirst(host.sessionTimings.proveWithin);
      if (!first) {
        VLOG("new connection not admitted while a session is live: {}", first.error().message());
        settleViewerAuth(*auth, false);
        s->cutOff();
        return;
      }
      s->markProved();
      settleViewerAuth(*auth, true);
      auth.reset();
      takeOver(s, writer, live);
      s->handleMessage(textOf(first->data));
    }
    // A version 1 viewer that went live at once proves the password (or
    // fails to) with its first frame, which the throttle counts.
    if (auth) {
      s->readLoop([&auth](bool proved) { settleViewerAuth(*auth, proved); });
    } else {
      s->readLoop();
    }
  } catch (const std::exception& e) {
    VLOG("PANIC in ServeSession: {}\n{}", e.what(), log::stackTrace());
  }
  if (!s) return;
  if (!live) {
    s->cutOff();
    return;
  }
  freed.begin();
  tearDown(s, writer);
  {
    std::lock_guard lock(activeSessionMu);
    if (activeSession == s) activeSession.reset();
  }
  if (auto rtc = s->video().exchangeRTC(nullptr)) rtc->close();
  s->cutOff();
}

void handleWS(const HostContext& host, std::unique_ptr<net::MessageConn> conn) {
  serveSession(host, std::move(conn), false);
}

bool isToolsHello(std::span<const uint8_t> first) {
  auto obj = parseObject(textOf(first));
  if (!obj) return false;
  auto type = messageType(*obj);
  return type && *type == "tools-session";
}

void serveToolsSession(const HostContext& host, std::unique_ptr<protocol::SecureChannel> ch, net::WebSocketConn* ws) {
  // Declared first, so that it ends after the session has gone: what the
  // session freed goes back to the system.
  HeapRelease freed;
  std::shared_ptr<Session> s;
  std::jthread writer;
  try {
    if (ws != nullptr) ws->setReadLimit(kSessionReadLimit);
    s = std::make_shared<Session>(host, std::move(ch), false, SessionKind::kTools, ws);
    s->markProved();  // its hello decrypted
    VLOG("tools session started");
    startSession(s, writer);
    s->readLoop();
  } catch (const std::exception& e) {
    VLOG("PANIC in tools session: {}\n{}", e.what(), log::stackTrace());
  }
  if (!s) return;
  freed.begin();
  tearDown(s, writer);
  s->cutOff();
  VLOG("tools session ended");
}

}  // namespace vormel::host
