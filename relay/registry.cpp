/*
 * Keeps one process's host links in a map guarded by a single mutex, handing out shared pointers
 * so that a link stays usable after the map drops it.
 */
#include "relay/registry.h"

namespace vormel::relay {

std::shared_ptr<HostLink> MemoryRegistry::put(const std::string& id, std::shared_ptr<HostLink> link) {
  std::lock_guard lock(mu_);
  auto& slot = hosts_[id];
  // For a new id, operator[] has just made a null slot, so old is null and the caller has nothing
  // to close.
  std::shared_ptr<HostLink> old = std::move(slot);
  slot = std::move(link);
  return old;
}

std::shared_ptr<HostLink> MemoryRegistry::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(std::string(id));
  return it == hosts_.end() ? nullptr : it->second;
}

void MemoryRegistry::remove(const std::string& id, const HostLink* link) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(id);
  if (it != hosts_.end() && it->second.get() == link) hosts_.erase(it);
}

size_t MemoryRegistry::size() const {
  std::lock_guard lock(mu_);
  return hosts_.size();
}

std::vector<std::pair<std::string, std::shared_ptr<HostLink>>> MemoryRegistry::local() const {
  std::lock_guard lock(mu_);
  return {hosts_.begin(), hosts_.end()};
}

}  // namespace vormel::relay
