// The Cloud Connect relay: hosts keep a control channel on "/host", viewers
// open "/c/<host ID>/ws" (sessions) or "/c/<host ID>/ws/transfer"
// (transfers and bulk lanes), the relay asks the host to dial "/d" with a
// one-time token, and then passes WebSocket messages between the two
// connections unchanged, without looking inside: the handshake and the
// encryption stay end to end between viewer and host. Messages are passed
// on frame by frame as their bytes arrive (net::WebSocketConn::readPieces),
// never gathered whole; their bytes pass unchanged, their fragmentation may
// not. "/c/<host ID>" serves the web client,
// which connects through those viewer routes.
//
// Threads: a connection that waits holds no thread. Until its request head
// is whole (TLS included) it waits on the poller; the request itself (a
// page, or the upgrade and the challenge) runs on the HTTP server's thread
// for it; then hellos, a registered host's
// control channel between its pings and a viewer waiting for its host are
// parked on the poller, whose few workers take in what arrives without
// blocking. A host's control channel is written by whoever dials (dial
// requests, serialised by the link). Once paired, a viewer and its host's
// data connection get a pair's two threads (one per direction, owned by
// the relay); either side ending closes both.
//
// A peer that has not proved itself gets only small reads: 4 KiB on "/host"
// until its signature verifies, on "/d" until its token matches; a viewer's
// messages are not read at all until its host has joined.
//
// In a cluster (a Redis registry) a dial token is "<node ID>.<random>", the
// node where the viewer waits. A data connection landing on another node is
// carried to that node over a node-to-node stream: a WebSocket to its
// internal address on "/n" whose first message, "node-hello", carries the
// token and an HMAC-SHA256 of it under the cluster's shared secret. After
// that the stream passes messages both ways, as a data connection does.
// The host's control channel may sit on a third node: the viewer's node
// asks it through the registry to send the "dial".
//
// Draining (drain()): new control channels are refused, the hosts' channels
// are closed after a grace period so that they redial another node, and
// paired sessions run on until they end or the drain deadline passes.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/task.h"
#include "net/http.h"
#include "net/poller.h"
#include "net/websocket.h"
#include "relay/rate_limit.h"
#include "relay/registry.h"
#include "relay/settings.h"

namespace vormel::relay {

// How long a dial token stays valid: a viewer waits this long for its host.
inline constexpr std::chrono::seconds kDialTokenLifetime{30};
// How often a viewer waiting for a host on another node looks whether that
// node is still there.
inline constexpr std::chrono::seconds kRemoteNodeCheck{1};
// Time for a new control channel to answer the challenge, and for a data
// connection to send its data-hello.
inline constexpr std::chrono::seconds kHelloWait{10};
inline constexpr std::chrono::seconds kWriteWait{10};
inline constexpr size_t kControlReadLimit = 4096;
// A node-to-node stream's request head and node-hello come at once from a
// node: a stranger on the internal port holds a place no longer than this.
inline constexpr std::chrono::seconds kNodeHelloWait{3};
// Node streams a minute from a source that the settings do not name as a node.
inline constexpr uint32_t kNodeStreamsPerMinute = 600;

class Relay {
 public:
  using Clock = std::chrono::steady_clock;
  // webFiles: the web client served on "/c/<host ID>" and its assets;
  // poller: where connections between messages wait (started, owned from
  // here on: stop() stops it).
  Relay(Settings settings, std::shared_ptr<Registry> registry, const net::EmbeddedFile* webFiles,
        std::unique_ptr<net::Poller> poller);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The routes to serve; they refer to this relay, which must outlive the
  // server that runs them.
  net::Routes routes();
  // Ends every connection the relay holds (parked hosts, waiting viewers,
  // pairs) and joins the pairs' threads; call before the server stops
  // (which joins the connection threads).
  void stop();

  // The node-to-node routes of a cluster node ("/n") and "/metrics", for
  // the internal listener; same lifetime rule as routes().
  net::Routes internalRoutes();
  // Drains this node (see above); returns when no session is left or the
  // deadline has passed, or early when stop is requested.
  void drain(std::stop_token stop);
  bool draining() const { return draining_.load(); }

  Registry& registry() { return *registry_; }
  size_t waitingViewers() const;
  // Viewers joined to their host's data connection, here or on another node,
  // and data connections carried from here to another node's viewer.
  size_t pairedSessions() const { return paired_.load(); }
  // The figures of "/metrics" in the Prometheus text format.
  std::string metrics() const;

  // Why a connection was refused, counted for "/metrics".
  enum class Refusal { kRateLimit, kNotHostId, kHostOffline, kWaitingLimit, kHostAuth, kUnknownToken, kNoAnswer, kDraining, kNodeAuth, kCount };

