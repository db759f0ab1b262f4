// The status item on a Linux desktop: a StatusNotifierItem with its menu
// exported over com.canonical.dbusmenu on the session bus, written directly
// over sd-bus. The tray host (the panel) finds it through the
// org.kde.StatusNotifierWatcher it registers with.
//
// Threads: run() owns the bus and the event loop on the calling thread;
// setStatusText, setStatusServing and stop may be called from any thread and
// hand their work to the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/status_menu.h"

namespace vormel::platform {

class Tray {
 public:
  // Connects to the session bus, exports the item and its menu, and
  // registers with the watcher. Fails (with the reason) when there is no
  // session bus or no watcher: the desktop shows no tray.
  // onAction gets the tag of each clicked item, on the loop's thread.
  static Result<std::unique_ptr<Tray>> start(const std::string& statusText, std::function<void(int tag)> onAction);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the loop until stop(), or, with handleSignals, until SIGINT or
  // SIGTERM (which the caller has blocked in every thread). Returns the
  // signal that ended it, or 0.
  int run(bool handleSignals);
  void stop();

  void setStatusText(std::string text);
  void setStatusServing(bool serving);

  // The unique bus name under which the item is exported.
  std::string busName() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vormel::platform
