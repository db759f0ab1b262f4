#include "host/cloud/cloud_connect.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/log.h"
#include "host/cloud/identity.h"
#include "host/config.h"
#include "host/listener.h"  // kPreAuthReadLimit
#include "protocol/cloud_id.h"
#include "protocol/secure_channel.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;

Status writeText(net::WebSocketConn& conn, const nlohmann::json& msg) {
  std::string text = msg.dump();
  return conn.writeMessage(net::kTextMessage, crypto::bytesOf(text));
}

// One relay message: a JSON object and its "type" ("" when it has none).
struct RelayMessage {
  nlohmann::json obj;
  std::string type;
};

Result<RelayMessage> readRelayMessage(net::WebSocketConn& conn) {
  auto m = conn.readMessage();
  if (!m) return fail(m.error());
  auto obj = parseObject(textOf(m->data));
  if (!obj) return fail("relay message is not a JSON object");
  RelayMessage out{std::move(*obj), {}};
  FieldReader(out.obj).get("type", out.type);
  return out;
}

// The "ice" member of a registration: none when absent or null. Members of
// the wrong type are read as empty, as any other tolerant field.
std::shared_ptr<const ICEConfig> readICE(const nlohmann::json& registered) {
  FieldReader r(registered);
  const nlohmann::json* ice = r.member("ice");
  // A string or an array here counts as no settings too, so a malformed member does not fail the
  // registration.
  if (ice == nullptr || !ice->is_object()) return nullptr;
  auto cfg = std::make_shared<ICEConfig>();
  FieldReader ir(*ice);
  ir.get("urls", cfg->urls);
  ir.get("username", cfg->username);
  ir.get("credential", cfg->credential);
  return cfg;
}

}  // namespace

std::string relayURL(const std::string& scheme, const std::string& relay, const std::string& path) {
  return scheme + "://" + relay + path;
}

// --- the loop ----------------------------------------------------------------

CloudConnect::CloudConnect(Options options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {}

void CloudConnect::startIfEnabled() {
  const Settings& settings = options_.settings;
  if (!settings.useCloud()) return;
  if (settings.password().empty()) {
    VLOG("cloud: disabled — no [auth].password set");
    return;
  }
  auto key = loadOrCreateIdentity(settings);
  if (!key) {
    VLOG("cloud: identity error: {}", key.error().message());
    return;
  }
  startOnce(settings.relayHost(), *key);
  crypto::wipe(*key);
}

// Both endpoints: TLS checked against the system trust store (in the
// product), through the proxy the environment names, the whole dial bounded.
Result<std::unique_ptr<net::WebSocketConn>> CloudConnect::dialRelay(const std::string& path, size_t readLimit) const {
  return net::dialWebSocketUrl(relayURL(options_.scheme, relay_, path), options_.timings.dialTimeout, readLimit);
}

bool CloudConnect::startOnce(const std::string& relay, const crypto::Ed25519PrivateKey& key) {
  std::lock_guard lock(mu_);
  // Testing and setting under one lock lets a single caller win. A stopped object cannot be
  // started again, since its key has been wiped.
  if (started_.load() || stopped_) return false;
  started_.store(true);
  // Relay and key must be in place before the thread exists, because the loop reads them without
  // the lock.
  relay_ = relay;
  key_ = key;
  VLOG("cloud: enabled — host {}, relay {}", protocol::fingerprint(crypto::ed25519PublicHalf(key_)), relay_);
  loop_ = std::jthread(guarded("cloud control loop", [this](std::stop_token st) { controlLoop(st); }));
  return true;
}

void CloudConnect::wake() {
  // The local copy keeps the connection alive during the close even if the loop drops it
  // meanwhile. Null means the loop is between connections and there is nothing to drop.
  auto conn = liveCtrl_.load();
  if (!conn) return;
  VLOG("cloud: woke from sleep — dropping control channel to redial");
  conn->close();
}

void CloudConnect::stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    if (auto conn = liveCtrl_.load()) conn->close();
    loop.join();
  }
  if (handlers_.cutOffViewer) handlers_.cutOffViewer();
  dataConns_.stopAndJoin();
  crypto::wipe(key_);
}

