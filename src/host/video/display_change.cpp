#include "host/video/display_change.h"

#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "host/context.h"
#include "host/services.h"
#include "host/session.h"

namespace vormel::host {

using namespace std::chrono_literals;

Coalescer::Coalescer(std::chrono::milliseconds delay, std::function<void()> fn, std::shared_ptr<Clock> clock)
    : delay_(delay),
      fn_(std::move(fn)),
      clock_(std::move(clock)),
      thread_(guarded("display change coalescer", [this](std::stop_token stop) { run(stop); })) {}

Coalescer::~Coalescer() {
  requestStop();
  join();
}

void Coalescer::requestStop() { thread_.request_stop(); }

void Coalescer::join() {
  if (thread_.joinable()) thread_.join();
}

// Each poke replaces the deadline: with a 500 ms delay, pokes at 0 and 300 ms give one run at 800
// ms.
void Coalescer::poke() {
  {
    std::lock_guard lock(mu_);
    fireAt_ = clock_->now() + delay_;
    ++pokes_;
  }
  cv_.notify_all();
}

void Coalescer::pokeAfter(std::chrono::milliseconds after) {
  {
    std::lock_guard lock(mu_);
    pokesAt_.push_back(clock_->now() + after);
    ++pokes_;
  }
  cv_.notify_all();
}

void Coalescer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = clock_->now();
    // Delayed pokes that are due become pokes.
    for (auto it = pokesAt_.begin(); it != pokesAt_.end();) {
      if (*it <= now) {
        // Counted from the due time, not from now, so a late wake-up adds no delay; max keeps a
        // later deadline set by poke().
        fireAt_ = std::max(fireAt_, *it + delay_);
        it = pokesAt_.erase(it);
      } else {
        ++it;
      }
    }
    if (fireAt_ != Clock::time_point{} && fireAt_ <= now) {
      // Cleared before unlocking, so a deadline that a poke sets while fn_ runs survives.
      fireAt_ = {};
      lock.unlock();
      fn_();
      lock.lock();
      continue;
    }
    Clock::time_point next = Clock::time_point::max();
    if (fireAt_ != Clock::time_point{}) next = fireAt_;
    for (auto t : pokesAt_) next = std::min(next, t);
    const uint64_t seen = pokes_;
    // With nothing pending, next is the maximum and the wait lasts until a poke or the stop;
    // comparing pokes_ lets a new, earlier deadline cut it short.
    clock_->waitUntil(cv_, lock, next, stop, [&] { return pokes_ != seen; });
  }
}

namespace {

std::mutex refitMu;

}  // namespace

DisplayWatch::Hooks DisplayWatch::liveHooks(capture::Capture& capture) {
  Hooks h;
  h.watch = [&capture](std::function<void()> callback) { return capture.watchDisplays(std::move(callback)); };
  h.moved = [&capture] {
    auto s = currentSession();
    return s && s->video().displayMoved([&capture](uint32_t id, int* x, int* y, int* w, int* hh) {
      capture.displayBounds(id, x, y, w, hh);
    });
  };
  h.refit = [&capture](const std::function<void(std::chrono::milliseconds)>& retry) {
    followActiveDisplay(capture, retry);
  };
  return h;
}

DisplayWatch::DisplayWatch(std::shared_ptr<Clock> clock, Hooks hooks)
    : clock_(std::move(clock)), hooks_(std::move(hooks)) {
  // The coalescer's thread is joined before this watcher goes, so its run
  // may use `this`.
  auto retry = [this](std::chrono::milliseconds d) { changes_->pokeAfter(d); };
  // retry reads changes_ when called, and fn_ runs only after a poke, so it is assigned by then;
  // capturing the pointer itself would make the coalescer own itself.
  changes_ = std::make_shared<Coalescer>(kDisplayCoalesce, [this, retry] { hooks_.refit(retry); }, clock_);
}

DisplayWatch::~DisplayWatch() {
  requestStop();
  join();
}

// mu_ is held throughout, so requestStop() either finds the poll thread or keeps it from starting.
void DisplayWatch::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  std::weak_ptr<Coalescer> weak = changes_;
  if (auto st = hooks_.watch([weak] {
        if (auto c = weak.lock()) c->poke();
      });
      !st) {
    VLOG("display change: {}; relying on the {} poll", st.error().message(), formatDuration(kDisplayPoll));
  }
  poll_ = std::jthread(guarded("display poll", [this](std::stop_token stop) {
    while (clock_->sleepUntil(stop, clock_->after(kDisplayPoll))) {
      if (hooks_.moved()) changes_->poke();
    }
  }));
}

