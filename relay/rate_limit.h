// Per-source rate limits: a token bucket for each client address, refilled
// at `perMinute` a minute up to a burst of the same size.
//
// The table is bounded: when it holds kMaxSources addresses, buckets that
// have refilled completely (their address has been quiet) are dropped, and
// if none has, the new address is refused rather than letting a flood of
// addresses grow the table without end. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vormel::relay {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxSources = 100000;

  explicit RateLimiter(uint32_t perMinute, size_t maxSources = kMaxSources)
      : perMinute_(perMinute), maxSources_(maxSources) {}

  // Takes one token for source at time now; false when its bucket is empty.
  bool allow(const std::string& source, Clock::time_point now = Clock::now());

  size_t sources() const {
    std::lock_guard lock(mu_);
    return buckets_.size();
  }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double refilled(const Bucket& b, Clock::time_point now) const;

  const uint32_t perMinute_;
  const size_t maxSources_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // under mu_
};

}  // namespace vormel::relay
