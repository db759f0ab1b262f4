// Throttling of password guesses per source address.
//
// Every handshake that hands a peer something to test a guess against
// (message 2) and does not end in a proof counts as a failed
// authentication of its source: the peer's address, or for relay viewers
// the address the relay reports. After n failures in a row the next attempt
// from that source is answered no earlier than base * 2^(n-1) (at most
// maxDelay) after the previous one; concurrent attempts queue one delay
// apart. An attempt whose turn would come later than maxWait is turned away
// at once. A proof resets its source. Other sources are never delayed.
//
// The table holds at most maxEntries sources; when it is full the entry
// seen longest ago makes room, and entries untouched for forgetAfter are
// dropped. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace vormel::host {

class AuthThrottle {
 public:
  struct Limits {
    std::chrono::milliseconds base{500};
    std::chrono::milliseconds maxDelay{30000};
    std::chrono::milliseconds maxWait{60000};
    std::chrono::milliseconds forgetAfter{std::chrono::minutes(15)};
    size_t maxEntries = 4096;
  };

  AuthThrottle(std::shared_ptr<Clock> clock, Limits limits);

  // The time at which an attempt from source may be answered (now for a
  // source without failures), reserving that turn; nullopt turns it away.
  std::optional<Clock::time_point> reserve(const std::string& source);
  // Records a failed authentication; logs the count and the next delay.
  void failed(const std::string& source);
  // The source proved the password: its record is dropped.
  void succeeded(const std::string& source);

  // Delay after n failures in a row (0 for none).
  Clock::duration delayAfter(unsigned failures) const;
  size_t size() const;
  void setLimits(const Limits& limits);

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point nextTurn{};  // earliest answer of the next attempt
    Clock::time_point lastSeen{};
  };
  Entry& entryLocked(const std::string& source, Clock::time_point now);
  Clock::duration delayAfterLocked(unsigned failures) const;

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  Limits limits_;  // under mu_
  std::unordered_map<std::string, Entry> table_;  // under mu_
};

}  // namespace vormel::host
