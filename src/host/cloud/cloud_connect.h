// Cloud Connect, host side: one long-lived control channel to the relay
// over which the host proves its identity, learns its registration and TURN
// settings, and is asked to open data connections; each data connection is a
// second outbound WebSocket that the relay joins to a waiting viewer, and is
// then served exactly like a viewer that connected directly.
//
// Threads: the control loop (the only reader of the control connection), the
// keepalive while registered (the only writer after registration), one per
// data connection. The live control connection and the TURN settings are
// published atomically; cloudWake only closes the live connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/task.h"
#include "host/config.h"
#include "net/websocket.h"

namespace vormel::host {

struct HostContext;

// The TURN configuration a relay hands out at registration.
struct ICEConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The TURN configuration of the latest registration: null before the first
// one and after one that carried none. A channel that ends leaves it as it
// was. Safe from any thread.
std::shared_ptr<const ICEConfig> cloudICE();
void setCloudICE(std::shared_ptr<const ICEConfig> ice);

// Durations of the control channel; tests shorten them.
struct CloudTimings {
  std::chrono::milliseconds readWait{70000};     // silence that ends the channel
  std::chrono::milliseconds pingInterval{20000}; // keepalive period
  std::chrono::milliseconds writeWait{10000};    // per control write
  std::chrono::milliseconds redialPause{5000};   // between two control connections
  std::chrono::milliseconds dialTimeout{45000};  // connect, TLS and upgrade together
};
void setCloudTimings(const CloudTimings& t);
CloudTimings cloudTimings();

// The URL scheme of both relay endpoints: "wss" in the product; tests that
// run a plain relay of their own on loopback set "ws".
void setRelayScheme(std::string scheme);
std::string relayScheme();

// The largest control message taken from the relay.
inline constexpr size_t kControlReadLimit = 64 * 1024;

// One Cloud Connect loop and the data connections it opened. The worker makes
// one, installs it with useCloudConnect and stops it at exit.
class CloudConnect {
 public:
  // `host` is what the sessions the relay dials are served with; it
  // outlives this object.
  explicit CloudConnect(const HostContext& host) : host_(host) {}
  ~CloudConnect() { stop(); }
  CloudConnect(const CloudConnect&) = delete;
  CloudConnect& operator=(const CloudConnect&) = delete;

  // Starts the control loop for relay (host[:port]) on a thread of its own,
  // unless one was started before: the relay and key are then fixed for the
  // life of this object. Logs "cloud: enabled" when this call starts it, and
  // returns true then.
  bool startOnce(const std::string& relay, const crypto::Ed25519PrivateKey& key);
  bool started() const { return started_.load(); }

  // After a system wake: drop the live control connection (it is usually
  // dead without either side knowing), so that the loop redials at once.
  void wake();

  // Ends the loop and waits for it. A live cloud session is cut off; other
  // data connections end through their own deadlines (handshake, transfer
  // reads) or the bulk jobs' stop, and are joined here.
  void stop();

 private:
  void controlLoop(std::stop_token stop);
  Status runControlChannel(std::stop_token stop);
  void keepalive(std::stop_token stop, std::shared_ptr<net::WebSocketConn> conn);
  void dialDataConn(const std::string& stream, const std::string& token, const std::string& from);

  const HostContext& host_;
  std::mutex mu_;  // start and stop
  std::atomic<bool> started_{false};
  bool stopped_ = false;       // under mu_
  std::string relay_;          // fixed once started
  crypto::Ed25519PrivateKey key_{};  // fixed once started
  std::atomic<std::shared_ptr<net::WebSocketConn>> liveCtrl_;
  std::jthread loop_;
  TaskGroup dataConns_{"cloud data connection"};
};

// The worker's Cloud Connect (null: none installed).
void useCloudConnect(std::shared_ptr<CloudConnect> cc);

// Starts Cloud Connect when the settings ask for it: use_cloud on, a
// password set (Cloud Connect never runs without one) and an identity at
// hand. Called at worker start, after enabling Cloud Connect and after a
// password change; the loop starts once per process.
void startCloudConnect(const Settings& settings);

// Called after the system wakes: see CloudConnect::wake.
void cloudWake();

// The URL of a relay endpoint, as dialled: scheme "://" relay path.
std::string relayURL(const std::string& relay, const std::string& path);

}  // namespace vormel::host
