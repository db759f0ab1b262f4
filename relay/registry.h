// Which hosts are registered with this relay, and how to reach each.
//
// The registry sits behind an interface so that it can move out of the
// process: the in-memory one serves a single relay; a shared one (host ID ->
// the node holding its control channel, with a time to live) would let many
// relay nodes pair viewers with hosts registered on any of them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  virtual size_t size() const = 0;
};

// One relay process's registry. Thread-safe.
class MemoryRegistry final : public Registry {
 public:
  std::shared_ptr<HostLink> put(const std::string& id, std::shared_ptr<HostLink> link) override;
  std::shared_ptr<HostLink> find(std::string_view id) const override;
  void remove(const std::string& id, const HostLink* link) override;
  size_t size() const override;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HostLink>> hosts_;  // under mu_
};

}  // namespace vormel::relay
