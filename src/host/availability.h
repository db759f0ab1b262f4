// Server availability: while the listener runs and the machine draws AC
// power, idle system sleep is held off (the display may still sleep), so
// the host stays reachable; on battery nothing is held and the normal sleep
// policy applies. A poll every 5 s follows changes of the power source.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "host/config.h"

namespace vormel::host {

// The platform side of the keeper: whether the machine is on AC power, and
// taking the idle-sleep hold (its release acts once, from any thread).
struct PowerHooks {
  std::function<Result<bool>()> onAC;
  std::function<Result<std::function<void()>>()> acquire;
};

// The keeper's state. Used only by its poll thread, apart from the first
// refresh, which runs before that thread starts.
class ServerAvailability {
 public:
  explicit ServerAvailability(PowerHooks hooks) : hooks_(std::move(hooks)) {}
  ~ServerAvailability() { close(); }
  ServerAvailability(const ServerAvailability&) = delete;
  ServerAvailability& operator=(const ServerAvailability&) = delete;

  // One poll: takes the hold on AC, releases it on battery or when the power
  // source cannot be read.
  void refresh();
  // Marks the keeper closed and releases any hold; no hold is taken after.
  void close();
  bool holding() const { return static_cast<bool>(release_); }

 private:
  void report(const Error& e);
  void releaseHold();

  PowerHooks hooks_;
  std::function<void()> release_;
  bool closed_ = false;
  std::string lastErr_;
};

// Starts the keeper unless [power] keep_awake_on_ac is false. The returned
// stop operation ends the poll and releases the hold before it returns; it is
// safe to call from any thread and more than once.
std::function<void()> startServerAvailability(PowerHooks hooks, const Settings& settings,
                                              std::chrono::milliseconds poll = std::chrono::seconds(5));

}  // namespace vormel::host
