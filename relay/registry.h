// Which hosts are registered with this relay, and how to reach each.
//
// The registry sits behind an interface so that it can move out of the
// process: the in-memory one serves a single relay; the shared one in Redis
// (relay/redis_registry.h: host ID -> the node holding its control channel,
// with a time to live) lets many relay nodes pair viewers with hosts
// registered on any of them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vormel::relay {

// The way to a registered host: its control channel.
class HostLink {
 public:
  virtual ~HostLink() = default;
  // Asks the host to open a data connection carrying `token`; stream is
  // "ws" or "transfer", from the viewer's address (for the host's log).
  // Safe from any thread.
  virtual Status dial(std::string_view stream, std::string_view token, std::string_view from) = 0;
  // Ends the control channel (a newer registration of the same host ID has
  // replaced it). Safe from any thread, more than once.
  virtual void close() = 0;
  // Whether the channel's node is known to be gone (its process has ended):
  // a viewer waiting on it waits for nothing. Local channels never are.
  virtual bool gone() const { return false; }
  virtual bool remote() const { return false; }
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Registers link under id and returns the link it replaced (null if none);
  // the caller closes the replaced link.
  virtual std::shared_ptr<HostLink> put(const std::string& id, std::shared_ptr<HostLink> link) = 0;
  virtual std::shared_ptr<HostLink> find(std::string_view id) const = 0;
  // Forgets id, but only while link still serves it: a host replaced by a
  // newer registration leaves the newer one in place when it ends.
  virtual void remove(const std::string& id, const HostLink* link) = 0;
  // Hosts whose control channels are on this node.
  virtual size_t size() const = 0;
  // The links of this node's hosts (draining closes them).
  virtual std::vector<std::pair<std::string, std::shared_ptr<HostLink>>> local() const = 0;
  // The host behind link has shown it is alive: renew its registration.
  // False when another node now holds the host ID, so this channel is stale.
  virtual bool refresh(const std::string& /*id*/, const HostLink* /*link*/) { return true; }

  // Cluster membership. A single node has an empty ID and no others.
  virtual const std::string& nodeId() const {
    static const std::string kNone;
    return kNone;
  }
  // Where another node takes node-to-node streams ("host:port").
  virtual Result<std::string> nodeAddress(std::string_view node) const {
    return fail("no node " + std::string(node) + ": this relay runs alone");
  }
  // A dial token this node waits on, told to the other nodes with a value
  // only the cluster can make, for as long as ttl; and whether another
  // node told it so (the value it told, or an error).
  virtual Status announceToken(const std::string& /*token*/, const std::string& /*value*/,
                               std::chrono::seconds /*ttl*/) {
    return {};
  }
  virtual Result<std::string> announcedToken(const std::string& token) const {
    return fail("no token " + token + ": this relay runs alone");
  }
  // Prometheus text lines of the registry's own figures.
  virtual void appendMetrics(std::string& /*out*/) const {}
};

// One relay process's registry. Thread-safe.
class MemoryRegistry final : public Registry {
 public:
  std::shared_ptr<HostLink> put(const std::string& id, std::shared_ptr<HostLink> link) override;
  std::shared_ptr<HostLink> find(std::string_view id) const override;
  void remove(const std::string& id, const HostLink* link) override;
  size_t size() const override;
  std::vector<std::pair<std::string, std::shared_ptr<HostLink>>> local() const override;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HostLink>> hosts_;  // under mu_
};

}  // namespace vormel::relay
