// The registry of a relay cluster, shared through Redis.
//
// Keys (each with a time to live, so that a node that dies leaves nothing
// behind for longer than that; every value is followed by " " and an HMAC
// of key and value under the cluster's secret):
//   "vormel:host:<host ID>" -> the ID of the node holding the host's control
//       channel; set at registration, renewed by each of the host's pings.
//   "vormel:node:<node ID>" -> the node's internal address ("host:port") for
//       node-to-node streams; renewed by the node every third of the TTL.
// Each node subscribes to the channel "vormel:to:<node ID>" (messages are
// "<HMAC of channel and payload> <payload>", the payload a JSON object with
// its time of sending "ts"; stale, replayed or unverified ones are dropped),
// on which other
// nodes ask it to send a "dial" to one of its hosts, or tell it that a host
// of its has registered again elsewhere (last writer wins: the older channel
// is closed).
//
// find() answers for hosts anywhere: a host on this node gives its control
// channel; a host on another node gives a link whose dial() publishes the
// request to that node. A node that has gone has no subscriber, so such a
// dial fails at once instead of leaving the viewer waiting.
//
// Threads: callers use one command connection under a mutex; the subscriber
// (which also runs the dials other nodes ask for) and the announcer of the
// node's address are threads of their own, stopped and joined by stop() or
// the destructor.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "relay/registry.h"
#include "relay/settings.h"

namespace vormel::relay {

struct RedisOptions {
  std::string address;  // "host:port"
  std::string password;
  std::string nodeId;
  std::string internalAddress;
  std::chrono::seconds hostTtl{60};
  // The cluster's shared secret: every value a node writes to Redis and
  // every message it publishes carries an HMAC under it, and what does not
  // verify is ignored, so that whoever can write to Redis cannot steer the
  // nodes.
  std::string secret;
};

class RedisRegistry final : public Registry {
 public:
  // Connects (a command connection and the subscription), announces this
  // node's internal address, and starts the subscriber and the announcer.
  static Result<std::shared_ptr<RedisRegistry>> open(RedisOptions options);
  ~RedisRegistry() override;
  RedisRegistry(const RedisRegistry&) = delete;
  RedisRegistry& operator=(const RedisRegistry&) = delete;

  std::shared_ptr<HostLink> put(const std::string& id, std::shared_ptr<HostLink> link) override;
  std::shared_ptr<HostLink> find(std::string_view id) const override;
  void remove(const std::string& id, const HostLink* link) override;
  size_t size() const override;
  std::vector<std::pair<std::string, std::shared_ptr<HostLink>>> local() const override;
  bool refresh(const std::string& id, const HostLink* link) override;
  const std::string& nodeId() const override;
  Result<std::string> nodeAddress(std::string_view node) const override;
  Status announceToken(const std::string& token, const std::string& value, std::chrono::seconds ttl) override;
  Result<std::string> announcedToken(const std::string& token) const override;
  void appendMetrics(std::string& out) const override;

  // Ends the subscription and the announcements, and forgets the node's
  // address so that no node sends it more streams. Afterwards the registry
  // no longer writes to Redis: hosts still registered here lapse with their
  // TTL. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit RedisRegistry(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the links find() hands out
};

}  // namespace vormel::relay
