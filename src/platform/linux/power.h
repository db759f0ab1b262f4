// Power on Linux: the AC state from the kernel's power-supply class, and the
// idle-sleep hold as a logind inhibitor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace vormel::platform {

// Whether the machine draws mains power, read from `root` (normally
// /sys/class/power_supply): true when a "Mains" or "USB" supply is online, or
// when there is no battery at all (a desktop or a virtual machine has no
// supply to report). False when batteries exist and no mains supply is
// online.
Result<bool> onACPower(const std::string& root = "/sys/class/power_supply");

// Takes a logind "idle" block inhibitor on the system bus (the bus named by
// DBUS_SYSTEM_BUS_ADDRESS when set): the machine does not suspend when idle,
// and a suspend the user asks for still works. The hold lasts while its
// descriptor is open; the release closes it once, however often it is
// called.
Result<std::function<void()>> preventIdleSystemSleep();

// Watches logind's PrepareForSleep signal on the system bus and calls onWake
// (on the watcher's own thread) each time the system has resumed. The
// watcher stops and joins its thread when destroyed.
class WakeWatcher {
 public:
  static Result<std::unique_ptr<WakeWatcher>> start(std::function<void()> onWake);
  ~WakeWatcher();

 private:
  WakeWatcher() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vormel::platform
