// The host's process-wide services: the long-lived threads and timers that
// outlive sessions (display watcher and its coalescer, transfer expiry, the
// delayed input-source push, the shell registry with its grace timer).
//
// The composition root creates one Services, puts it in the host's context
// (host/context.h) before the listener starts and, after the listener and
// every session have ended, stops it: stop signals every thread first, then
// joins them in order. Nothing here is a static with a thread in it, so no
// thread is left to static destruction.
//
// Features reach the services through their session's context; with none
// there (unit tests that do not need them) they do without: no display
// watch, no transfer expiry thread, no delayed push, no shells.
#pragma once

#include <memory>

#include "base/clock.h"
#include "host/desktop.h"
#include "host/input/input_messages.h"
#include "host/shell/shell.h"
#include "host/transfer/transfer.h"
#include "host/video/display_change.h"

namespace vormel::host {

class Services {
 public:
  // Every timer runs on `clock`; the display watch follows the desktop's
  // capture and the shells are spawned with its spawnPty. The desktop
  // outlives the services.
  explicit Services(const Desktop& desktop, std::shared_ptr<Clock> clock = steadyClock());
  ~Services();  // stop()
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Signals every thread, then joins: display poll, coalescer, input-source
  // push, transfer expiry, shell grace timer. Idempotent; nothing starts
  // afterwards.
  void stop();

  DisplayWatch& displays() { return displays_; }
  TransferSweeper& transfers() { return transfers_; }
  IMEFollowUp& ime() { return ime_; }
  const std::shared_ptr<Registry>& shells() { return shells_; }

 private:
  const std::shared_ptr<Clock> clock_;
  DisplayWatch displays_;
  TransferSweeper transfers_;
  IMEFollowUp ime_;
  const std::shared_ptr<Registry> shells_;  // shared with the sessions
};

}  // namespace vormel::host
