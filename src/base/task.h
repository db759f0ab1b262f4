// Threads and their stops: a guarded thread entry, an interruptible sleep,
// and a group of tasks stopped and joined by their owner.
//
// Every thread body in the program runs inside guarded(): an exception that
// escapes it is logged as "thread NAME: uncaught exception: WHAT" and ends
// that thread only; the process and its other threads carry on.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vormel {

namespace detail {

// Runs body and logs what escapes it; forced unwinding (thread
// cancellation) still passes through.
void runGuarded(std::string_view name, const std::function<void()>& body);

}  // namespace detail

// A thread body that cannot take the process down. Invocable with the same
// arguments as fn (std::jthread passes its stop token when fn takes one).
template <class Fn>
class Guarded {
 public:
  Guarded(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}

  template <class... Args>
    requires std::invocable<Fn&, Args...>
  void operator()(Args&&... args) {
    detail::runGuarded(name_, [&] { std::invoke(fn_, std::forward<Args>(args)...); });
  }

 private:
  std::string name_;
  Fn fn_;
};

// std::jthread t(guarded("pty reader", [](std::stop_token st) { ... }));
template <class Fn>
Guarded<std::decay_t<Fn>> guarded(std::string name, Fn&& fn) {
  return Guarded<std::decay_t<Fn>>(std::move(name), std::forward<Fn>(fn));
}

// Sleeps until `deadline` or until stop is requested, whichever comes first.
// Returns false when stopped (a stop requested before the call included).
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);

// The threads of short tasks an owner starts (a session's requests and
// monitors). Each runs guarded, with the group's stop token; stopAndJoin
// requests every stop and joins them all, after which start does nothing.
// Finished threads are joined by the next start.
class TaskGroup {
 public:
  explicit TaskGroup(std::string name = "task") : name_(std::move(name)) {}
  ~TaskGroup() { stopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void start(std::function<void(std::stop_token)> fn);
  void stopAndJoin();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const std::string name_;  // for the log line of a task that throws
  std::mutex mu_;
  std::vector<Task> tasks_;  // under mu_
  bool stopped_ = false;     // under mu_
};

}  // namespace vormel
