#include "host/availability.h"

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "host/config.h"

namespace vormel::host {

void ServerAvailability::refresh() {
  if (closed_) return;
  auto ac = hooks_.onAC ? hooks_.onAC() : Result<bool>(false);
  if (!ac) {
    report(ac.error());
    releaseHold();
    return;
  }
  if (!*ac) {
    lastErr_.clear();
    releaseHold();
    return;
  }
  if (release_) return;
  auto hold = hooks_.acquire ? hooks_.acquire() : Result<std::function<void()>>(fail("no idle-sleep hold on this desktop"));
  if (!hold) {
    report(hold.error());
    return;
  }
  lastErr_.clear();
  release_ = std::move(*hold);
  VLOG("power: preventing idle system sleep on AC; display sleep remains allowed");
}

void ServerAvailability::close() {
  closed_ = true;
  releaseHold();
}

void ServerAvailability::report(const Error& e) {
  std::string text = e.message();
  if (text == lastErr_) return;
  VLOG("power: server availability hold unavailable: {}", text);
  lastErr_ = std::move(text);
}

void ServerAvailability::releaseHold() {
  if (!release_) return;
  auto release = std::move(release_);
  release_ = nullptr;
  release();
  VLOG("power: released server idle-sleep hold");
}

std::function<void()> startServerAvailability(PowerHooks hooks, const Settings& settings,
                                             std::chrono::milliseconds poll) {
  if (!settings.keepAwakeOnAC()) {
    VLOG("power: server idle-sleep hold disabled by configuration");
    return [] {};
  }
  auto keeper = std::make_shared<ServerAvailability>(std::move(hooks));
  keeper->refresh();
  // The thread owns the keeper from here on; the stop operation owns the
  // thread. Whoever calls it first stops and joins; later calls wait until
  // that join is done.
  struct Poller {
    std::mutex mu;
    std::jthread thread;
  };
  auto poller = std::make_shared<Poller>();
  // Should a poll throw, the thread ends with a log line and the keeper's
  // destructor releases the hold.
  poller->thread = std::jthread(guarded("server availability", [keeper, poll](std::stop_token stop) {
    while (sleepFor(stop, poll)) keeper->refresh();
    keeper->close();
  }));
  return [poller] {
    std::lock_guard lock(poller->mu);
    if (poller->thread.joinable()) {
      poller->thread.request_stop();
      poller->thread.join();
    }
  };
}

}  // namespace vormel::host
