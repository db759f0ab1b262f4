// Time for the timers of long-lived services: the steady clock in the
// program, a clock a test advances by hand. A timer reads now() and waits
// through waitUntil() or sleepUntil(), never on std::chrono directly, so a
// test can run a 300-second timer without waiting 300 seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vormel {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;

  // With `lock` (a lock on cv's mutex) held on entry and on return: waits
  // until wake() is true, `deadline` has come on this clock or `stop` is
  // requested, and returns wake(). wake() is called with the lock held;
  // whoever makes it true does so under the mutex and notifies cv.
  // time_point::max() waits without a deadline.
  virtual bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                         std::stop_token stop, const std::function<bool()>& wake) = 0;

  // Sleeps until `deadline` on this clock; false when stop was requested
  // first (or before the call).
  bool sleepUntil(std::stop_token stop, time_point deadline);

  // now() + d, saturating instead of overflowing.
  time_point after(duration d);
};

// The process's steady clock.
std::shared_ptr<Clock> steadyClock();

}  // namespace vormel
