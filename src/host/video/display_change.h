// Following display reconfiguration: the platform callback and a 2-second
// poll of the captured display's bounds poke a Coalescer, which refits the
// live session's display capture 500 ms after the last poke.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "base/error.h"

namespace vormel::host {

// Runs fn once, `delay` after the last of a burst of pokes, on its own thread.
class Coalescer {
 public:
  using Clock = std::chrono::steady_clock;
  Coalescer(std::chrono::milliseconds delay, std::function<void()> fn);
  ~Coalescer();  // stops and joins
  void poke();
  // A poke that happens `after` from now (the retry of a failed refit).
  void pokeAfter(std::chrono::milliseconds after);

 private:
  void run(std::stop_token stop);
  const std::chrono::milliseconds delay_;
  const std::function<void()> fn_;
  std::mutex mu_;  // guards the two deadlines
  std::condition_variable_any cv_;
  Clock::time_point fireAt_{};               // pending run of fn, or none
  std::vector<Clock::time_point> pokesAt_;  // delayed pokes
  std::jthread thread_;
};

// The operations a refit uses.
struct DisplayRefit {
  std::function<Result<std::vector<capture::Display>>()> enumerate;
  std::function<Status()> start;  // caller holds streamMu
  std::function<void(std::chrono::milliseconds)> retry;
};

// Starts watching once per process; later calls do nothing.
void watchDisplays();
// Refits the live session, if any.
void followActiveDisplay();

}  // namespace vormel::host
