#include "relay/relay.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/task.h"
#include "protocol/cloud_id.h"
#include "relay/turn.h"

namespace vormel::relay {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A viewer waiting for its host's data connection. Its fields are guarded by
// the relay's mu_.
struct Relay::Pending {
  std::string hostId;
  std::string stream;
  std::string peer;  // the viewer's address
  std::shared_ptr<net::WebSocketConn> viewer;
  const HostLink* link = nullptr;
  std::shared_ptr<HostLink> remote;  // the link when the host is on another node
  Clock::time_point expiresAt;
  net::Poller::Id expiry = 0;  // the poller's timer: the token's lifetime, or the next look at a remote node
};

// A registered host's control channel, parked on the poller between
// messages.
struct Relay::HostChannel {
  std::shared_ptr<net::WebSocketConn> conn;
  std::shared_ptr<ControlLink> link;
  std::string id;
  Clock::time_point idleUntil;  // a whole message must come by then
};

// A host's control channel as the registry sees it.
class Relay::ControlLink final : public HostLink {
 public:
  explicit ControlLink(std::shared_ptr<net::WebSocketConn> conn) : conn_(std::move(conn)) {}
  Status dial(std::string_view stream, std::string_view token, std::string_view from) override {
    const std::string text = json{{"type", "dial"}, {"stream", std::string(stream)}, {"token", std::string(token)}, {"from", std::string(from)}}.dump();
    std::lock_guard lock(writeMu_);
    auto s = net::writeWithin(*conn_, net::kTextMessage, crypto::bytesOf(text), Clock::now() + kWriteWait);
    // A host that cannot take a dial within the wait is not reachable: drop
    // the channel so that it redials and registers afresh.
    if (!s) conn_->close();
    return s;
  }
  void close() override { conn_->close(); }
  // Holds back dials until the holder has written what must come first.
  std::unique_lock<std::mutex> holdWrites() { return std::unique_lock(writeMu_); }

