/*
 * Pairs a list ordered by recent use with a map of iterators into it; both change under one lock,
 * so they hold the same indices.
 */
#include "bulk/handles.h"

namespace vormel::bulk {

Result<FileRef> HandleCache::get(uint32_t idx) {
  std::lock_guard lock(mu_);
  if (auto it = items_.find(idx); it != items_.end()) {
    // splice relinks the node without invalidating the iterator kept in items_.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->f;
  }
  auto f = open_(idx);
  if (!f) return fail(f.error());
  // Eviction follows a successful open, so a failed one costs no cached handle.
  while (!order_.empty() && order_.size() >= budget_) {
    items_.erase(order_.back().idx);
    order_.pop_back();
  }
  order_.push_front({idx, *f});
  items_[idx] = order_.begin();
  return *f;
}

void HandleCache::close(uint32_t idx) {
  std::lock_guard lock(mu_);
  auto it = items_.find(idx);
  if (it == items_.end()) return;
  order_.erase(it->second);
  items_.erase(it);
}

void HandleCache::closeAll() {
  std::lock_guard lock(mu_);
  items_.clear();
  order_.clear();
}

size_t HandleCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace vormel::bulk
