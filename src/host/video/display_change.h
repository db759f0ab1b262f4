// Following display reconfiguration: the platform callback and a 2-second
// poll of the captured display's bounds poke a Coalescer, which refits the
// live session's display capture 500 ms after the last poke.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "base/clock.h"
#include "base/error.h"

namespace vormel::host {

inline constexpr std::chrono::milliseconds kDisplayCoalesce{500};
inline constexpr std::chrono::seconds kDisplayPoll{2};

// Runs fn once, `delay` after the last of a burst of pokes, on its own
// thread; time comes from `clock`. fn never overlaps itself; a poke while fn
// runs schedules another run.
class Coalescer {
 public:
  Coalescer(std::chrono::milliseconds delay, std::function<void()> fn,
            std::shared_ptr<Clock> clock = steadyClock());
  ~Coalescer();  // stops and joins
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  void poke();
  // A poke that happens `after` from now (the retry of a failed refit).
  void pokeAfter(std::chrono::milliseconds after);
  // Stopping is two steps so that an owner can signal all its threads
  // before it waits for any. Pokes after the stop are ignored.
  void requestStop();
  void join();

 private:
  void run(std::stop_token stop);
  const std::chrono::milliseconds delay_;
  const std::function<void()> fn_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards the deadlines and pokes_
  std::condition_variable_any cv_;
  Clock::time_point fireAt_{};               // pending run of fn, or none
  std::vector<Clock::time_point> pokesAt_;  // delayed pokes
  uint64_t pokes_ = 0;                      // counts changes to the two above
  std::jthread thread_;
};

// The operations a refit uses.
struct DisplayRefit {
  std::function<Result<std::vector<capture::Display>>()> enumerate;
  // Restarts the capture; called with the stream's lock held. Null: the
  // stream's own start (tests count starts with their own).
  std::function<Status()> start;
  std::function<void(std::chrono::milliseconds)> retry;
};

// The display watcher of the process: the platform's reconfiguration
// callback and a kDisplayPoll poll of the captured display's bounds poke a
// Coalescer, which refits the live session kDisplayCoalesce after the last
// poke. Owned by the host services; its threads stop with them.
class DisplayWatch {
 public:
  struct Hooks {
    // Registers the platform callback (Capture::watchDisplays).
    std::function<Status(std::function<void()>)> watch;
    // Whether the live session's captured display moved or changed size.
    std::function<bool()> moved;
    // Refits the live session; `retry` schedules a later poke.
    std::function<void(const std::function<void(std::chrono::milliseconds)>& retry)> refit;
  };
  // The hooks of the program: the desktop's capture, which outlives the
  // watcher, and the live session.
  static Hooks liveHooks(capture::Capture& capture);

  DisplayWatch(std::shared_ptr<Clock> clock, Hooks hooks);
  ~DisplayWatch();  // stops and joins
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

  // The first call registers the callback and starts the poll, which runs
  // until the stop whether registration worked or not; later calls, and
  // calls after the stop, do nothing.
  void start();
  void poke();
  void requestStop();
  void join();

 private:
  const std::shared_ptr<Clock> clock_;
  const Hooks hooks_;
  // Shared so that the platform callback, which may outlive the watcher,
  // holds it weakly.
  std::shared_ptr<Coalescer> changes_;
  std::mutex mu_;
  bool started_ = false;   // under mu_
  bool stopping_ = false;  // under mu_
  std::jthread poll_;      // under mu_
};

struct HostContext;
// Starts the host services' display watcher (see DisplayWatch::start);
// nothing when the host runs none.
void watchDisplays(const HostContext& host);
// Refits the live session, if any, to the capture's displays; a failed
// restart calls retry with the back-off delay.
void followActiveDisplay(capture::Capture& capture, const std::function<void(std::chrono::milliseconds)>& retry);

}  // namespace vormel::host