 private:
  std::shared_ptr<net::WebSocketConn> conn_;
  std::mutex writeMu_;  // one dial request on the wire at a time, each with its own deadline
};

namespace {

// "/c/<id>", "/c/<id>/", "/c/<id>/ws", "/c/<id>/ws/transfer" taken apart.
struct ViewerPath {
  std::string hostId;
  std::string rest;  // "", "/", "/ws", "/ws/transfer", or anything else
};

// Splits at the first slash after the prefix: "/c/abc/ws" leaves "abc/ws", which gives hostId
// "abc" and rest "/ws". The host ID is not checked here and may be empty, as for "/c/"; callers
// pass it to isHostId.
std::optional<ViewerPath> viewerPath(std::string_view path) {
  if (!path.starts_with("/c/")) return std::nullopt;
  path.remove_prefix(3);
  size_t slash = path.find('/');
  ViewerPath v{std::string(path.substr(0, slash)), slash == std::string_view::npos ? "" : std::string(path.substr(slash))};
  return v;
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Gives 48 hex digits for 24 random bytes, or an empty string when no randomness is available;
// newToken() passes the empty string on and serveViewer then gives up.
std::string randomToken() {
  uint8_t raw[24];
  if (!crypto::randomBytes(raw)) return {};
  return hex(raw);
}

// Indexed by the numeric value of Refusal in metrics(), so the order must follow the enum. The
// assertion below catches a missing name but not two that are swapped.
constexpr const char* kRefusalNames[] = {"rate_limit", "not_host_id", "host_offline", "waiting_limit", "host_auth",
                                         "unknown_token", "no_answer", "draining", "node_auth"};
static_assert(std::size(kRefusalNames) == static_cast<size_t>(Relay::Refusal::kCount));

// How a node-to-node stream proves itself: HMAC-SHA256 of the token it
// carries under the cluster's secret. A token is one-time, so a proof seen
// once is worth nothing afterwards.
constexpr std::string_view kNodeProofLabel = "vormel relay node-hello ";
// The answer of the node reached, over the caller's nonce.
constexpr std::string_view kNodeWelcomeLabel = "vormel relay node-welcome ";
// What the viewer's node stores beside a dial token it announces: made with
// the secret too, but not the proof, so that whoever reads Redis cannot
// greet as a node.
constexpr std::string_view kTokenSealLabel = "vormel relay token ";

// Leaves single quotes alone, so the result fits element text and double-quoted attributes only.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Inserts title and bodyHtml as they are: a caller must escape whatever comes from the request
// first. The doubled braces in the style rules are fmt's escape for single ones.
net::PageReply htmlPage(int status, std::string reason, std::string_view title, std::string_view bodyHtml,
                        bool refresh = false) {
  net::PageReply p;
  p.status = status;
  p.reason = std::move(reason);
  p.body = fmt::format(
      "<!doctype html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n{}"
      "<title>Vormel — {}</title>\n"
      "<style>body{{margin:0;background:#1a1a2e;color:#e8e8f0;font:16px/1.6 system-ui,sans-serif}}"
      "main{{max-width:640px;margin:0 auto;padding:48px 20px;text-align:center}}code{{color:#7fb2ff}}</style>\n"
      "</head>\n<body>\n<main id=\"relay-status\">\n{}\n</main>\n</body>\n</html>\n",
      refresh ? "<meta http-equiv=\"refresh\" content=\"10\">\n" : "", title, bodyHtml);
  p.headers.push_back({"Cache-Control", "no-store"});
  return p;
}

net::PageReply textRefusal(int status, std::string reason, std::string body) {
  net::PageReply p;
  p.status = status;
  p.reason = std::move(reason);
  p.contentType = "text/plain; charset=utf-8";
  p.body = std::move(body);
  return p;
}

}  // namespace

Relay::Relay(Settings settings, std::shared_ptr<Registry> registry, const net::EmbeddedFile* webFiles,
             std::unique_ptr<net::Poller> poller)
    : settings_(std::move(settings)),
      registry_(std::move(registry)),
      webFiles_(webFiles),
      connections_(settings_.limits.connectionsPerMinute),
      dials_(settings_.limits.dialsPerMinute),
      nodeStreams_(kNodeStreamsPerMinute),
      poller_(std::move(poller)) {}

Relay::~Relay() { stop(); }

void Relay::stop() {
  stop_.request_stop();
  // Parked connections end first (hosts leave the registry, waiting viewers
  // are closed), then the pairs.
  poller_->stop();
  {
    std::lock_guard lock(mu_);
    for (const auto& c : pairedConns_) c->close();
  }
  pairs_.stopAndJoin();
}

namespace {

constexpr std::string_view kNoAnswerText = "not joined: the host did not answer";

Error stoppedError() { return Error("the relay is stopping", &net::kClosedError); }
Error deadlineError() { return Error("read: i/o timeout", &net::kTimeoutError); }

}  // namespace

void Relay::awaitMessage(std::shared_ptr<net::WebSocketConn> conn, Clock::time_point deadline, OnMessage then) {
  // What has arrived already first: the poller wakes only for new bytes.
  auto m = conn->readReady(std::min(deadline, Clock::now() + kWriteWait));
  if (!m) return then(fail(m.error()));
  if (*m) return then(std::move(**m));
  const int fd = conn->stream().tcpFd();
  poller_->watch(fd, deadline, [this, conn = std::move(conn), deadline, then = std::move(then)](net::Poller::Event e) mutable {
    if (e == net::Poller::Event::kReadable) return awaitMessage(std::move(conn), deadline, std::move(then));
    then(fail(e == net::Poller::Event::kDeadline ? deadlineError() : stoppedError()));
  });
}

size_t Relay::waitingViewers() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

net::Routes Relay::routes() {
  net::Routes r;
  r.files = webFiles_;
  // The host's own "/ws" routes do not exist here: viewers name their host.
  r.upgradeRoute = [this](const net::RequestInfo& req) { return upgradeRoute(req); };
  r.page = [this](const net::RequestInfo& req) { return page(req); };
  // Hosts and viewers come through NATs shared by many: allow more
  // connections still proving themselves than a host's listener does.
  r.admission.perSource = 64;
  r.admission.total = 4096;
  // No thread for a connection until its request head is in.
  r.poller = poller_.get();
  r.proxyProtocolFrom = settings_.proxyProtocolFrom;
  r.forwardedFrom = settings_.forwardedFrom;
  return r;
}

// Decides before the upgrade whether a path is served, refused with a plain reply, or not a
// WebSocket path at all (nullopt). Unknown paths leave before the limiter, so they do not use up
// the peer's connection allowance.
std::optional<net::UpgradeRoute> Relay::upgradeRoute(const net::RequestInfo& req) {
  net::UpgradeRoute route;
  const bool isHost = req.path == "/host", isData = req.path == "/d";
  auto viewer = viewerPath(req.path);
  const bool isViewer = viewer && (viewer->rest == "/ws" || viewer->rest == "/ws/transfer");
  if (!isHost && !isData && !isViewer) return std::nullopt;
  if (!connections_.allow(req.peer)) {
    refuse(Refusal::kRateLimit);
    VLOG("relay: refused {} from {}: too many connections", req.path, req.peer);
    route.refusal = textRefusal(429, "Too Many Requests", "too many connections from this address\n");
    return route;
  }
  if (isHost && draining_) {
    // The load balancer sends the host's redial to another node.
    refuse(Refusal::kDraining);
    route.refusal = textRefusal(503, "Service Unavailable", "this relay node is draining\n");
    return route;
  }
  if (isHost) {
    route.readLimit = kControlReadLimit;
    route.handler = [this](std::unique_ptr<net::WebSocketConn> c, const net::RequestInfo& r) { serveHost(std::move(c), r); };
    return route;
  }
  if (isData) {
    route.readLimit = kControlReadLimit;  // raised once the token matches
    route.handler = [this](std::unique_ptr<net::WebSocketConn> c, const net::RequestInfo& r) { serveData(std::move(c), r); };
    return route;
  }
  if (!protocol::isHostId(viewer->hostId)) {
    refuse(Refusal::kNotHostId);
    route.refusal = textRefusal(404, "Not Found", "not a host ID\n");
    return route;
  }
  if (!registry_->find(viewer->hostId)) {
    refuse(Refusal::kHostOffline);
    route.refusal = textRefusal(404, "Not Found", "host offline\n");
    return route;
  }
  // Checked last, so that only a request that would really make a host dial counts against this
  // limit; one for an offline host does not.
  if (!dials_.allow(req.peer)) {
    refuse(Refusal::kRateLimit);
    VLOG("relay: refused viewer of {} from {}: too many dials", viewer->hostId, req.peer);
    route.refusal = textRefusal(429, "Too Many Requests", "too many connections from this address\n");
    return route;
  }
  route.readLimit = settings_.limits.maxMessageBytes;
  std::string stream = viewer->rest == "/ws" ? "ws" : "transfer";
  // The ID and the stream are captured by value because the handler runs after this function's
  // locals are gone.
  route.handler = [this, id = viewer->hostId, stream](std::unique_ptr<net::WebSocketConn> c, const net::RequestInfo& r) {
    serveViewer(std::move(c), r, id, stream);
  };
  return route;
}

namespace {

// Whether a request to the public "/metrics" carries the configured token.
bool metricsAllowed(const std::string& token, const std::string& authorization) {
  if (token.empty()) return false;
  const std::string want = "Bearer " + token;
  return crypto::constantTimeEqual(crypto::bytesOf(want), crypto::bytesOf(authorization));
}

}  // namespace

std::optional<net::PageReply> Relay::page(const net::RequestInfo& req) {
  if (req.path == "/metrics") {
    if (!metricsAllowed(settings_.metricsToken, req.authorization)) {
      return textRefusal(404, "Not Found", "404 page not found\n");
    }
    return metricsPage();
  }
  return publicPage(req);
}

net::PageReply Relay::metricsPage() const {
  net::PageReply p;
  p.contentType = "text/plain; version=0.0.4; charset=utf-8";
  p.body = metrics();
  p.headers.push_back({"Cache-Control", "no-store"});
  return p;
}

std::optional<net::PageReply> Relay::publicPage(const net::RequestInfo& req) {
  if (req.path == "/" || req.path == "/index.html") {
    return htmlPage(200, "OK", "relay",
                    "<h1>Vormel relay</h1>\n<p>호스트에 연결하려면 호스트가 알려 준 주소 "
                    "<code>/c/&lt;호스트 ID&gt;</code>를 여세요.</p>\n"
                    "<p>Open the address your host shows: <code>/c/&lt;host ID&gt;</code>.</p>");
  }
  auto viewer = viewerPath(req.path);
  if (!viewer) return std::nullopt;
  if (viewer->rest != "" && viewer->rest != "/") {
    return textRefusal(404, "Not Found", "404 page not found\n");
  }
  if (!protocol::isHostId(viewer->hostId)) {
    return htmlPage(404, "Not Found", "unknown host",
                    fmt::format("<h1>알 수 없는 호스트</h1>\n<p><code>{}</code>는 호스트 ID가 아닙니다.</p>\n"
                                "<p>This is not a host ID.</p>",
                                htmlEscape(viewer->hostId)));
  }
  if (!registry_->find(viewer->hostId)) {
    // Refreshes itself, so the page turns into the viewer once the host is back.
    return htmlPage(404, "Not Found", "host offline",
                    fmt::format("<h1 id=\"offline\">호스트가 오프라인입니다</h1>\n"
                                "<p>호스트 <code>{0}</code>가 지금 릴레이에 연결되어 있지 않습니다. "
                                "호스트가 켜져 있고 Cloud Connect가 켜져 있는지 확인하세요.</p>\n"
                                "<p>The host <code>{0}</code> is offline: it is not connected to this relay.</p>",
                                viewer->hostId),
                    true);
  }
  for (const net::EmbeddedFile* f = webFiles_; f != nullptr && f->path != nullptr; ++f) {
    if (std::string_view(f->path) == "index.html") {
      net::PageReply p;
      p.body.assign(reinterpret_cast<const char*>(f->data), f->size);
      p.headers.push_back({"Cache-Control", "no-cache"});
      return p;
    }
  }
  return textRefusal(500, "Internal Server Error", "web client missing\n");
}

void Relay::serveHost(std::unique_ptr<net::WebSocketConn> owned, const net::RequestInfo& req) {
  std::shared_ptr<net::WebSocketConn> conn = std::move(owned);
  uint8_t nonce[32];
  if (!crypto::randomBytes(nonce)) return refuseHost(*conn, req.peer, "no random nonce");
  const std::string challenge = json{{"type", "challenge"}, {"nonce", crypto::base64Encode(nonce)}}.dump();
  if (!net::writeWithin(*conn, net::kTextMessage, crypto::bytesOf(challenge), Clock::now() + kWriteWait)) {
    return conn->close();
  }
  std::vector<uint8_t> sent(std::begin(nonce), std::end(nonce));
  awaitMessage(conn, Clock::now() + kHelloWait,
               [this, conn, peer = req.peer, nonce = std::move(sent)](Result<net::Message> m) {
                 if (!m) return refuseHost(*conn, peer, "auth: " + m.error().message());
                 registerHost(conn, peer, nonce, *m);
               });
}

void Relay::refuseHost(net::WebSocketConn& conn, const std::string& peer, const std::string& why) {
  refuse(Refusal::kHostAuth);
  VLOG("relay: host from {} refused: {}", peer, why);
  const std::string text = json{{"type", "error"}, {"msg", why}}.dump();
  (void)net::writeWithin(conn, net::kTextMessage, crypto::bytesOf(text), Clock::now() + kWriteWait);
  conn.close();
}

void Relay::registerHost(const std::shared_ptr<net::WebSocketConn>& conn, const std::string& peer,
                         std::span<const uint8_t> nonce, const net::Message& m) {
  auto obj = parseObject(textOf(m.data));
  if (m.type != net::kTextMessage || !obj || messageType(*obj) != "auth") {
    return refuseHost(*conn, peer, "auth: expected an auth message");
  }
  std::string pubText, sigText;
  FieldReader fr(*obj);
  fr.get("pubkey", pubText);
  fr.get("sig", sigText);
  auto pub = crypto::base64Decode(pubText);
  auto sig = crypto::base64Decode(sigText);
  if (!pub || pub->size() != crypto::kEd25519PublicKeySize) {
    return refuseHost(*conn, peer, "auth: pubkey is not a Base64 Ed25519 public key");
  }
  if (!sig || sig->size() != 64) return refuseHost(*conn, peer, "auth: sig is not a Base64 Ed25519 signature");
  if (!crypto::ed25519Verify(*pub, nonce, *sig)) return refuseHost(*conn, peer, "auth: signature does not verify");
  const std::string id = protocol::fingerprint(std::span<const uint8_t, crypto::kEd25519PublicKeySize>(pub->data(), pub->size()));

  auto ice = iceFor(settings_.turn, id, std::chrono::system_clock::now());
  if (!ice) return refuseHost(*conn, peer, ice.error().message());
  json registered{{"type", "registered"}, {"hash", id}};
  if (!ice->is_null()) registered["ice"] = *ice;
  const std::string regText = registered.dump();
  conn->markAuthenticated();
  // A control channel carries pings and nothing larger than its read limit:
  // no 256 KiB read buffer for each of many thousand hosts.
  conn->keepSmallReads();

  // Published before "registered" goes out, so that the host is reachable
  // as soon as it knows it is registered; dials wait behind the write lock
  // until "registered" is on the wire.
  if (draining_) {
    this->refuse(Refusal::kDraining);
    return conn->close();
  }
  auto h = std::make_shared<HostChannel>();
  h->conn = conn;
  h->link = std::make_shared<ControlLink>(conn);
  h->id = id;
  {
    auto hold = h->link->holdWrites();
    if (auto old = registry_->put(id, h->link)) {
      VLOG("relay: host {} registered again from {}; the older channel is closed", id, peer);
      old->close();
    } else {
      VLOG("relay: host {} registered from {}", id, peer);
    }
    if (!net::writeWithin(*conn, net::kTextMessage, crypto::bytesOf(regText), Clock::now() + kWriteWait)) {
      conn->close();
      registry_->remove(id, h->link.get());
      return;
    }
  }
  h->idleUntil = Clock::now() + settings_.limits.hostIdle;
  readHost(std::move(h));
}

void Relay::readHost(std::shared_ptr<HostChannel> h) {
  for (;;) {
    auto m = h->conn->readReady(Clock::now() + kWriteWait);
    if (!m) return endHost(*h, m.error().message());
    if (!*m) break;
    // "ping" and anything else a host may say are only signs of life,
    // which keep the registration alive. The host pings every 20 s (a
    // message and a WebSocket ping); silence this long means a dead
    // connection.
    if (!registry_->refresh(h->id, h->link.get())) return endHost(*h, "the host has registered again elsewhere");
    h->idleUntil = Clock::now() + settings_.limits.hostIdle;
  }
  const int fd = h->conn->stream().tcpFd();
  const auto until = h->idleUntil;
  poller_->watch(fd, until, [this, h = std::move(h)](net::Poller::Event e) mutable {
    if (e == net::Poller::Event::kReadable) return readHost(std::move(h));
    endHost(*h, e == net::Poller::Event::kDeadline ? deadlineError().message() : stoppedError().message());
  });
}

void Relay::endHost(HostChannel& h, const std::string& why) {
  h.conn->close();
  registry_->remove(h.id, h.link.get());
  cancelWaiting(h.link.get());
  VLOG("relay: host {} control channel ended: {}", h.id, why);
}

void Relay::cancelWaiting(const HostLink* link) {
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, p] : pending_) {
      if (p->link == link) tokens.push_back(token);
    }
  }
  for (const auto& token : tokens) endWait(token, std::nullopt, "closed: the host went away");
}

