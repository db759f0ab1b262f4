#include "host/auth_throttle.h"

#include <algorithm>

#include "base/log.h"

namespace vormel::host {

AuthThrottle::AuthThrottle(std::shared_ptr<Clock> clock, Limits limits)
    : clock_(std::move(clock)), limits_(limits) {}

Clock::duration AuthThrottle::delayAfter(unsigned failures) const {
  std::lock_guard lock(mu_);
  return delayAfterLocked(failures);
}

void AuthThrottle::setLimits(const Limits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

Clock::duration AuthThrottle::delayAfterLocked(unsigned failures) const {
  if (failures == 0) return Clock::duration::zero();
  // Doubling stops well before the shift could overflow.
  auto d = limits_.base * (int64_t{1} << std::min(failures - 1, 30u));
  return std::min<Clock::duration>(d, limits_.maxDelay);
}

AuthThrottle::Entry& AuthThrottle::entryLocked(const std::string& source, Clock::time_point now) {
  if (auto it = table_.find(source); it != table_.end()) return it->second;
  if (table_.size() >= limits_.maxEntries) {
    std::erase_if(table_, [&](const auto& kv) { return now - kv.second.lastSeen > limits_.forgetAfter; });
  }
  if (table_.size() >= limits_.maxEntries) {
    auto oldest = std::min_element(table_.begin(), table_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
    table_.erase(oldest);
  }
  return table_[source];
}

std::optional<Clock::time_point> AuthThrottle::reserve(const std::string& source) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = table_.find(source);
  if (it == table_.end()) return now;
  Entry& e = it->second;
  if (now - e.lastSeen > limits_.forgetAfter) {
    table_.erase(it);
    return now;
  }
  auto turn = std::max(now, e.nextTurn);
  if (turn - now > limits_.maxWait) return std::nullopt;
  // The following attempt waits one more delay after this one.
  e.nextTurn = turn + delayAfterLocked(e.failures);
  e.lastSeen = now;
  return turn;
}

void AuthThrottle::failed(const std::string& source) {
  const auto now = clock_->now();
  unsigned failures;
  Clock::duration delay;
  {
    std::lock_guard lock(mu_);
    Entry& e = entryLocked(source, now);
    e.failures = std::min(e.failures + 1, 1000u);
    e.lastSeen = now;
    e.nextTurn = std::max(e.nextTurn, now + delayAfterLocked(e.failures));
    failures = e.failures;
    delay = delayAfterLocked(failures);
  }
  VLOG("auth: failed authentication from {} ({} in a row); its next attempt waits {} ms", source, failures,
       std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
}

void AuthThrottle::succeeded(const std::string& source) {
  std::lock_guard lock(mu_);
  table_.erase(source);
}

size_t AuthThrottle::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace vormel::host