void CloudConnect::controlLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto st = runControlChannel(stop);
    if (stop.stop_requested()) return;
    if (!st) VLOG("cloud: control channel ended: {}", st.error().message());
    if (!sleepFor(stop, options_.timings.redialPause)) return;
  }
}

Status CloudConnect::runControlChannel(std::stop_token stop) {
  const CloudTimings& t = options_.timings;
  auto dialled = dialRelay("/host", kControlReadLimit);
  if (!dialled) return fail(dialled.error());
  std::shared_ptr<net::WebSocketConn> conn = std::move(*dialled);
  liveCtrl_.store(conn);
  std::jthread keepaliveThread;
  // On every return: the connection closes first (so that a keepalive
  // blocked in a write ends at once), then the keepalive is joined, and the
  // live pointer is cleared unless a newer connection holds it.
  struct Cleanup {
    CloudConnect* self;
    std::shared_ptr<net::WebSocketConn> conn;
    std::jthread& keepalive;
    ~Cleanup() {
      conn->close();
      if (keepalive.joinable()) {
        keepalive.request_stop();
        keepalive.join();
      }
      auto expected = conn;
      self->liveCtrl_.compare_exchange_strong(expected, nullptr);
    }
  } cleanup{this, conn, keepaliveThread};
  std::stop_callback onStop(stop, [conn] { conn->close(); });

  conn->setReadDeadline(Clock::now() + t.readWait);
  std::weak_ptr<net::WebSocketConn> weak = conn;
  conn->setPongHandler([weak, wait = t.readWait] {
    if (auto c = weak.lock()) c->setReadDeadline(Clock::now() + wait);
  });

  auto challenge = readRelayMessage(*conn);
  if (!challenge) return fail(Error::wrap("challenge", challenge.error()));
  if (challenge->type != "challenge") {
    return fail(fmt::format("challenge: unexpected message type \"{}\"", challenge->type));
  }
  std::string nonceText;
  FieldReader(challenge->obj).get("nonce", nonceText);
  auto nonce = crypto::base64Decode(nonceText);
  if (!nonce) return fail(Error::wrap("challenge nonce", nonce.error()));

  auto sig = crypto::ed25519Sign(key_, *nonce);
  if (!sig) return fail(Error::wrap("auth", sig.error()));
  nlohmann::json auth = {{"type", "auth"},
                         {"pubkey", crypto::base64Encode(crypto::ed25519PublicHalf(key_))},
                         {"sig", crypto::base64Encode(*sig)}};
  if (auto st = net::writeWithin(*conn, Clock::now() + t.writeWait, [&] { return writeText(*conn, auth); }); !st) {
    return fail(Error::wrap("auth", st.error()));
  }

  auto registered = readRelayMessage(*conn);
  if (!registered) return fail(Error::wrap("registered", registered.error()));
  if (registered->type != "registered") {
    return fail(fmt::format("registered: unexpected message type \"{}\"", registered->type));
  }
  conn->setReadDeadline(Clock::now() + t.readWait);
  std::string hash;
  FieldReader(registered->obj).get("hash", hash);
  auto ice = readICE(registered->obj);
  ice_.store(ice);
  if (ice) {
    VLOG("cloud: registered as {} (TURN ice: {} urls)", hash, ice->urls.size());
  } else {
    VLOG("cloud: registered as {} (no TURN ice)", hash);
  }

  keepaliveThread = std::jthread(guarded("cloud keepalive", [this, conn](std::stop_token st) { keepalive(st, conn); }));

  for (;;) {
    auto msg = readRelayMessage(*conn);
    if (!msg) return fail(msg.error());
    conn->setReadDeadline(Clock::now() + t.readWait);
    if (msg->type != "dial") continue;
    std::string stream, token, from;
    FieldReader r(msg->obj);
    r.get("stream", stream);
    r.get("token", token);
    r.get("from", from);
    dataConns_.start([this, stream, token, from, entry = admitDataConn()](std::stop_token) {
      dialDataConn(stream, token, from, entry);
    });
  }
}

