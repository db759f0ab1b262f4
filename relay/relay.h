// The Cloud Connect relay: hosts keep a control channel on "/host", viewers
// open "/c/<host ID>/ws" (sessions) or "/c/<host ID>/ws/transfer"
// (transfers and bulk lanes), the relay asks the host to dial "/d" with a
// one-time token, and then copies whole WebSocket messages between the two
// connections without looking inside: the handshake and the encryption stay
// end to end between viewer and host. "/c/<host ID>" serves the web client,
// which connects through those viewer routes.
//
// Threads: every connection runs on the HTTP server's thread for it. A host's
// control channel is read by its own thread and written by viewer threads
// (dial requests, serialised by the link). A viewer's thread waits for the
// host's data connection, then copies viewer -> host while the data
// connection's thread copies host -> viewer; either side ending closes both.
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
// that the stream copies whole messages both ways, as a data connection does.
// The host's control channel may sit on a third node: the viewer's node
// asks it through the registry to send the "dial".
//
// Draining (drain()): new control channels are refused, the hosts' channels
// are closed after a grace period so that they redial another node, and
// paired sessions run on until they end or the drain deadline passes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "net/http.h"
#include "relay/rate_limit.h"
#include "relay/registry.h"
#include "relay/settings.h"

namespace vormel::relay {

// How long a dial token stays valid: a viewer waits this long for its host.
inline constexpr std::chrono::seconds kDialTokenLifetime{30};
// Time for a new control channel to answer the challenge, and for a data
// connection to send its data-hello.
inline constexpr std::chrono::seconds kHelloWait{10};
inline constexpr std::chrono::seconds kWriteWait{10};
inline constexpr size_t kControlReadLimit = 4096;

class Relay {
 public:
  // webFiles: the web client served on "/c/<host ID>" and its assets.
  Relay(Settings settings, std::shared_ptr<Registry> registry, const net::EmbeddedFile* webFiles);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The routes to serve; they refer to this relay, which must outlive the
  // server that runs them.
  net::Routes routes();
  // Wakes every waiting viewer so that its connection ends; call before the
  // server stops (which joins the connection threads).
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
  class ControlLink;

  std::optional<net::UpgradeRoute> upgradeRoute(const net::RequestInfo& req);
  // "/metrics" only with the settings' bearer token, then the public pages.
  std::optional<net::PageReply> page(const net::RequestInfo& req);
  std::optional<net::PageReply> publicPage(const net::RequestInfo& req);
  net::PageReply metricsPage() const;
  void serveHost(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void serveData(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void serveViewer(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req,
                   const std::string& hostId, const std::string& stream);
  void serveNode(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void carryToNode(std::shared_ptr<net::WebSocketConn> data, const std::string& node, const std::string& token,
                   const net::RequestInfo& req);
  // Hands conn to the viewer waiting with token; null when none is.
  std::shared_ptr<Pending> claim(const std::string& token, std::shared_ptr<net::WebSocketConn> conn);
  std::string newToken() const;
  std::string nodeProof(std::string_view token) const;
  void refuse(Refusal why) { refusals_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
  void cancelWaiting(const HostLink* link);
  void pump(net::WebSocketConn& from, net::WebSocketConn& to);
  // Both directions between a and b: b -> a on a thread of its own.
  void pumpBoth(net::WebSocketConn& a, net::WebSocketConn& b);

  const Settings settings_;
  std::shared_ptr<Registry> registry_;
  const net::EmbeddedFile* webFiles_;
  RateLimiter connections_;
  RateLimiter dials_;
  std::stop_source stop_;
  std::atomic<bool> draining_{false};
  std::atomic<size_t> paired_{0};
  std::atomic<uint64_t> forwarded_{0};  // bytes of messages copied, both directions
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refusals_{};

  mutable std::mutex mu_;  // guards pending_, waitingPerHost_ and every Pending's state
  std::condition_variable_any joined_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;  // token -> waiting viewer
  std::unordered_map<std::string, size_t> waitingPerHost_;             // no zero entries
};

}  // namespace vormel::relay