void Relay::endWait(const std::string& token, std::optional<Refusal> refusal, std::string_view why) {
  std::shared_ptr<Pending> p;
  net::Poller::Id timer = 0;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return;  // joined, or ended already
    p = it->second;
    timer = p->expiry;
    forgetLocked(it);
  }
  poller_->cancel(timer);  // when it is running, its tick finds no token
  if (refusal) refuse(*refusal);
  VLOG("relay: viewer of {} from {} {}", p->hostId, p->peer, why);
  p->viewer->close();
}

std::unordered_map<std::string, std::shared_ptr<Relay::Pending>>::iterator Relay::forgetLocked(
    std::unordered_map<std::string, std::shared_ptr<Pending>>::iterator it) {
  auto w = waitingPerHost_.find(it->second->hostId);
  if (w != waitingPerHost_.end() && --w->second == 0) waitingPerHost_.erase(w);
  return pending_.erase(it);
}

void Relay::serveViewer(std::unique_ptr<net::WebSocketConn> owned, const net::RequestInfo& req,
                        const std::string& hostId, const std::string& stream) {
  std::shared_ptr<net::WebSocketConn> viewer = std::move(owned);
  auto link = registry_->find(hostId);
  const std::string token = newToken();
  if (!link || token.empty()) return viewer->close();
  auto p = std::make_shared<Pending>();
  p->hostId = hostId;
  p->stream = stream;
  p->peer = req.peer;
  p->viewer = viewer;
  p->link = link.get();
  {
    std::lock_guard lock(mu_);
    size_t& waiting = waitingPerHost_[hostId];
    if (waiting >= settings_.limits.waitingViewersPerHost) {
      refuse(Refusal::kWaitingLimit);
      VLOG("relay: viewer of {} from {} refused: {} viewers already waiting", hostId, req.peer, waiting);
      viewer->close();
      return;
    }
    ++waiting;
    pending_.emplace(token, p);
    // The viewer's messages are not read until its host joins: it waits on
    // a timer only, and holds no thread.
    p->expiresAt = Clock::now() + kDialTokenLifetime;
    if (link->remote()) p->remote = link;
  }
  armWait(token, p);
  // The node that takes the host's data connection carries it here only
  // for a token this node has told the cluster it waits on.
  if (!registry_->nodeId().empty()) {
    if (auto st = registry_->announceToken(token, tokenSeal(token), kDialTokenLifetime); !st) {
      VLOG("relay: announcing a dial token failed: {}", st.error().message());
    }
  }
  if (auto dialed = link->dial(stream, token, req.peer); !dialed) {
    VLOG("relay: dial to host {} failed: {}", hostId, dialed.error().message());
    endWait(token, Refusal::kNoAnswer, kNoAnswerText);
  }
}