void CloudConnect::keepalive(std::stop_token stop, std::shared_ptr<net::WebSocketConn> conn) {
  const CloudTimings& t = options_.timings;
  const nlohmann::json ping = {{"type", "ping"}};
  while (sleepFor(stop, t.pingInterval)) {
    if (auto st = net::writeWithin(*conn, Clock::now() + t.writeWait, [&] { return writeText(*conn, ping); }); !st) {
      if (stop.stop_requested()) return;
      VLOG("cloud: keepalive write failed, dropping channel: {}", st.error().message());
      conn->close();
      return;
    }
    if (auto st = net::writeWithin(*conn, Clock::now() + t.writeWait, [&] { return conn->ping(); }); !st) {
      if (stop.stop_requested()) return;
      VLOG("cloud: keepalive ping failed, dropping channel: {}", st.error().message());
      conn->close();
      return;
    }
  }
}

// One data connection whose viewer has not proved the password: it can be
// shut down from another thread through a duplicate of its socket, which
// stays valid whoever owns (or has destroyed) the connection.
struct CloudConnect::Unproven {
  std::mutex mu;
  int fd = -1;          // under mu: the duplicate, closed by release
  bool shut = false;    // under mu: shut down, or to be shut as soon as it is dialled
  ~Unproven() { release(); }
  // False when the place was taken back before the dial completed.
  bool attach(int sock) {
    std::lock_guard lock(mu);
    if (shut) return false;
    if (sock >= 0) fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    return true;
  }
  void shutDown() {
    std::lock_guard lock(mu);
    shut = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void release() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::shared_ptr<CloudConnect::Unproven> CloudConnect::admitDataConn() {
  auto entry = std::make_shared<Unproven>();
  std::shared_ptr<Unproven> oldest;
  {
    std::lock_guard lock(unprovenMu_);
    if (unproven_.size() >= kMaxUnprovenDataConns) {
      oldest = std::move(unproven_.front());
      unproven_.pop_front();
    }
    unproven_.push_back(entry);
  }
  if (oldest) {
    VLOG("cloud: closing the oldest data connection whose viewer has not proved the password ({} in flight)",
         kMaxUnprovenDataConns);
    oldest->shutDown();
  }
  return entry;
}

void CloudConnect::forget(const std::shared_ptr<Unproven>& entry) {
  {
    std::lock_guard lock(unprovenMu_);
    unproven_.remove(entry);
  }
  entry->release();
}

// from: the viewer's address when the relay names it in the dial.
void CloudConnect::dialDataConn(const std::string& stream, const std::string& token, const std::string& from,
                                std::shared_ptr<Unproven> entry) {
  // The place goes when the connection ends, or earlier once the viewer
  // proves the password.
  struct Leave {
    CloudConnect& c;
    const std::shared_ptr<Unproven>& e;
    ~Leave() { c.forget(e); }
  } leave{*this, entry};
  // Until the viewer has proved the password its messages stay small; the
  // session and transfer routes raise the limit once it has.
  auto dialled = dialRelay("/d", kPreAuthReadLimit);
  if (!dialled) {
    VLOG("cloud: data dial failed: {}", dialled.error().message());
    return;
  }
  std::unique_ptr<net::WebSocketConn> conn = std::move(*dialled);
  if (!entry->attach(conn->stream().tcpFd())) {
    conn->close();
    return;
  }
  conn->setAuthenticatedHook([this, entry] { forget(entry); });
  if (auto st = writeText(*conn, {{"type", "data-hello"}, {"token", token}}); !st) {
    conn->close();
    return;
  }
  if (stream == "ws" && handlers_.serveViewer) {
    handlers_.serveViewer(std::move(conn), from);
  } else if (stream == "transfer" && handlers_.serveTransfer) {
    handlers_.serveTransfer(std::move(conn), from);
  } else {
    conn->close();
  }
}

}  // namespace vormel::host