 private:
  struct Pending;
  struct HostChannel;
  class ControlLink;
  using PendingMap = std::unordered_map<std::string, std::shared_ptr<Pending>>;
  using OnMessage = std::function<void(Result<net::Message>)>;

  std::optional<net::UpgradeRoute> upgradeRoute(const net::RequestInfo& req);
  // "/metrics" only with the settings' bearer token, then the public pages.
  std::optional<net::PageReply> page(const net::RequestInfo& req);
  std::optional<net::PageReply> publicPage(const net::RequestInfo& req);
  net::PageReply metricsPage() const;
  // Parks conn on the poller until a whole message has come (then gets it),
  // or the deadline passes, the peer fails or the relay stops (then gets
  // the error). Runs then on this thread when the message is there already.
  void awaitMessage(std::shared_ptr<net::WebSocketConn> conn, Clock::time_point deadline, OnMessage then);
  void serveHost(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void refuseHost(net::WebSocketConn& conn, const std::string& peer, const std::string& why);
  void registerHost(const std::shared_ptr<net::WebSocketConn>& conn, const std::string& peer,
                    std::span<const uint8_t> nonce, const net::Message& auth);
  // Takes in what a registered host has sent, then parks its channel again.
  void readHost(std::shared_ptr<HostChannel> h);
  void endHost(HostChannel& h, const std::string& why);
  void serveData(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void dataHello(const std::shared_ptr<net::WebSocketConn>& data, const net::RequestInfo& req, const net::Message& m);
  void serveViewer(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req,
                   const std::string& hostId, const std::string& stream);
  // Ends a viewer's wait (when it still waits): its token is forgotten,
  // its timer cancelled, the refusal counted, why logged and the viewer
  // closed.
  void endWait(const std::string& token, std::optional<Refusal> refusal, std::string_view why);
  // The waiting viewer's next timer (not under mu_).
  void armWait(const std::string& token, const std::shared_ptr<Pending>& p);
  void waitTick(const std::string& token, net::Poller::Event e);
  std::string tokenSeal(std::string_view token) const;
  void serveNode(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void nodeHello(const std::shared_ptr<net::WebSocketConn>& conn, const std::string& peer, const std::string& nonce,
                 const net::Message& m);
  // The stream to node carrying data; null (data closed) when it cannot be opened.
  std::shared_ptr<net::WebSocketConn> carryToNode(const std::shared_ptr<net::WebSocketConn>& data, const std::string& node,
                                                  const std::string& token, const net::RequestInfo& req);
  // Takes the viewer waiting with token, whose wait ends; null when none is.
  std::shared_ptr<Pending> claim(const std::string& token);
  // Under mu_: forgets a waiting viewer's token and count.
  PendingMap::iterator forgetLocked(PendingMap::iterator it);
  std::string newToken() const;
  // HMAC-SHA256 under the cluster secret of label, token and nonce (hex).
  std::string nodeProof(std::string_view label, std::string_view token, std::string_view nonce) const;
  void refuse(Refusal why) { refusals_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
  void cancelWaiting(const HostLink* link);
  // Copies both ways between a and b on a pair's threads; b comes from
  // connectB (on that thread) when given.
  void runPair(std::shared_ptr<net::WebSocketConn> a, std::shared_ptr<net::WebSocketConn> b,
               std::function<std::shared_ptr<net::WebSocketConn>()> connectB = nullptr);
  void pump(net::WebSocketConn& from, net::WebSocketConn& to);
  // Both directions between a and b: b -> a on a thread of its own.
  void pumpBoth(net::WebSocketConn& a, net::WebSocketConn& b);

  const Settings settings_;
  std::shared_ptr<Registry> registry_;
  const net::EmbeddedFile* webFiles_;
  RateLimiter connections_;
  RateLimiter dials_;
  RateLimiter nodeStreams_;  // internal connections from sources not named as nodes
  std::stop_source stop_;
  std::atomic<bool> draining_{false};
  std::atomic<size_t> paired_{0};
  std::atomic<uint64_t> forwarded_{0};  // bytes of messages copied, both directions
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refusals_{};

  mutable std::mutex mu_;  // guards pending_, waitingPerHost_, pairedConns_ and every Pending's state
  PendingMap pending_;                                      // token -> waiting viewer
  std::unordered_map<std::string, size_t> waitingPerHost_;  // no zero entries
  std::set<std::shared_ptr<net::WebSocketConn>> pairedConns_;  // closed at stop
  std::unique_ptr<net::Poller> poller_;
  TaskGroup pairs_{"relay pair"};
};

}  // namespace vormel::relay