void DisplayWatch::poke() { changes_->poke(); }

void DisplayWatch::requestStop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    poll_.request_stop();
  }
  changes_->requestStop();
}

// Needs requestStop() first, or the poll loop would not end. The thread is moved out so that the
// wait does not hold mu_.
void DisplayWatch::join() {
  std::jthread poll;
  {
    std::lock_guard lock(mu_);
    poll = std::move(poll_);
  }
  if (poll.joinable()) poll.join();
  changes_->join();
}

void watchDisplays(const HostContext& host) {
  if (host.services) host.services->displays().start();
}

void followActiveDisplay(capture::Capture& capture, const std::function<void(std::chrono::milliseconds)>& retry) {
  std::lock_guard lock(refitMu);
  auto s = currentSession();
  if (!s) return;
  DisplayRefit refit;
  refit.enumerate = [&capture] { return capture.enumDisplays(); };
  refit.retry = retry;
  s->video().followDisplayChange(refit);
}

bool VideoStream::displayMoved(const std::function<void(uint32_t, int*, int*, int*, int*)>& bounds) const {
  capture::Display d;
  bool capturing;
  {
    std::lock_guard lock(mu_);
    d = source_.display;
    capturing = !source_.window && !closed_;
  }
  if (!capturing || d.id == 0) return false;
  int x = 0, y = 0, w = 0, h = 0;
  bounds(d.id, &x, &y, &w, &h);
  return x != d.x || y != d.y || w != d.pw || h != d.ph;
}

void VideoStream::followDisplayChange(const DisplayRefit& refit) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || source_.window) return;
  }
  auto displays = refit.enumerate();  // may take seconds: outside mu_
  std::optional<std::string> errorToSend;
  std::optional<nlohmann::json> relisted;  // "monitors", when the viewer's list is out of date
  [&] {
    std::lock_guard lock(mu_);
    if (closed_ || source_.window) return;
    if (!displays || displays->empty()) {
      if (!noDisplays_) {
        VLOG("display change: displays unavailable (err={}); waiting for the next change",
             displays ? "<nil>" : displays.error().message());
      }
      noDisplays_ = true;
      return;
    }
    noDisplays_ = false;
    const capture::Display old = source_.display;
    bool changed = true;
    source_.monitor = 0;
    for (size_t i = 0; i < displays->size(); ++i) {
      if ((*displays)[i].id == old.id) {
        source_.monitor = static_cast<int64_t>(i);
        changed = (*displays)[i] != old;
        break;
      }
    }
    // Displays added or removed beside the captured one change nothing in
    // the capture but the viewer's list (and the captured one's index).
    if (listedDisplays_ && *listedDisplays_ != *displays) {
      listedDisplays_ = *displays;
      relisted = monitorsMessage(*displays, source_.monitor);
    }
    if (!changed && pipe_ && pipe_->failure().empty()) {
      refitFails_ = 0;
      return;
    }
    const capture::Display now = (*displays)[source_.monitor];
    if (!changed) {
      VLOG("display change: restarting the capture a failed start left stopped (display {})", now.id);
    } else {
      VLOG("display change: display {} {}x{} at ({},{}) is now display {} {}x{} at ({},{}); restarting capture", old.id,
           old.w, old.h, old.x, old.y, now.id, now.w, now.h, now.x, now.y);
    }
    queues_.discardPFrame();
    auto st = refit.start ? refit.start() : startLocked();
    if (st) {
      refitFails_ = 0;
      return;
    }
    source_.display = now;
    ++refitFails_;
    if (refitFails_ > 3) {
      VLOG("display change: capture restart failed after {} attempts: {}", refitFails_, st.error().message());
      refitFails_ = 0;
      errorToSend = st.error().message();
    } else {
      auto delay = std::chrono::milliseconds(1000 << (refitFails_ - 1));
      VLOG("display change: capture restart failed (attempt {}): {}; retrying in {}", refitFails_, st.error().message(),
           formatDuration(delay));
      refit.retry(delay);
    }
  }();
  if (relisted) port_.writeJSON(*relisted);
  if (errorToSend) port_.sendError(*errorToSend);
}

}  // namespace vormel::host
