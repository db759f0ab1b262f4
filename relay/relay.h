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
#pragma once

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

  Registry& registry() { return *registry_; }
  size_t waitingViewers() const;

 private:
  struct Pending;
  class ControlLink;

  std::optional<net::UpgradeRoute> upgradeRoute(const net::RequestInfo& req);
  std::optional<net::PageReply> page(const net::RequestInfo& req);
  void serveHost(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void serveData(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req);
  void serveViewer(std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo& req,
                   const std::string& hostId, const std::string& stream);
  void cancelWaiting(const HostLink* link);
  void pump(net::WebSocketConn& from, net::WebSocketConn& to);

  const Settings settings_;
  std::shared_ptr<Registry> registry_;
  const net::EmbeddedFile* webFiles_;
  RateLimiter connections_;
  RateLimiter dials_;
  std::stop_source stop_;

  mutable std::mutex mu_;  // guards pending_, waitingPerHost_ and every Pending's state
  std::condition_variable_any joined_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;  // token -> waiting viewer
  std::unordered_map<std::string, size_t> waitingPerHost_;             // no zero entries
};

}  // namespace vormel::relay
