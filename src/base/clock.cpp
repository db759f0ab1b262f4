#include "base/clock.h"

namespace vormel {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                 std::stop_token stop, const std::function<bool()>& wake) override {
    if (deadline == time_point::max()) return cv.wait(lock, stop, wake);
    return cv.wait_until(lock, stop, deadline, wake);
  }
};

}  // namespace

bool Clock::sleepUntil(std::stop_token stop, time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv but the stop request.
  waitUntil(cv, lock, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

Clock::time_point Clock::after(duration d) {
  const time_point t = now();
  if (d >= time_point::max() - t) return time_point::max();
  return t + d;
}

std::shared_ptr<Clock> steadyClock() {
  // Never destroyed: threads joined during static destruction may still
  // sleep on it.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace vormel
