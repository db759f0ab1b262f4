// What the host's listener, sessions and features depend on, in one record:
// the desktop it serves, its settings file, the process's long-lived
// services, the relay's TURN settings, the clock of its timers and the
// durations and limits tests shorten. The composition root (app) builds one before serving and
// hands it to the listener; the listener hands it to every session, and a
// session to its features (SessionPort::host()).
//
// Lifetime and threads: the record is filled before the listener starts and
// not changed afterwards, so any thread reads it without a lock; it outlives
// every session and connection (the listener and Cloud Connect join theirs
// before their owner lets the record go). What it points to is safe to use
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "host/audio/audio_hub.h"
#include "host/auth_throttle.h"
#include "host/cloud/ice_config.h"
#include "host/config.h"
#include "host/desktop.h"
#include "net/http.h"
#include "net/web_assets.h"

namespace vormel::host {

class Services;

// Durations of a session; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds readIdle{120000};
  // A newcomer while another session is live must send its first frame
  // within this (the message-1 deadline) to take over; else it is closed.
  std::chrono::milliseconds proveWithin{10000};
  std::chrono::milliseconds heartbeat{15000};
  // WebSocket pings go out this often, and at least four times per readIdle,
  // so that a viewer with nothing to say (an idle page, a command waiting for
  // its host's user) answers with pongs that keep its session up.
  std::chrono::milliseconds ping{15000};
  std::chrono::milliseconds controlQueueWait{5000};
  std::chrono::milliseconds writeDeadline{5000};
  // A stop of the capture that takes longer ends the process.
  std::chrono::milliseconds teardownWatchdog{5000};
};

struct HostContext {
  // The desktop served: capture, input, clipboard, shells, power, files.
  Desktop desktop;
  // The host's one sound capture and encoder, over the desktop's audio
  // device; the default offers no sound.
  std::shared_ptr<AudioHub> audio = std::make_shared<AudioHub>(nullptr);
  // The settings file; every read loads it anew, so edits apply at once.
  Settings settings;
  // The display watcher, transfer expiry, input-source push and the shells;
  // null where none run (tests that need none): features do without.
  std::shared_ptr<Services> services;
  // The relay's latest TURN configuration (Cloud Connect's), for relay
  // viewers and every new WebRTC transport; empty where no Cloud Connect
  // runs.
  ICESource relayICE;
  // The clock of the host's timers: transfer questions and expiry, keyframe
  // pins (the services run on the same clock).
  std::shared_ptr<Clock> clock = steadyClock();
  // Failed authentications per source and network and host-wide, for the
  // listener and relay viewers, with the sources that proved the password
  // (the worker keeps them beside the settings; here in memory only).
  std::shared_ptr<AuthThrottle> authThrottle = std::make_shared<AuthThrottle>(steadyClock(), AuthThrottle::Limits{});
  SessionTimings sessionTimings;
  // The header deadline and the caps on connections that have not proved
  // the password.
  net::AdmissionLimits admission;
  // The web root (compiled-in files); null serves the folder "web".
  const net::EmbeddedFile* webFiles = nullptr;
  // How long a bulk job waits for the viewer's answer to a conflict.
  std::chrono::milliseconds bulkConflictWait{std::chrono::minutes(5)};
  // How long a bulk lane waits for its peer (an acknowledgement, a chunk)
  // before it ends with "bulk: no progress from the peer for ...".
  std::chrono::milliseconds bulkPeerSilence{std::chrono::seconds(60)};
  // The watchers of the live picture now (host/video/watch.h).
  std::shared_ptr<std::atomic<int>> watchers = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vormel::host