void Relay::armWait(const std::string& token, const std::shared_ptr<Pending>& p) {
  // A host on another node: look every second whether that node is still
  // there, so that its end does not leave the viewer waiting for nothing.
  const auto at = p->remote ? std::min(p->expiresAt, Clock::now() + kRemoteNodeCheck) : p->expiresAt;
  // Not under mu_: a stopped poller runs the callback at once, here.
  const net::Poller::Id id = poller_->watch(-1, at, [this, token](net::Poller::Event e) { waitTick(token, e); });
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(token);
    if (it != pending_.end() && it->second == p) {
      p->expiry = id;
      return;
    }
  }
  poller_->cancel(id);  // joined or ended meanwhile
}

void Relay::waitTick(const std::string& token, net::Poller::Event e) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return;  // joined, or its host went away
    p = it->second;
  }
  if (e == net::Poller::Event::kDeadline && Clock::now() < p->expiresAt) {
    if (!p->remote->gone()) return armWait(token, p);
    return endWait(token, Refusal::kHostOffline, "closed: the host's node is gone");
  }
  endWait(token, Refusal::kNoAnswer, kNoAnswerText);
}

void Relay::serveData(std::unique_ptr<net::WebSocketConn> owned, const net::RequestInfo& req) {
  std::shared_ptr<net::WebSocketConn> data = std::move(owned);
  awaitMessage(data, Clock::now() + kHelloWait, [this, data, req](Result<net::Message> m) {
    if (!m) return data->close();
    dataHello(data, req, *m);
  });
}

