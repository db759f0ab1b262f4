/*
 * Decides whether a source may make one more request: allow finds or creates its bucket, tops it
 * up through refilled and takes one token.
 */
#include "relay/rate_limit.h"

#include <algorithm>

namespace vormel::relay {

double RateLimiter::refilled(const Bucket& b, Clock::time_point now) const {
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - b.last).count();
  // At 60 a minute, a bucket left with 10 tokens holds 40 after 30 seconds and 60, the cap, after
  // a minute.
  return std::min<double>(perMinute_, b.tokens + std::max(0.0, minutes) * perMinute_);
}

bool RateLimiter::allow(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxSources_) {
      std::erase_if(buckets_, [&](const auto& kv) { return refilled(kv.second, now) >= perMinute_; });
      if (buckets_.size() >= maxSources_) return false;
    }
    it = buckets_.emplace(source, Bucket{static_cast<double>(perMinute_), now}).first;
  }
  Bucket& b = it->second;
  b.tokens = refilled(b, now);
  b.last = std::max(b.last, now);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace vormel::relay
