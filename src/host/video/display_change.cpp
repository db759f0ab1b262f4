#include "host/video/display_change.h"

#include <atomic>

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "host/session.h"

namespace vormel::host {

using namespace std::chrono_literals;

Coalescer::Coalescer(std::chrono::milliseconds delay, std::function<void()> fn)
    : delay_(delay), fn_(std::move(fn)), thread_([this](std::stop_token stop) { run(stop); }) {}

Coalescer::~Coalescer() {
  thread_.request_stop();
  thread_.join();
}

void Coalescer::poke() {
  {
    std::lock_guard lock(mu_);
    fireAt_ = Clock::now() + delay_;
  }
  cv_.notify_all();
}

void Coalescer::pokeAfter(std::chrono::milliseconds after) {
  {
    std::lock_guard lock(mu_);
    pokesAt_.push_back(Clock::now() + after);
  }
  cv_.notify_all();
}

void Coalescer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    // Delayed pokes that are due become pokes.
    for (auto it = pokesAt_.begin(); it != pokesAt_.end();) {
      if (*it <= now) {
        fireAt_ = std::max(fireAt_, *it + delay_);
        it = pokesAt_.erase(it);
      } else {
        ++it;
      }
    }
    if (fireAt_ != Clock::time_point{} && fireAt_ <= now) {
      fireAt_ = {};
      lock.unlock();
      fn_();
      lock.lock();
      continue;
    }
    Clock::time_point next = Clock::time_point::max();
    if (fireAt_ != Clock::time_point{}) next = fireAt_;
    for (auto t : pokesAt_) next = std::min(next, t);
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, stop, [&] { return fireAt_ != Clock::time_point{} || !pokesAt_.empty(); });
    } else {
      cv_.wait_until(lock, stop, next, [] { return false; });
    }
  }
}

namespace {

Coalescer& displayChanges() {
  // Lives for the process; its thread is joined at exit.
  static Coalescer c(500ms, followActiveDisplay);
  return c;
}

std::mutex refitMu;

struct DisplayPoll {
  std::jthread thread;
};

}  // namespace

void watchDisplays() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto st = capture::watchDisplays([] { displayChanges().poke(); }); !st) {
      VLOG("display change: {}; relying on the {} poll", st.error().message(), formatDuration(2s));
    }
    static DisplayPoll poll{std::jthread([](std::stop_token stop) {
      while (sleepFor(stop, 2s)) {
        auto s = currentSession();
        if (s && s->displayMoved(capture::displayBounds)) displayChanges().poke();
      }
    })};
  });
}

void followActiveDisplay() {
  std::lock_guard lock(refitMu);
  auto s = currentSession();
  if (!s) return;
  DisplayRefit refit;
  refit.enumerate = capture::enumDisplays;
  refit.start = [s] { return s->startCaptureLocked(); };
  refit.retry = [](std::chrono::milliseconds d) { displayChanges().pokeAfter(d); };
  s->followDisplayChange(refit);
}

bool Session::displayMoved(const std::function<void(uint32_t, int*, int*, int*, int*)>& bounds) {
  capture::Display d;
  bool capturing;
  {
    std::lock_guard lock(streamMu);
    d = display;
    capturing = mode != "window" && !captureClosed;
  }
  if (!capturing || d.ID == 0) return false;
  int x = 0, y = 0, w = 0, h = 0;
  bounds(d.ID, &x, &y, &w, &h);
  return x != d.X || y != d.Y || w != d.PW || h != d.PH;
}

void Session::followDisplayChange(const DisplayRefit& refit) {
  {
    std::lock_guard lock(streamMu);
    if (captureClosed || mode == "window") return;
  }
  auto displays = refit.enumerate();  // may take seconds: outside streamMu
  std::optional<std::string> errorToSend;
  {
    std::lock_guard lock(streamMu);
    if (captureClosed || mode == "window") return;
    if (!displays || displays->empty()) {
      if (!noDisplays) {
        VLOG("display change: displays unavailable (err={}); waiting for the next change",
             displays ? "<nil>" : displays.error().message());
      }
      noDisplays = true;
      return;
    }
    noDisplays = false;
    const capture::Display old = display;
    bool changed = true;
    monIdx = 0;
    for (size_t i = 0; i < displays->size(); ++i) {
      if ((*displays)[i].ID == old.ID) {
        monIdx = static_cast<int64_t>(i);
        changed = (*displays)[i] != old;
        break;
      }
    }
    if (!changed && pipe && pipe->failure().empty()) {
      refitFails = 0;
      return;
    }
    const capture::Display now = (*displays)[monIdx];
    if (!changed) {
      VLOG("display change: restarting the capture a failed start left stopped (display {})", now.ID);
    } else {
      VLOG("display change: display {} {}x{} at ({},{}) is now display {} {}x{} at ({},{}); restarting capture", old.ID,
           old.W, old.H, old.X, old.Y, now.ID, now.W, now.H, now.X, now.Y);
    }
    queues.discardPFrame();
    auto st = refit.start();
    if (st) {
      refitFails = 0;
      return;
    }
    display = now;
    ++refitFails;
    if (refitFails > 3) {
      VLOG("display change: capture restart failed after {} attempts: {}", refitFails, st.error().message());
      refitFails = 0;
      errorToSend = st.error().message();
    } else {
      auto delay = std::chrono::milliseconds(1000 << (refitFails - 1));
      VLOG("display change: capture restart failed (attempt {}): {}; retrying in {}", refitFails, st.error().message(),
           formatDuration(delay));
      refit.retry(delay);
    }
  }
  if (errorToSend) sendError(*errorToSend);
}

}  // namespace vormel::host
