// Cloud Connect, host side: one long-lived control channel to the relay
// over which the host proves its identity, learns its registration and TURN
// settings, and is asked to open data connections; each data connection is a
// second outbound WebSocket that the relay joins to a waiting viewer, and is
// then handed to the composition root's handlers, which serve it exactly
// like a viewer that connected directly.
//
// Threads: the control loop (the only reader of the control connection), the
// keepalive while registered (the only writer after registration), one per
// data connection (which runs the handler). The live control connection and
// the latest TURN settings are published atomically; wake only closes the
// live connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "base/task.h"
#include "host/cloud/ice_config.h"
#include "host/config.h"
#include "net/websocket.h"

namespace vormel::host {

// Durations of the control channel; tests shorten them.
struct CloudTimings {
  std::chrono::milliseconds readWait{70000};     // silence that ends the channel
  std::chrono::milliseconds pingInterval{20000}; // keepalive period
  std::chrono::milliseconds writeWait{10000};    // per control write
  std::chrono::milliseconds redialPause{5000};   // between two control connections
  std::chrono::milliseconds dialTimeout{45000};  // connect, TLS and upgrade together
};

// The largest control message taken from the relay.
inline constexpr size_t kControlReadLimit = 64 * 1024;

// The URL of a relay endpoint, as dialled: scheme "://" relay path.
std::string relayURL(const std::string& scheme, const std::string& relay, const std::string& path);

// One Cloud Connect loop and the data connections it opened. The worker makes
// one per process, starts it when the settings ask for it and stops it at
// exit.
class CloudConnect {
 public:
  struct Options {
    CloudTimings timings;
    // The URL scheme of both relay endpoints: "wss" in the product; tests
    // that run a plain relay of their own on loopback give "ws".
    std::string scheme = "wss";
    // Whether to run (use_cloud, a password), the relay and the identity's
    // place beside the settings file.
    Settings settings;
  };

  // What serves the data connections the relay joins. The handlers run on
  // the data connection's own thread and may block for the connection's
  // life; the connection arrives with its greeting sent and a read limit for
  // messages that come before the password is proved. viewerAddress is the
  // address the relay reports for its viewer ("" when it names none). They
  // must stay callable until stop() has returned. A stream whose handler is
  // empty is closed as an unknown one is.
  struct Handlers {
    // "ws": a viewer's session.
    std::function<void(std::unique_ptr<net::MessageConn> conn, const std::string& viewerAddress)> serveViewer;
    // "transfer": transfer chunks and bulk lanes.
    std::function<void(std::unique_ptr<net::MessageConn> conn, const std::string& viewerAddress)> serveTransfer;
    // Called by stop(): cuts off the live session when its viewer came
    // through the relay (its data connection then ends), else does nothing.
    std::function<void()> cutOffViewer;
  };

  CloudConnect(Options options, Handlers handlers);
  ~CloudConnect() { stop(); }
  CloudConnect(const CloudConnect&) = delete;
  CloudConnect& operator=(const CloudConnect&) = delete;

  // Starts the loop when the settings ask for it: use_cloud on, a password
  // set (Cloud Connect never runs without one) and an identity at hand.
  // Called at worker start, after enabling Cloud Connect and after a
  // password change; the loop starts once per object (see startOnce).
  void startIfEnabled();

  // Starts the control loop for relay (host[:port]) on a thread of its own,
  // unless one was started before: the relay and key are then fixed for the
  // life of this object. Logs "cloud: enabled" when this call starts it, and
  // returns true then.
  bool startOnce(const std::string& relay, const crypto::Ed25519PrivateKey& key);
  bool started() const { return started_.load(); }

  // The TURN configuration of the latest registration: null before the
  // first one and after one that carried none. A channel that ends leaves
  // it as it was. Safe from any thread.
  std::shared_ptr<const ICEConfig> ice() const { return ice_.load(); }

  // After a system wake: drop the live control connection (it is usually
  // dead without either side knowing), so that the loop redials at once.
  void wake();

  // Data connections in flight whose viewer has not proved the password:
  // a dial past this many shuts the oldest down (each one also ends at its
  // handshake deadlines), so silent relay viewers cannot pile up threads and
  // descriptors on the host.
  static constexpr size_t kMaxUnprovenDataConns = 8;

  // Ends the loop and waits for it. A live cloud session is cut off; other
  // data connections end through their own deadlines (handshake, transfer
  // reads) or the bulk jobs' stop, and are joined here.
  void stop();

 private:
  Result<std::unique_ptr<net::WebSocketConn>> dialRelay(const std::string& path, size_t readLimit) const;
  void controlLoop(std::stop_token stop);
  Status runControlChannel(std::stop_token stop);
  void keepalive(std::stop_token stop, std::shared_ptr<net::WebSocketConn> conn);
  struct Unproven;
  // A place among the data connections whose viewer has not proved the
  // password; the oldest is shut down when kMaxUnprovenDataConns are held.
  std::shared_ptr<Unproven> admitDataConn();
  void forget(const std::shared_ptr<Unproven>& entry);
  void dialDataConn(const std::string& stream, const std::string& token, const std::string& from,
                    std::shared_ptr<Unproven> entry);

  const Options options_;
  const Handlers handlers_;
  std::mutex mu_;  // start and stop
  std::atomic<bool> started_{false};
  bool stopped_ = false;       // under mu_
  std::string relay_;          // fixed once started
  crypto::Ed25519PrivateKey key_{};  // fixed once started
  std::atomic<std::shared_ptr<net::WebSocketConn>> liveCtrl_;
  std::atomic<std::shared_ptr<const ICEConfig>> ice_;  // written by the control loop only
  std::jthread loop_;
  TaskGroup dataConns_{"cloud data connection"};
  std::mutex unprovenMu_;
  std::list<std::shared_ptr<Unproven>> unproven_;  // under unprovenMu_, oldest first
};

}  // namespace vormel::host
