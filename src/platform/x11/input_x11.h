// The X11 input injector: XTest events on a connection of its own.
//
// Virtual key codes and modifier flags are translated into X keycodes: a key
// sent with a flag whose modifier key is not held gets that modifier pressed
// around its key-down (Shift -> Shift_L, Control -> Control_L, Option ->
// Alt_L, Command -> Super_L). PrintScreen, ScrollLock and Pause share their
// virtual keys with F13 to F15 and are sent as the PC keys. Text is typed
// through the keymap when the character has a key (with Shift when it sits on
// the second level), else through one of up to 8 spare keycodes temporarily
// mapped to the character's keysym; spares are reused round-robin, so a
// mapping stays in place until 8 more characters have been typed through
// spares, long after the server delivered its key (clients re-read the map
// when they see the key). Buttons 0..4 are X buttons 1, 2, 3, 8, 9; a
// negative wheel value scrolls down (X button 5). The input source toggle
// switches XKB groups: to the first group named Korean, or back to group 1.
//
// When the X server goes away, events are dropped until it is back: the next
// event at least a second after the last try connects again (keys held on
// the old server are forgotten, the spare keycodes found afresh).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "input/input.h"

typedef struct _XDisplay Display;  // NOLINT: Xlib's own name for the connection

namespace vormel::input {

class X11Injector final : public Injector {
 public:
  // Fails when the display cannot be opened or lacks XTEST.
  static Result<std::shared_ptr<X11Injector>> create(const std::string& display = "");
  ~X11Injector() override;

  void mouseMove(double x, double y) override;
  void mouseMoveDelta(double dx, double dy) override;
  void mouseButton(int btn, bool down, int clickState, double x, double y) override;
  void click(int btn) override;
  void wheel(int value) override;
  void keyDown(int vk, uint64_t flags) override;
  void keyUp(int vk, uint64_t flags) override;
  void typeUTF16(const char16_t* units, int count) override;
  void toggleInputSource() override;
  int currentInputSourceIsKorean() override;

  // The X keysym a virtual key is sent as, or 0.
  static unsigned long keysymForVK(int vk);

 private:
  X11Injector(std::string display, ::Display* dpy);
  bool connected();                        // mu_ held; reconnects after a loss
  void setUpConnection();                  // mu_ held; mapping and spares of dpy_
  void loadMapping();                      // mu_ held
  unsigned keycodeFor(unsigned long sym, int* level);  // mu_ held; 0 when unmapped
  unsigned spareFor(unsigned long sym);    // mu_ held
  void key(unsigned keycode, bool down);   // mu_ held
  void typeKeysym(unsigned long sym);      // mu_ held
  void modifierWrap(uint64_t flags, bool press, std::vector<unsigned>* pressed);  // mu_ held

  std::mutex mu_;
  const std::string display_;  // as given to create()
  ::Display* dpy_;             // null while the server is unreachable
  std::chrono::steady_clock::time_point lastConnect_;  // last reconnection attempt
  int minKeycode_ = 8, maxKeycode_ = 255, symsPerCode_ = 0;
  std::vector<unsigned long> mapping_;  // the keyboard mapping as last read
  std::vector<unsigned> spares_;        // keycodes without keysyms at start
  size_t nextSpare_ = 0;
  uint64_t heldModKeys_ = 0;  // modifier flag bits whose keys we hold down
};

}  // namespace vormel::input