void Relay::dataHello(const std::shared_ptr<net::WebSocketConn>& data, const net::RequestInfo& req,
                      const net::Message& m) {
  auto obj = parseObject(textOf(m.data));
  std::string token;
  if (m.type == net::kTextMessage && obj && messageType(*obj) == "data-hello") FieldReader(*obj).get("token", token);
  // "<node>.<random>": the viewer waits on that node.
  if (const size_t dot = token.find('.'); dot != std::string::npos) {
    const std::string node = token.substr(0, dot);
    if (!registry_->nodeId().empty() && node != registry_->nodeId() && isNodeId(node)) {
      // Only for a token that node has said it waits on: an invented one
      // costs a lookup, not a stream to another node.
      auto told = registry_->announcedToken(token);
      if (!told || !crypto::constantTimeEqual(crypto::bytesOf(*told), crypto::bytesOf(tokenSeal(token)))) {
        refuse(Refusal::kUnknownToken);
        VLOG("relay: data connection from {} refused: unknown or expired token", req.peer);
        return data->close();
      }
      data->markAuthenticated();
      data->setReadLimit(settings_.limits.maxMessageBytes);
      // The dial to the other node may take a while: on the pair's thread.
      return runPair(data, nullptr, [this, data, node, token, req] { return carryToNode(data, node, token, req); });
    }
  }
  auto p = claim(token);
  if (!p) {
    refuse(Refusal::kUnknownToken);
    VLOG("relay: data connection from {} refused: unknown or expired token", req.peer);
    data->close();
    return;
  }
  data->markAuthenticated();
  data->setReadLimit(settings_.limits.maxMessageBytes);
  p->viewer->markAuthenticated();
  VLOG("relay: viewer from {} joined to host {} ({})", p->peer, p->hostId, p->stream);
  runPair(p->viewer, data);
}

