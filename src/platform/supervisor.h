// The root supervisor: keeps exactly one worker running in the session of
// the user at the console, as that user. The loop is portable; who is at the
// console, how a worker starts and how it is signalled come in as functions,
// and its clock ticks, stop requests and worker exits arrive through one
// inbox, so the loop is a single thread that owns all of its state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace vormel::platform {

inline constexpr auto kConsolePoll = std::chrono::seconds(2);
inline constexpr auto kWorkerStopGrace = std::chrono::seconds(2);

// What the loop waits for. The ticker, the stop-signal watcher and each
// worker's waiter post here; only the loop takes events out. Thread-safe.
class SupervisorInbox {
 public:
  struct Event {
    enum Kind { kTick, kStop, kWorkerExited } kind;
    int pid = 0;          // kWorkerExited: the process that ended
    std::string result;   // kWorkerExited: "exit status 1", "signal: killed"
  };

  void tick() { post({Event::kTick}); }
  void stop() { post({Event::kStop}); }
  void workerExited(int pid, std::string result) { post({Event::kWorkerExited, pid, std::move(result)}); }

  // Blocks until the loop has handled every event posted before the call.
  void waitHandled();

  // The loop's side: the next event, or none once `deadline` has come on
  // `clock` (time_point::max() waits without a deadline).
  std::optional<Event> next(Clock& clock, Clock::time_point deadline);
  void handled();

 private:
  void post(Event e);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> events_;  // under mu_
  uint64_t posted_ = 0;       // under mu_
  uint64_t done_ = 0;         // under mu_: events taken and handled
};

// A started worker. Its exit is posted to the inbox the launcher was given,
// once, with the same pid.
struct WorkerProcess {
  int pid = 0;
};

struct SupervisorDeps {
  std::string exe;   // absolute path of this executable
  std::string addr;  // listen address handed to every worker
  // The console user's id, or -1 when nobody (or only the login screen) is there.
  std::function<int64_t()> uidFor;
  // Starts a worker for uid; its exit must be posted to the inbox.
  std::function<Result<WorkerProcess>(const std::string& exe, const std::string& addr, int64_t uid)> launch;
  // Sends sig to the worker. An error whose code is ESRCH means the worker
  // has already ended and is not logged.
  std::function<Status(const WorkerProcess& worker, int sig)> kill;
  std::chrono::steady_clock::duration stopGrace = kWorkerStopGrace;
  std::shared_ptr<Clock> clock = steadyClock();
};

// Runs until a stop event has been handled and the worker (if any) has
// exited. Ticks arriving while shutting down are ignored; only the first
// stop counts.
void runDaemonSupervisor(SupervisorInbox& inbox, const SupervisorDeps& deps);

}  // namespace vormel::platform
