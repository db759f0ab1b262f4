// The GNOME input injector: the viewer's pointer and keys played through a
// Mutter remote-desktop session (MutterSession).
//
// Pointer positions are global points of the monitors' logical layout: a
// move goes to the screen-cast stream whose rectangle holds the point, as
// NotifyPointerMotionAbsolute in that stream's own coordinates (a point
// outside every stream goes to the nearest one, clamped to it). Buttons 0..4
// are BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_SIDE and BTN_EXTRA. The wheel
// scrolls by lines (NotifyPointerAxisDiscrete) for a delta of at least one
// line, and smoothly (NotifyPointerAxis as a finger would, 10 units a line)
// for less, as a touchpad's small deltas are. Keys are evdev codes of the
// same virtual-key table as X11 (input::evdevCodeForVK); a key sent with a
// flag whose modifier key is not held gets that modifier pressed around its
// key-down, as on X11.
//
// Text: printable ASCII and Tab are typed by keysym (Mutter finds the key and
// its level in the session's layout). Anything else is pasted: Mutter 43
// types no keysym its layout lacks, so the character goes onto the session's
// clipboard, Control+V follows and the clipboard is put back (the paste
// typist, a MutterPasteboard). Without a typist such characters are dropped.
//
// Mutter's sessions have no input sources of their own: the Korean toggle
// does nothing and the current source is unknown (-1).
//
// Threads: every method may be called from any thread; calls go out on the
// session's connection in the order they were made (MutterSession::post),
// the held modifiers are under mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "input/input.h"

namespace vormel::platform::wayland {

class MutterSession;

// Pastes text into the focused application: puts it on the clipboard, runs
// pressPaste (the paste keystroke), waits until the application has read it
// (bounded) and puts the clipboard back.
class PasteTypist {
 public:
  virtual ~PasteTypist() = default;
  virtual void typeByPaste(const std::string& utf8, const std::function<void()>& pressPaste) = 0;
};

class WaylandInjector final : public input::Injector {
 public:
  // session must outlive the injector; typist may be null.
  WaylandInjector(std::shared_ptr<MutterSession> session, std::shared_ptr<PasteTypist> typist);
  ~WaylandInjector() override;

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

  // The evdev button code of a browser button number, or 0.
  static int buttonCode(int btn);

 private:
  void prime();  // makes the session's keyboard and pointer (see the .cpp)
  void moveTo(double x, double y);
  void key(int code, bool down);
  void keysym(uint32_t sym);
  void modifierWrap(uint64_t flags, std::vector<int>* pressed);  // mu_ held
  void logFailure(const Status& st);

  const std::shared_ptr<MutterSession> session_;
  const std::shared_ptr<PasteTypist> typist_;
  std::mutex mu_;
  uint64_t heldModKeys_ = 0;  // modifier flag bits whose keys we hold down; under mu_
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> primedGeneration_{0};  // the session generation whose devices prime() made  // the last call failed (its failure logged)
};

}  // namespace vormel::platform::wayland
