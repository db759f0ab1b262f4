// What the host's listener, sessions and features depend on, in one record:
// the desktop it serves, the process's long-lived services, Cloud Connect,
// the clock of its timers, its settings file and the durations and limits
// tests shorten. The composition root (app) builds one before serving and
// hands it to the listener; the listener hands it to every session, and a
// session to its features (SessionPort::host()).
//
// Lifetime and threads: the record is filled before the listener starts and
// not changed afterwards, so any thread reads it without a lock; it outlives
// every session and connection (the listener and Cloud Connect join theirs
// before their owner lets the record go). What it points to is safe to use
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "host/auth_throttle.h"
#include "host/config.h"
#include "host/desktop.h"
#include "host/session_timings.h"
#include "net/http.h"
#include "net/web_assets.h"

namespace vormel::host {

class Services;
class CloudConnect;
struct RTCIceConfig;

struct HostContext {
  // The desktop served: capture, input, clipboard, shells, power, files.
  Desktop desktop;
  // Where the settings live (vormel.ini); every read loads the file anew.
  Settings settings;
  // The display watcher, transfer expiry, input-source push and the shells;
  // null where none run (tests that need none): features do without.
  std::shared_ptr<Services> services;
  // Cloud Connect; null when the host has none.
  std::shared_ptr<CloudConnect> cloud;
  // The clock of the host's timers (transfer questions and expiry).
  std::shared_ptr<Clock> clock = steadyClock();
  // Failed authentications per source, for the listener and relay viewers.
  std::shared_ptr<AuthThrottle> authThrottle = std::make_shared<AuthThrottle>(steadyClock(), AuthThrottle::Limits{});
  SessionTimings sessionTimings;
  // The header deadline and the caps on connections that have not proved
  // the password.
  net::AdmissionLimits admission;
  // The web root (compiled-in files); null serves the folder "web".
  const net::EmbeddedFile* webFiles = nullptr;
  // How long a bulk job waits for the viewer's answer to a conflict.
  std::chrono::milliseconds bulkConflictWait{std::chrono::minutes(5)};
  // The relay's latest TURN configuration for new WebRTC transports; null:
  // Cloud Connect's latest registration (tests give their own).
  std::function<std::optional<RTCIceConfig>()> iceSource;
};

}  // namespace vormel::host