std::shared_ptr<Relay::Pending> Relay::claim(const std::string& token) {
  std::shared_ptr<Pending> p;
  net::Poller::Id timer = 0;
  {
    std::lock_guard lock(mu_);
    auto it = token.empty() ? pending_.end() : pending_.find(token);
    if (it == pending_.end() || stop_.stop_requested()) return nullptr;
    // One-time: taking the waiting viewer is what pairs them.
    p = it->second;
    timer = p->expiry;
    forgetLocked(it);
  }
  poller_->cancel(timer);  // when it has fired already, its tick finds no token
  return p;
}

void Relay::runPair(std::shared_ptr<net::WebSocketConn> a, std::shared_ptr<net::WebSocketConn> b,
                    std::function<std::shared_ptr<net::WebSocketConn>()> connectB) {
  pairs_.start([this, a = std::move(a), b = std::move(b), connectB = std::move(connectB)](std::stop_token) mutable {
    auto track = [&](const std::shared_ptr<net::WebSocketConn>& c) {
      std::lock_guard lock(mu_);
      pairedConns_.insert(c);
      // Relay::stop closes what it finds here after asking every stop.
      if (stop_.stop_requested()) c->close();
    };
    track(a);
    if (connectB) b = connectB();
    if (b) {
      track(b);
      ++paired_;
      pumpBoth(*a, *b);
      --paired_;
    }
    a->close();
    std::lock_guard lock(mu_);
    pairedConns_.erase(a);
    if (b) pairedConns_.erase(b);
  });
}

// In a cluster the token is prefixed with this node's ID, which tells whichever node receives the
// data connection where the viewer waits. A lone relay, whose ID is empty, uses the bare random
// part.
std::string Relay::newToken() const {
  std::string r = randomToken();
  if (r.empty() || registry_->nodeId().empty()) return r;
  return registry_->nodeId() + "." + r;
}

std::string Relay::tokenSeal(std::string_view token) const {
  const std::string text = std::string(kTokenSealLabel) + std::string(token);
  auto mac = crypto::hmacSha256(crypto::bytesOf(settings_.cluster.secret), crypto::bytesOf(text));
  return mac ? hex(*mac) : std::string();
}

namespace {

// The next message of conn, a JSON object of type, by the deadline.
Result<json> readText(net::WebSocketConn& conn, std::string_view type, Clock::time_point by) {
  conn.setReadDeadline(by);
  auto m = conn.readMessage();
  if (!m) return fail(m.error());
  auto obj = parseObject(textOf(m->data));
  if (m->type != net::kTextMessage || !obj || messageType(*obj) != type) {
    return fail(fmt::format("expected a {} message", type));
  }
  return *obj;
}

}  // namespace

std::string Relay::nodeProof(std::string_view label, std::string_view token, std::string_view nonce) const {
  const std::string text = std::string(label) + std::string(token) + " " + std::string(nonce);
  auto mac = crypto::hmacSha256(crypto::bytesOf(settings_.cluster.secret), crypto::bytesOf(text));
  return mac ? hex(*mac) : std::string();
}

