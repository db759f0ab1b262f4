// The portal's input injector: the viewer's pointer and keys played through
// the desktop portal's remote-desktop session (PortalSession), on desktops
// whose portal offers one (KDE). Where it offers none (wlroots) the desktop
// gets no injector and the portal session's reason is logged instead.
//
// Pointer positions are global points of the streams' layout: a move goes to
// the stream whose rectangle holds the point, in that stream's own pixels
// (a point outside every stream goes to the nearest one, clamped to it).
// Buttons 0..4 are BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_SIDE and BTN_EXTRA.
// The wheel scrolls by lines (NotifyPointerAxisDiscrete) for a delta of at
// least one line and smoothly (NotifyPointerAxis, 10 units a line) for less.
// Keys are evdev codes of the same virtual-key table as X11
// (input::evdevCodeForVK); a key sent with a flag whose modifier is not held
// gets that modifier pressed around its key-down. Text goes by keysym
// (NotifyKeyboardKeysym: Latin-1 as itself, anything else as 0x01000000 plus
// its code point), which the portal's compositor types through its layout.
//
// No input sources: the Korean toggle does nothing, the current source is
// unknown (-1).
//
// Threads: any thread; the session serialises the calls, the held modifiers
// are under mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "input/input.h"

namespace vormel::platform::wayland {

class PortalSession;

class PortalInjector final : public input::Injector {
 public:
  explicit PortalInjector(std::shared_ptr<PortalSession> session);
  ~PortalInjector() override;

  void mouseMove(double x, double y) override;
  void mouseMoveDelta(double dx, double dy) override;
  void mouseButton(int btn, bool down, int clickState, double x, double y) override;
  void click(int btn) override;
  void wheel(int value) override;
  void wheelDelta(double dy) override;
  void keyDown(int vk, uint64_t flags) override;
  void keyUp(int vk, uint64_t flags) override;
  void typeUTF16(const char16_t* units, int count) override;
  void toggleInputSource() override {}
  int currentInputSourceIsKorean() override { return -1; }

  // The keysym of a Unicode code point, or 0 for none (controls).
  static uint32_t keysymOf(uint32_t codePoint);

 private:
  void moveTo(double x, double y);
  void key(int code, bool down);
  void logFailure(const Status& st);

  const std::shared_ptr<PortalSession> session_;
  std::mutex mu_;
  uint64_t heldModKeys_ = 0;  // modifier flag bits whose keys we hold down; under mu_
  std::atomic<bool> failing_{false};
};

}  // namespace vormel::platform::wayland
