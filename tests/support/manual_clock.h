// A clock that moves only when the test says so. Timers waiting on it wake
// when an advance reaches their deadline; waitForWaiters lets a test know
// that the timers it expects have taken in the latest advance and are
// waiting again, so every check follows an event, never a real sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace vormel::testing {

class ManualClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves the time forward and wakes every waiter.
  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    ++epoch_;
    for (auto& w : waiters_) w.cv->notify_all();
    changed_.notify_all();
  }

  // Blocks until at least n waits are in progress that began (or began
  // again) after the latest advance: those timers have seen the current
  // time and found their deadline still ahead.
  void waitForWaiters(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return freshWaiters() >= n; });
  }

  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                 std::stop_token stop, const std::function<bool()>& wake) override {
    // The caller's mutex and ours are released together inside the wait,
    // so an advance between the caller's check and its sleep cannot be
    // missed: advance notifies under our mutex. Order: caller's, then ours.
    std::unique_lock mine(mu_);
    struct Both {
      std::unique_lock<std::mutex>& caller;
      std::unique_lock<std::mutex>& clock;
      void lock() {
        caller.lock();
        clock.lock();
      }
      void unlock() {
        clock.unlock();
        caller.unlock();
      }
    } both{lock, mine};
    for (;;) {
      if (wake()) return true;
      if (stop.stop_requested() || now_ >= deadline) return false;
      const uint64_t id = ++lastId_;
      waiters_.push_back({id, &cv, epoch_});
      changed_.notify_all();
      // One wake-up per round: the predicate is false the first time it is
      // asked (before sleeping) and true after; every round registers anew
      // with the epoch it saw.
      bool slept = false;
      cv.wait(both, stop, [&] { return std::exchange(slept, true); });
      auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.id == id; });
      if (it != waiters_.end()) waiters_.erase(it);
      changed_.notify_all();
    }
  }

 private:
  struct Waiter {
    uint64_t id;
    std::condition_variable_any* cv;
    uint64_t epoch;
  };
  size_t freshWaiters() const {
    return static_cast<size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.epoch == epoch_; }));
  }

  std::mutex mu_;
  std::condition_variable changed_;  // waiters_ or epoch_ changed
  // Far from zero, so that a default time_point means "none" to timers.
  time_point now_ = time_point{} + std::chrono::hours(24);
  uint64_t epoch_ = 0;
  uint64_t lastId_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace vormel::testing