std::shared_ptr<net::WebSocketConn> Relay::carryToNode(const std::shared_ptr<net::WebSocketConn>& data,
                                                       const std::string& node, const std::string& token,
                                                       const net::RequestInfo& req) {
  // Both ends prove the secret over the other's fresh nonce: the node
  // reached answers our node-hello with a node-welcome, and what either
  // proof shows is worth nothing on another stream.
  std::string why;
  std::shared_ptr<net::WebSocketConn> peer;
  auto addr = registry_->nodeAddress(node);
  if (!addr) {
    why = addr.error().message();
  } else if (auto stream = net::dialWebSocket(*addr, "/n", kHelloWait, settings_.limits.maxMessageBytes); !stream) {
    why = stream.error().message();
  } else {
    peer = std::move(*stream);
    const std::string ours = randomToken();
    auto challenge = readText(*peer, "node-challenge", Clock::now() + kHelloWait);
    const std::string theirs = challenge ? challenge->value("nonce", "") : "";
    const std::string proof = nodeProof(kNodeProofLabel, token, theirs);
    const std::string hello = json{{"type", "node-hello"}, {"token", token}, {"nonce", ours}, {"proof", proof}}.dump();
    if (!challenge || theirs.size() < 32 || ours.empty() || proof.empty()) {
      why = challenge ? "a bad challenge" : challenge.error().message();
    } else if (auto st = net::writeWithin(*peer, net::kTextMessage, crypto::bytesOf(hello), Clock::now() + kWriteWait); !st) {
      why = st.error().message();
    } else if (auto welcome = readText(*peer, "node-welcome", Clock::now() + kHelloWait); !welcome) {
      why = welcome.error().message();
    } else {
      const std::string want = nodeProof(kNodeWelcomeLabel, token, ours);
      if (!crypto::constantTimeEqual(crypto::bytesOf(want), crypto::bytesOf(welcome->value("proof", "")))) {
        refuse(Refusal::kNodeAuth);
        why = "it did not prove the cluster secret";
      }
    }
  }
  if (!why.empty()) {
    if (peer) peer->close();
    refuse(Refusal::kUnknownToken);
    VLOG("relay: data connection from {} for node {} refused: {}", req.peer, node, why);
    data->close();
    return nullptr;
  }
  peer->markAuthenticated();
  return peer;
}

void Relay::serveNode(std::unique_ptr<net::WebSocketConn> owned, const net::RequestInfo& req) {
  std::shared_ptr<net::WebSocketConn> conn = std::move(owned);
  const std::string nonce = randomToken();
  const std::string challenge = json{{"type", "node-challenge"}, {"nonce", nonce}}.dump();
  if (nonce.empty() || !net::writeWithin(*conn, net::kTextMessage, crypto::bytesOf(challenge), Clock::now() + kWriteWait)) {
    return conn->close();
  }
  awaitMessage(conn, Clock::now() + kNodeHelloWait, [this, conn, peer = req.peer, nonce](Result<net::Message> m) {
    if (!m) return conn->close();
    nodeHello(conn, peer, nonce, *m);
  });
}

void Relay::nodeHello(const std::shared_ptr<net::WebSocketConn>& conn, const std::string& peer,
                      const std::string& nonce, const net::Message& m) {
  auto obj = parseObject(textOf(m.data));
  std::string token, proof, theirs;
  if (m.type == net::kTextMessage && obj && messageType(*obj) == "node-hello") {
    FieldReader fr(*obj);
    fr.get("token", token);
    fr.get("proof", proof);
    fr.get("nonce", theirs);
  }
  const std::string want = nodeProof(kNodeProofLabel, token, nonce);
  if (token.empty() || theirs.size() < 32 || theirs.size() > 128 || want.empty() ||
      !crypto::constantTimeEqual(crypto::bytesOf(want), crypto::bytesOf(proof))) {
    refuse(Refusal::kNodeAuth);
    VLOG("relay: node stream from {} refused: no valid proof", peer);
    return conn->close();
  }
  auto p = claim(token);
  if (!p) {
    refuse(Refusal::kUnknownToken);
    VLOG("relay: node stream from {} refused: unknown or expired token", peer);
    return conn->close();
  }
  const std::string welcome = json{{"type", "node-welcome"}, {"proof", nodeProof(kNodeWelcomeLabel, token, theirs)}}.dump();
  if (!net::writeWithin(*conn, net::kTextMessage, crypto::bytesOf(welcome), Clock::now() + kWriteWait)) {
    p->viewer->close();
    return conn->close();
  }
  conn->markAuthenticated();
  conn->setReadLimit(settings_.limits.maxMessageBytes);
  p->viewer->markAuthenticated();
  VLOG("relay: viewer from {} joined to host {} ({})", p->peer, p->hostId, p->stream);
  runPair(p->viewer, conn);
}

net::Routes Relay::internalRoutes() {
  net::Routes r;
  r.upgradeRoute = [this](const net::RequestInfo& req) -> std::optional<net::UpgradeRoute> {
    if (req.path != "/n") return std::nullopt;
    net::UpgradeRoute route;
    if (!settings_.cluster.nodeAddresses.contains(req.peer) && !nodeStreams_.allow(req.peer)) {
      refuse(Refusal::kRateLimit);
      VLOG("relay: node stream from {} refused: too many connections", req.peer);
      route.refusal = textRefusal(429, "Too Many Requests", "too many connections from this address\n");
      return route;
    }
    route.readLimit = kControlReadLimit;  // raised once the proof holds
    route.handler = [this](std::unique_ptr<net::WebSocketConn> c, const net::RequestInfo& r) { serveNode(std::move(c), r); };
    return route;
  };
  r.page = [this](const net::RequestInfo& req) -> std::optional<net::PageReply> {
    if (req.path != "/metrics") return textRefusal(404, "Not Found", "404 page not found\n");
    return metricsPage();
  };
  // Other nodes open one stream per cross-node pair, and prove the secret
  // at once: the nodes named in the settings are not counted at all, any
  // other source shares a small pool of places, each held a few seconds.
  r.admission.perSource = 16;
  r.admission.total = 64;
  r.admission.headerDeadline = kNodeHelloWait;
  r.unlimitedFrom = settings_.cluster.nodeAddresses;
  r.poller = poller_.get();
  return r;
}

