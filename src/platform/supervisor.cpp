/*
 * Runs a single-threaded loop that turns inbox events into a launch, SIGTERM or SIGKILL for one
 * worker process. Other threads append events under the inbox's mutex; the loop takes one with
 * next, acts on it and then calls handled, which is what lets waitHandled return. A launched
 * worker stays recorded until its exit event arrives, and no replacement starts before that. While
 * a stop is pending, the kill deadline bounds the wait for the next event, so the grace period
 * needs no timer.
 */
#include "platform/supervisor.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "base/log.h"

namespace vormel::platform {

void SupervisorInbox::post(Event e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
  ++posted_;
  cv_.notify_all();
}

void SupervisorInbox::waitHandled() {
  std::unique_lock lock(mu_);
  // The target is fixed at the call, so later posts cannot prolong the wait: with 5 posted and 3
  // handled it returns once 2 more are done.
  const uint64_t target = posted_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

std::optional<SupervisorInbox::Event> SupervisorInbox::next(Clock& clock, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!clock.waitUntil(cv_, lock, deadline, std::stop_token{}, [&] { return !events_.empty(); })) {
    return std::nullopt;
  }
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void SupervisorInbox::handled() {
  std::lock_guard lock(mu_);
  ++done_;
  cv_.notify_all();
}

namespace {

// The loop's state; touched by the loop's thread only.
class Supervisor {
 public:
  Supervisor(SupervisorInbox& inbox, const SupervisorDeps& deps) : inbox_(inbox), deps_(deps) {}

  void run() {
    for (;;) {
      auto deadline = killArmed_ ? killDeadline_ : Clock::time_point::max();
      auto event = inbox_.next(*deps_.clock, deadline);
      if (!event) {
        graceExpired();
        continue;
      }
      bool end = handle(*event);
      // Counted even for the event that ends the loop, so a thread waiting on that stop or exit
      // wakes up.
      inbox_.handled();
      if (end) return;
    }
  }

 private:
  // True when the loop ends.
  bool handle(const SupervisorInbox::Event& e) {
    switch (e.kind) {
      case SupervisorInbox::Event::kTick:
        if (!shuttingDown_) tick();
        return false;
      case SupervisorInbox::Event::kWorkerExited:
        return workerExited(e);
      case SupervisorInbox::Event::kStop:
        return stopRequested();
    }
    return false;
  }

  void tick() {
    const int64_t uid = deps_.uidFor();
    if (uid != currentUID_) VLOG("console uid: {} \u2192 {}", currentUID_, uid);
    if (!worker_) {
      if (uid > 0) {
        auto w = deps_.launch(deps_.exe, deps_.addr, uid);
        if (!w) {
          VLOG("spawn worker: {}", w.error().message());
        } else {
          VLOG("worker pid={} uid={}", w->pid, uid);
          worker_ = *w;
          workerUID_ = uid;
        }
      }
    } else if (workerUID_ != uid && !stopping_) {
      // The console changed hands, or nobody is there any more.
      beginStop();
    }
    currentUID_ = uid;
  }

  bool workerExited(const SupervisorInbox::Event& e) {
    // Only the current worker's exit is awaited; there is never more than one.
    if (!worker_ || worker_->pid != e.pid) return false;
    VLOG("worker pid={} exited: {}", e.pid, e.result);
    killArmed_ = false;
    if (shuttingDown_) return true;
    worker_.reset();
    stopping_ = false;
    return false;
  }

  bool stopRequested() {
    if (stopSeen_) return false;  // only the first stop counts
    stopSeen_ = true;
    if (!worker_) return true;
    // A worker already stopping because the console user changed keeps its first deadline instead
    // of getting a fresh grace period.
    if (!stopping_) beginStop();
    shuttingDown_ = true;
    return false;
  }

  void beginStop() {
    signal(SIGTERM);
    killDeadline_ = deps_.clock->now() + deps_.stopGrace;
    killArmed_ = true;
    stopping_ = true;
  }

  void graceExpired() {
    // Disarmed first: a deadline left in the past would make next give up at once, over and over,
    // until the exit event came.
    killArmed_ = false;
    if (worker_) signal(SIGKILL);
  }

  void signal(int sig) {
    if (auto st = deps_.kill(*worker_, sig); !st && st.error().code() != ESRCH) {
      VLOG("signal worker pid={}: {}", worker_->pid, st.error().message());
    }
  }

  SupervisorInbox& inbox_;
  const SupervisorDeps& deps_;
  std::optional<WorkerProcess> worker_;
  int64_t workerUID_ = -1;
  int64_t currentUID_ = -1;
  bool stopping_ = false;
  bool shuttingDown_ = false;
  bool stopSeen_ = false;
  bool killArmed_ = false;
  Clock::time_point killDeadline_{};
};

}  // namespace

void runDaemonSupervisor(SupervisorInbox& inbox, const SupervisorDeps& deps) {
  Supervisor(inbox, deps).run();
}

}  // namespace vormel::platform
