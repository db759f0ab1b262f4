// Remote input: the key map, modifier tracking, click counting and text
// typing (RemoteInput), over a native injector (XTest on X11, a recorder in
// tests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vormel::input {

// Modifier flag bits of key events.
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;

// Virtual key codes used by the logic itself.
inline constexpr int kVKReturn = 36;

// The native layer. Coordinates are global screen points; buttons follow the
// browser's numbering (0 left, 1 middle, 2 right, 3 back, 4 forward; others
// are ignored); key events carry virtual key codes and exactly the given
// flags.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void mouseMove(double x, double y) = 0;
  virtual void mouseMoveDelta(double dx, double dy) = 0;
  virtual void mouseButton(int btn, bool down, int clickState, double x, double y) = 0;
  virtual void click(int btn) = 0;
  // value lines: positive scrolls down (towards the end of a document); the
  // wheel message's "dy" runs the other way (wheelValue).
  virtual void wheel(int value) = 0;
  virtual void keyDown(int vk, uint64_t flags) = 0;
  virtual void keyUp(int vk, uint64_t flags) = 0;
  // One or two UTF-16 code units (a surrogate pair) typed as one character.
  virtual void typeUTF16(const char16_t* units, int count) = 0;
  virtual void toggleInputSource() = 0;
  // 1 Korean, 0 not Korean, -1 no current source.
  virtual int currentInputSourceIsKorean() = 0;
};

// The wheel value posted for a browser "dy": -(dy / 40), at least one line
// in the direction of a non-zero dy.
int wheelValue(double dy);

// The virtual key code of a KeyboardEvent code, or -1.
int vkForCode(std::string_view code);
// Number of codes in the key map.
size_t keyMapSize();

// A viewer's input played on one desktop: the native calls through its
// injector, the held modifiers, text typing and click counting.
//
// Threads: calls come from the live session's read loop, one message at a
// time; any method may also be called from other threads. The held modifier
// flags are updated by compare-and-swap, the click counting state is under
// clickMu_. Both outlive sessions: a component that plays input is handed
// the desktop's RemoteInput, which lives as long as the desktop.
class RemoteInput {
 public:
  // Null injector: input is dropped.
  explicit RemoteInput(std::shared_ptr<Injector> injector);
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  // The native calls.
  void mouseMove(double x, double y);
  void mouseMoveDelta(double dx, double dy);
  void mouseDown(double x, double y, int btn, int clickState);
  void mouseUp(double x, double y, int btn, int clickState);
  void click(int btn);
  void wheel(double dy);  // the message's "dy"; see wheelValue
  void keyDown(int vk, uint64_t flags);
  void keyUp(int vk, uint64_t flags);
  void typeUTF16(const char16_t* units, int count);
  void toggleInputSource();
  // 1 Korean, 0 not Korean, -1 no current source (or no injector).
  int currentInputSourceIsKorean();

  // Sets or clears the code's modifier bit; false (nothing changed) when the
  // code is no modifier.
  bool setModifier(std::string_view code, bool down);
  uint64_t heldMods() const;
  // The code's key with the held modifiers and the given ones; nothing for a
  // code outside the key map.
  void keyDownCode(std::string_view code, bool shift, bool ctrl, bool alt);
  void keyUpCode(std::string_view code, bool shift, bool ctrl, bool alt);
  // UTF-8 typed as characters, line breaks as Return.
  void typeText(std::string_view utf8);
  void tapKey(int vk);

  // Click counting of button-downs: a down of the same button less than
  // 350 ms after the last one and less than 4 points away in x and y counts
  // up, any other starts at 1.
  int nextClickState(double x, double y, int btn);
  int nextClickStateAt(double x, double y, int btn, std::chrono::steady_clock::time_point now);
  int peekClickState();
  // A button down with its click count, and the up with the same count.
  void pressButton(double x, double y, int btn);
  void releaseButton(double x, double y, int btn);

 private:
  uint64_t keyFlags(bool shift, bool ctrl, bool alt) const;

  const std::shared_ptr<Injector> injector_;
  std::atomic<uint64_t> heldMods_{0};

  std::mutex clickMu_;  // guards the click counting state below
  int lastBtn_ = 0;
  std::chrono::steady_clock::time_point lastTime_{};
  double lastX_ = 0, lastY_ = 0;
  int clickState_ = 0;
};

}  // namespace vormel::input