// Empties this node in steps: refuse new hosts, wait out the grace, close the host channels, then
// wait for sessions to finish. Viewers are still accepted and paired during the grace, since the
// channels remain open. Sessions left at the deadline are logged, not closed.
void Relay::drain(std::stop_token stop) {
  draining_ = true;
  VLOG("relay: draining: new control channels are refused; host channels close in {}s",
       settings_.limits.drainGrace.count());
  // Measured from the start, so the grace is part of it: a grace of 10 s and a deadline of 60 s
  // would leave 50 s for sessions to end.
  const auto deadline = Clock::now() + settings_.limits.drainDeadline;
  if (!sleepFor(stop, settings_.limits.drainGrace)) return;
  auto hosts = registry_->local();
  VLOG("relay: draining: closing {} host channels", hosts.size());
  // Works on a copy of the list, because each closed channel makes its serveHost call remove
  // itself from the registry. That call also cancels viewers still waiting on the channel, which
  // lets the count below fall.
  for (auto& [id, link] : hosts) link->close();
  while (pairedSessions() + waitingViewers() > 0 && Clock::now() < deadline) {
    if (!sleepFor(stop, std::chrono::milliseconds(100))) return;
  }
  if (pairedSessions() > 0) {
    VLOG("relay: drain deadline passed with {} sessions", pairedSessions());
  } else {
    VLOG("relay: drained: no sessions left");
  }
}

std::string Relay::metrics() const {
  std::string out;
  auto gauge = [&](std::string_view name, std::string_view help, uint64_t v) {
    // Argument {0} is the metric's name, used on all three lines: the help text, the type and the
    // sample itself.
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} gauge\n{0} {2}\n", name, help, v);
  };
  gauge("vormel_relay_registered_hosts", "Hosts whose control channel is on this node.", registry_->size());
  gauge("vormel_relay_waiting_viewers", "Viewers waiting for their host's data connection.", waitingViewers());
  gauge("vormel_relay_paired_sessions", "Paired connections forwarded by this node.", pairedSessions());
  gauge("vormel_relay_draining", "1 while this node drains.", draining_ ? 1 : 0);
  out += fmt::format(
      "# HELP vormel_relay_forwarded_bytes_total Bytes of messages copied between paired connections.\n"
      "# TYPE vormel_relay_forwarded_bytes_total counter\nvormel_relay_forwarded_bytes_total {}\n",
      forwarded_.load(std::memory_order_relaxed));
  out += "# HELP vormel_relay_refusals_total Connections refused, by reason.\n"
         "# TYPE vormel_relay_refusals_total counter\n";
  // Each reason is written even at zero, so a series exists before its first refusal.
  for (size_t i = 0; i < refusals_.size(); ++i) {
    out += fmt::format("vormel_relay_refusals_total{{reason=\"{}\"}} {}\n", kRefusalNames[i],
                       refusals_[i].load(std::memory_order_relaxed));
  }
  registry_->appendMetrics(out);
  return out;
}

void Relay::pump(net::WebSocketConn& from, net::WebSocketConn& to) {
  // Frame by frame as the bytes come: a message is never gathered here, so
  // a pair holds one read buffer per direction, whatever its messages' size.
  const auto idle = settings_.limits.pairedIdle;
  // A message must come whole within the idle time of its start.
  from.setReadDeadline(Clock::now() + idle);
  for (;;) {
    auto pieces = from.readPieces();
    if (!pieces) break;
    // The deadline stays set after the write: it also bounds the pongs that
    // the other direction's reader writes to `to`, so a peer that pings but
    // never reads cannot hold that thread.
    to.setWriteDeadline(Clock::now() + idle);
    if (!to.writePieces(*pieces)) break;
    uint64_t bytes = 0;
    bool ended = false;
    for (const auto& p : *pieces) {
      bytes += p.payload.size();
      ended = ended || p.fin;
    }
    forwarded_.fetch_add(bytes, std::memory_order_relaxed);
    if (ended) from.setReadDeadline(Clock::now() + idle);
  }
  // Either side ending ends the pair: the other direction's read fails now.
  from.close();
  to.close();
}

// Used where one thread owns both connections. When pump(a, b) returns it has closed both, so the
// other direction's read fails and the jthread's destructor can join it; a and b therefore outlive
// their use in that thread.
void Relay::pumpBoth(net::WebSocketConn& a, net::WebSocketConn& b) {
  std::jthread back(guarded("relay stream", [&] { pump(b, a); }));
  pump(a, b);
}

}  // namespace vormel::relay
