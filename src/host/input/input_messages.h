// The viewer's input messages, injected through the desktop's injector.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/clock.h"
#include "host/router.h"

namespace vormel::host {

class SessionPort;

// The input feature's state in a session: the input source last pushed to
// the viewer (0 none yet, 1 other, 2 Korean); written by the reader, the
// clipboard monitor and the follow-up push.
struct InputState {
  std::atomic<int> lastIME{0};
};

// The input feature's message types and their handlers, all inline.
std::span<const RouteEntry> inputRoutes();
// Sends {"type": "ime", "hangul"} unless unforced and unchanged since the last push.
void pushIMEState(SessionPort& s, bool force);

inline constexpr std::chrono::milliseconds kIMEFollowUp{80};

// The forced "ime" push kIMEFollowUp after a Hangul toggle, when the input
// source has settled. One pending push for the process: a newer toggle
// replaces (and first waits for) the previous one. Owned by the host
// services.
class IMEFollowUp {
 public:
  explicit IMEFollowUp(std::shared_ptr<Clock> clock = steadyClock());
  ~IMEFollowUp();  // stops and joins
  IMEFollowUp(const IMEFollowUp&) = delete;
  IMEFollowUp& operator=(const IMEFollowUp&) = delete;

  // Pushes to s later if it still exists then; ignored after the stop.
  void schedule(std::weak_ptr<SessionPort> s);
  void requestStop();
  void join();

 private:
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  bool stopping_ = false;  // under mu_
  std::jthread pending_;   // under mu_
};

}  // namespace vormel::host
