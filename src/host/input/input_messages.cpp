// The viewer's input messages: pointer, buttons, wheel, keys, text, the
// input-source state and the synchronisation marker. Handled on the session's
// read loop, one at a time, each injection complete before the next message.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "input/input.h"
#include "base/json_fields.h"
#include "base/task.h"
#include "host/context.h"
#include "host/services.h"
#include "host/router.h"
#include "host/session_port.h"
#include "host/input/input_messages.h"

namespace vormel::host {
namespace {

void scheduleIMEPush(const std::shared_ptr<SessionPort>& s) {
  if (const auto& sv = s->host().services) sv->ime().schedule(s);
}

void handleMouse(SessionPort& s, const nlohmann::json& obj) {
  FieldReader r(obj);
  double x = 0, y = 0;
  int64_t btn = 0;
  std::string action;
  r.get("x", x);
  r.get("y", y);
  r.get("btn", btn);
  r.get("action", action);
  auto geom = s.geometry();
  const CaptureGeometry zero{};
  const auto p = (geom ? *geom : zero).framePixelToGlobalPoint(x, y);
  const int b = static_cast<int>(std::clamp<int64_t>(btn, -1, 1000));
  if (action == "up") {
    s.host().desktop.input->releaseButton(p.x, p.y, b);
  } else if (action == "down") {
    s.host().desktop.input->pressButton(p.x, p.y, b);
  } else if (action == "move") {
    s.host().desktop.input->mouseMove(p.x, p.y);
  }
}

void handleKey(SessionPort& s, const nlohmann::json& obj) {
  FieldReader r(obj);
  std::string code, action;
  bool shift = false, ctrl = false, alt = false;
  r.get("code", code);
  r.get("action", action);
  r.get("shift", shift);
  r.get("ctrl", ctrl);
  r.get("alt", alt);
  input::RemoteInput& in = *s.host().desktop.input;
  if (code == "HangulMode" || code == "Lang1") {
    if (action == "down") {
      in.toggleInputSource();
      scheduleIMEPush(s.self());
    }
    return;
  }
  if (code == "Lang2") return;
  in.setModifier(code, action == "down");
  if (action == "up") {
    in.keyUpCode(code, shift, ctrl, alt);
  } else if (action == "down") {
    in.keyDownCode(code, shift, ctrl, alt);
  }
}

void handleMouseDelta(SessionPort& s, const nlohmann::json& obj) {
  FieldReader r(obj);
  double dx = 0, dy = 0;
  r.get("dx", dx);
  r.get("dy", dy);
  s.host().desktop.input->mouseMoveDelta(dx, dy);
}

void handleClick(SessionPort& s, const nlohmann::json& obj) {
  FieldReader r(obj);
  int64_t btn = 0;
  r.get("btn", btn);
  s.host().desktop.input->click(static_cast<int>(std::clamp<int64_t>(btn, -1, 1000)));
}

void handleWheel(SessionPort& s, const nlohmann::json& obj) {
  FieldReader r(obj);
  double dy = 0;
  r.get("dy", dy);
  s.host().desktop.input->wheel(dy);
}

void handleText(SessionPort& s, const nlohmann::json& obj) {
  FieldReader r(obj);
  std::string text;
  r.get("text", text);
  s.host().desktop.input->typeText(text);
}

void handleInputSync(SessionPort& s, const nlohmann::json& obj) {
  FieldReader r(obj);
  int64_t id = 0;
  r.get("id", id);
  s.writeJSON({{"type", "input-ack"}, {"id", id}});
}

// Every input message is injected before the next message is read, so
// events keep their order.
constexpr RouteEntry kInputRoutes[] = {
    {"mouse", RunMode::kInline, [](SessionPort& s, Incoming m) { handleMouse(s, m.obj); }},
    {"mousedelta", RunMode::kInline, [](SessionPort& s, Incoming m) { handleMouseDelta(s, m.obj); }},
    {"click", RunMode::kInline, [](SessionPort& s, Incoming m) { handleClick(s, m.obj); }},
    {"wheel", RunMode::kInline, [](SessionPort& s, Incoming m) { handleWheel(s, m.obj); }},
    {"key", RunMode::kInline, [](SessionPort& s, Incoming m) { handleKey(s, m.obj); }},
    {"text", RunMode::kInline, [](SessionPort& s, Incoming m) { handleText(s, m.obj); }},
    {"input-sync", RunMode::kInline, [](SessionPort& s, Incoming m) { handleInputSync(s, m.obj); }},
    {"ime?", RunMode::kInline, [](SessionPort& s, Incoming) { pushIMEState(s, true); }},
};

}  // namespace

std::span<const RouteEntry> inputRoutes() { return kInputRoutes; }

IMEFollowUp::IMEFollowUp(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

IMEFollowUp::~IMEFollowUp() {
  // The stop comes first: it makes schedule refuse new pushes, so join waits for the last one
  // there can be.
  requestStop();
  join();
}

void IMEFollowUp::schedule(std::weak_ptr<SessionPort> s) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Measured from the call, so time spent joining the previous push does not lengthen the delay.
  // The thread body must not take mu_, which is held during that join.
  const auto deadline = clock_->after(kIMEFollowUp);
  // Assigning stops and joins the previous push first.
  pending_ =
      std::jthread(guarded("input source push", [this, deadline, weak = std::move(s)](std::stop_token stop) {
        // A stop or a newer toggle ends the wait early and nothing is pushed.
        if (!clock_->sleepUntil(stop, deadline)) return;
        if (auto live = weak.lock()) pushIMEState(*live, true);
      }));
}

void IMEFollowUp::requestStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  pending_.request_stop();
}

void IMEFollowUp::join() {
  std::jthread last;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock and joined outside it, so other callers are not blocked meanwhile.
    // A second call finds an empty thread and returns, which lets the destructor follow an
    // explicit stop and join.
    last = std::move(pending_);
  }
  if (last.joinable()) last.join();
}

void pushIMEState(SessionPort& s, bool force) {
  const int k = s.host().desktop.input->currentInputSourceIsKorean();
  const int cur = k == 1 ? 2 : 1;
  auto& lastIME = s.state<InputState>().lastIME;
  if (!force && cur == lastIME.load()) return;
  lastIME.store(cur);
  s.writeJSON({{"type", "ime"}, {"hangul", k == 1}});
}

}  // namespace vormel::host
