/*
 * Implements guarded thread bodies, stoppable sleeps and the task group. A group learns from each
 * task's done flag which threads have finished and reaps them when the next task starts; mu_
 * guards the task list and the stopped flag.
 */
#include "base/task.h"

#include <cxxabi.h>

#include <exception>

#include "base/clock.h"
#include "base/log.h"

namespace vormel {

namespace detail {

void runGuarded(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must finish unwinding
  } catch (const std::exception& e) {
    VLOG("thread {}: uncaught exception: {}", name, e.what());
  } catch (...) {
    VLOG("thread {}: uncaught exception: {}", name, "unknown exception");
  }
}

}  // namespace detail

bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  return steadyClock()->sleepUntil(std::move(stop), deadline);
}

bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  const auto clock = steadyClock();
  return clock->sleepUntil(std::move(stop), clock->after(d));
}

void TaskGroup::start(std::function<void(std::stop_token)> fn) {
  // Declared before the lock, so it is destroyed after mu_ is released and the joins happen
  // outside the mutex.
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // done is set whether fn returns or throws: guarded() stands between.
  tasks_.push_back({std::jthread([body = guarded(name_, std::move(fn)), done](std::stop_token st) mutable {
                      body(st);
                      done->store(true);
                    }),
                    done});
  // finished threads have returned; they join as `finished` goes away.
}

void TaskGroup::stopAndJoin() {
  std::vector<Task> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taking the tasks out under the lock lets the joins run without it; a task that calls start()
    // meanwhile returns at the stopped_ check instead of deadlocking.
    all.swap(tasks_);
  }
  // Every stop is requested before the first join, so the tasks wind down side by side; clear()
  // then joins through the jthread destructors.
  for (auto& t : all) t.thread.request_stop();
  all.clear();
}

}  // namespace vormel
