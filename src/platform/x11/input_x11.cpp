// Our headers first: Xlib defines Status, None and Bool as macros.
#include "platform/x11/input_x11.h"
#include "platform/x11/x11_util.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>

#undef Status

namespace vormel::input {
namespace {

// Upper bound on the unused keycodes lent out to keysyms the keyboard layout lacks.
// setUpConnection collects them, spareFor remaps them in rotation, and the destructor empties them
// again.
constexpr size_t kMaxSpares = 8;
// Least time between two attempts to reopen a lost display, so a burst of input events does not
// turn into a burst of connection attempts.
constexpr auto kReconnectInterval = std::chrono::seconds(1);

// VK 0 is a real key (XK_a), so a missing entry has to show as keysym 0, not as VK 0. The map is
// const and its static initialisation is thread-safe, which lets keyDown and keyUp look keys up
// before they take mu_.
const std::unordered_map<int, unsigned long>& vkToKeysym() {
  static const std::unordered_map<int, unsigned long> map = {
      {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x},
      {8, XK_c}, {9, XK_v}, {10, XK_less}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e},
      {15, XK_r}, {16, XK_y}, {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4},
      {22, XK_6}, {23, XK_5}, {24, XK_equal}, {25, XK_9}, {26, XK_7}, {27, XK_minus},
      {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u},
      {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j},
      {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
      {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {49, XK_space},
      {50, XK_grave}, {51, XK_BackSpace}, {53, XK_Escape}, {54, XK_Super_R}, {55, XK_Super_L},
      {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L}, {59, XK_Control_L},
      {60, XK_Shift_R}, {61, XK_Alt_R}, {62, XK_Control_R}, {64, XK_F17}, {65, XK_KP_Decimal},
      {67, XK_KP_Multiply}, {69, XK_KP_Add}, {71, XK_Num_Lock}, {75, XK_KP_Divide},
      {76, XK_KP_Enter}, {78, XK_KP_Subtract}, {79, XK_F18}, {80, XK_F19}, {81, XK_KP_Equal},
      {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3}, {86, XK_KP_4},
      {87, XK_KP_5}, {88, XK_KP_6}, {89, XK_KP_7}, {90, XK_F20}, {91, XK_KP_8},
      {92, XK_KP_9}, {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8},
      {101, XK_F9}, {103, XK_F11}, {105, XK_Print}, {106, XK_F16}, {107, XK_Scroll_Lock},
      {109, XK_F10}, {111, XK_F12}, {113, XK_Pause}, {114, XK_Insert}, {115, XK_Home},
      {116, XK_Prior}, {117, XK_Delete}, {118, XK_F4}, {119, XK_End}, {120, XK_F2},
      {121, XK_Next}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down},
      {126, XK_Up},
  };
  return map;
}

// The flag bit a modifier key's own keysym stands for, or 0.
uint64_t flagOfKeysym(unsigned long sym) {
  // Left and right keys share one bit, so heldModKeys_ does not record which side is down. Caps
  // Lock gives 0 and is sent like an ordinary key.
  switch (sym) {
    case XK_Shift_L:
    case XK_Shift_R:
      return kFlagShift;
    case XK_Control_L:
    case XK_Control_R:
      return kFlagControl;
    case XK_Alt_L:
    case XK_Alt_R:
      return kFlagOption;
    case XK_Super_L:
    case XK_Super_R:
      return kFlagCommand;
    default:
      return 0;
  }
}

struct FlagKey {
  uint64_t flag;
  unsigned long sym;
};
// The key modifierWrap presses for each flag, in press order. A flag needs a row here to have any
// effect on keyDown.
constexpr FlagKey kFlagKeys[] = {{kFlagShift, XK_Shift_L},
                                 {kFlagControl, XK_Control_L},
                                 {kFlagOption, XK_Alt_L},
                                 {kFlagCommand, XK_Super_L}};

int button(int btn) {
  // X uses buttons 4 to 7 for scrolling, so the fourth and fifth mouse buttons become 8 and 9: btn
  // 2 gives 3, btn 3 gives 8. Anything outside 0 to 4 gives 0, which callers treat as nothing to
  // send.
  static constexpr int kButtons[] = {1, 2, 3, 8, 9};
  return btn >= 0 && btn <= 4 ? kButtons[btn] : 0;
}

}  // namespace

unsigned long X11Injector::keysymForVK(int vk) {
  auto it = vkToKeysym().find(vk);
  return it == vkToKeysym().end() ? 0 : it->second;
}

namespace {

bool hasXTest(::Display* dpy) {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &ev, &err, &major, &minor);
}

}  // namespace

Result<std::shared_ptr<X11Injector>> X11Injector::create(const std::string& display) {
  ::Display* dpy = x11::openDisplay(display);
  if (dpy == nullptr) return fail("cannot open X display");
  // Checked before the injector exists, so on this path the connection must be closed here; after
  // construction the destructor closes it.
  if (!hasXTest(dpy)) {
    x11::closeDisplay(dpy);
    return fail("X display lacks the XTEST extension");
  }
  auto inj = std::shared_ptr<X11Injector>(new X11Injector(display, dpy));
  std::lock_guard lock(inj->mu_);
  inj->setUpConnection();
  return inj;
}

X11Injector::X11Injector(std::string display, ::Display* dpy) : display_(std::move(display)), dpy_(dpy) {}

// Rebuilds what depends on the connection, after create and after each reconnect. Needs mu_ held
// and dpy_ open.
void X11Injector::setUpConnection() {
  // Must come first: the scan below reads the keycode range and the table it fills.
  loadMapping();
  spares_.clear();
  nextSpare_ = 0;
  // Modifiers held through an earlier connection are forgotten, so modifierWrap presses them again
  // when a flag asks for them.
  heldModKeys_ = 0;
  // A keycode counts as spare when its whole row is NoSymbol. The list is fixed from here on: a
  // spare stays in it after spareFor has given it a keysym.
  for (int kc = maxKeycode_; kc >= minKeycode_ && spares_.size() < kMaxSpares; --kc) {
    bool empty = true;
    for (int l = 0; l < symsPerCode_ && empty; ++l) {
      empty = mapping_[static_cast<size_t>(kc - minKeycode_) * symsPerCode_ + l] == NoSymbol;
    }
    if (empty) spares_.push_back(static_cast<unsigned>(kc));
  }
}

// Tells whether dpy_ can be used, reopening it if it was lost. Call with mu_ held and before any X
// request; when it returns false the caller drops its event instead of queuing it.
bool X11Injector::connected() {
  if (dpy_ != nullptr && !x11::connectionLost(dpy_)) return true;
  if (dpy_ != nullptr) {
    x11::closeDisplay(dpy_);
    // Cleared at once, so a later call or the destructor does not close the same connection twice.
    dpy_ = nullptr;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - lastConnect_ < kReconnectInterval) return false;
  // Set before the attempt, so a failed one also starts the waiting time.
  lastConnect_ = now;
  ::Display* dpy = x11::openDisplay(display_);
  if (dpy == nullptr) return false;
  if (!hasXTest(dpy)) {
    x11::closeDisplay(dpy);
    return false;
  }
  dpy_ = dpy;
  setUpConnection();
  return true;
}

X11Injector::~X11Injector() {
  std::lock_guard lock(mu_);
  if (dpy_ == nullptr) return;
  // No request can reach the server any more, so only the local side is cleaned up.
  if (x11::connectionLost(dpy_)) {
    x11::closeDisplay(dpy_);
    return;
  }
  // Release what we hold and give the spare keycodes back.
  for (const FlagKey& fk : kFlagKeys) {
    if (heldModKeys_ & fk.flag) {
      int level = 0;
      if (unsigned kc = keycodeFor(fk.sym, &level)) key(kc, false);
    }
  }
  KeySym none[2] = {NoSymbol, NoSymbol};
  for (unsigned kc : spares_) XChangeKeyboardMapping(dpy_, static_cast<int>(kc), 2, none, 1);
  // Waits until the server has handled the releases and the remapping before the connection goes.
  XSync(dpy_, False);
  x11::closeDisplay(dpy_);
}

void X11Injector::loadMapping() {
  XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_),
                                     maxKeycode_ - minKeycode_ + 1, &per);
  symsPerCode_ = per;
  // One flat table with a row of per keysyms for each keycode. With a lowest keycode of 8 and 7
  // keysyms per row, keycode 10 at level 1 is at (10 - 8) * 7 + 1 = 15.
  mapping_.assign(syms, syms + static_cast<size_t>(maxKeycode_ - minKeycode_ + 1) * per);
  if (syms != nullptr) XFree(syms);
}

unsigned X11Injector::keycodeFor(unsigned long sym, int* level) {
  // Level is the outer loop, so an unshifted match on any keycode wins over a shifted one. Levels
  // past the second are ignored because typeKeysym can reach only those two, with Shift; a keysym
  // found only higher up counts as missing and goes to a spare.
  for (int l = 0; l < std::min(2, symsPerCode_); ++l) {
    for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
      if (mapping_[static_cast<size_t>(kc - minKeycode_) * symsPerCode_ + l] == sym) {
        *level = l;
        return static_cast<unsigned>(kc);
      }
    }
  }
  return 0;
}

unsigned X11Injector::spareFor(unsigned long sym) {
  if (spares_.empty()) return 0;
  unsigned kc = spares_[nextSpare_];
  // Round robin: with 8 spares, the ninth new keysym takes over the first spare and replaces what
  // it carried.
  nextSpare_ = (nextSpare_ + 1) % spares_.size();
  // Both levels carry the keysym, so Shift state cannot change what it types.
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(dpy_, static_cast<int>(kc), 2, syms, 1);
  XSync(dpy_, False);
  // Brings the new keysym into mapping_, so the next keycodeFor finds it and no second spare is
  // used up.
  loadMapping();
  return kc;
}

void X11Injector::key(unsigned keycode, bool down) {
  XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime);
}

// Presses the modifiers in flags that are not already held and notes them in pressed; the release
// call ignores flags and lets go of just those, in reverse. A modifier the user holds down thus
// stays down. heldModKeys_ is left alone.
void X11Injector::modifierWrap(uint64_t flags, bool press, std::vector<unsigned>* pressed) {
  if (press) {
    for (const FlagKey& fk : kFlagKeys) {
      if ((flags & fk.flag) && !(heldModKeys_ & fk.flag)) {
        int level = 0;
        if (unsigned kc = keycodeFor(fk.sym, &level)) {
          key(kc, true);
          pressed->push_back(kc);
        }
      }
    }
  } else {
    for (auto it = pressed->rbegin(); it != pressed->rend(); ++it) key(*it, false);
  }
}

void X11Injector::mouseMove(double x, double y) {
  std::lock_guard lock(mu_);
  if (!connected()) return;
  // Screen -1 means the screen the pointer is on. lround rounds halves away from zero, so 10.5
  // becomes 11.
  XTestFakeMotionEvent(dpy_, -1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                       CurrentTime);
  XFlush(dpy_);
}

void X11Injector::mouseMoveDelta(double dx, double dy) {
  std::lock_guard lock(mu_);
  if (!connected()) return;
  XTestFakeRelativeMotionEvent(dpy_, static_cast<int>(std::lround(dx)),
                               static_cast<int>(std::lround(dy)), CurrentTime);
  XFlush(dpy_);
}

void X11Injector::mouseButton(int btn, bool down, int /*clickState*/, double x, double y) {
  // X clients count clicks themselves from the event times.
  const int b = button(btn);
  if (b == 0) return;
  std::lock_guard lock(mu_);
  if (!connected()) return;
  // The motion goes first, so the button event lands at x, y and not at the old position.
  XTestFakeMotionEvent(dpy_, -1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                       CurrentTime);
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(b), down ? True : False, CurrentTime);
  XFlush(dpy_);
}

void X11Injector::click(int btn) {
  const int b = button(btn);
  if (b == 0) return;
  std::lock_guard lock(mu_);
  if (!connected()) return;
  // No motion is sent, so the click lands wherever the pointer is.
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(b), True, CurrentTime);
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(b), False, CurrentTime);
  XFlush(dpy_);
}

void X11Injector::wheel(int value) {
  if (value == 0) return;
  // The viewer sends the browser's vertical delta negated, so a scroll down
  // (deltaY > 0) arrives as a positive value here: X button 5 scrolls down.
  const unsigned b = value > 0 ? 5 : 4;
  // Each unit is one press and release, since X has no scroll amount for core buttons. 3 gives
  // three clicks of button 5, -2 two of button 4, and 250 is cut to 100.
  const int n = std::min(std::abs(value), 100);
  std::lock_guard lock(mu_);
  if (!connected()) return;
  for (int i = 0; i < n; ++i) {
    XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
  }
  XFlush(dpy_);
}

void X11Injector::keyDown(int vk, uint64_t flags) {
  const unsigned long sym = keysymForVK(vk);
  if (sym == 0) return;
  std::lock_guard lock(mu_);
  if (!connected()) return;
  int level = 0;
  unsigned kc = keycodeFor(sym, &level);
  if (kc == 0) kc = spareFor(sym);
  if (kc == 0) return;
  const uint64_t own = flagOfKeysym(sym);
  std::vector<unsigned> pressed;
  // A modifier key must not be wrapped in itself, or the wrap would release it again straight
  // away. Shift with the Shift flag set wraps nothing, goes down and is recorded as held; a
  // following XK_a with the same flag then sends just its own key.
  modifierWrap(flags & ~own, true, &pressed);
  key(kc, true);
  // The wrap covers the press alone; the key itself stays down until keyUp.
  modifierWrap(0, false, &pressed);
  if (own != 0) heldModKeys_ |= own;
  XFlush(dpy_);
}

void X11Injector::keyUp(int vk, uint64_t /*flags*/) {
  const unsigned long sym = keysymForVK(vk);
  if (sym == 0) return;
  std::lock_guard lock(mu_);
  if (!connected()) return;
  int level = 0;
  // No spare is assigned on release. A key pressed through a spare is found here because spareFor
  // reloaded mapping_.
  unsigned kc = keycodeFor(sym, &level);
  if (kc == 0) return;
  key(kc, false);
  if (uint64_t own = flagOfKeysym(sym)) heldModKeys_ &= ~own;
  XFlush(dpy_);
}

// Presses and releases one keysym, adding Shift if it sits on the second level. Needs mu_ held and
// a working connection.
void X11Injector::typeKeysym(unsigned long sym) {
  int level = 0;
  unsigned kc = keycodeFor(sym, &level);
  std::vector<unsigned> pressed;
  if (kc == 0) {
    kc = spareFor(sym);
    // A spare has the keysym on both levels, so it needs no Shift.
    level = 0;
  }
  if (kc == 0) return;
  if (level == 1) modifierWrap(kFlagShift, true, &pressed);
  key(kc, true);
  key(kc, false);
  modifierWrap(0, false, &pressed);
  XSync(dpy_, False);
}

void X11Injector::typeUTF16(const char16_t* units, int count) {
  if (units == nullptr || count <= 0) return;
  uint32_t cp = units[0];
  // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Just the
  // first character is typed; further units are ignored.
  if (count >= 2 && cp >= 0xD800 && cp <= 0xDBFF && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (units[1] - 0xDC00);
  }
  // Control characters other than tab are dropped, newline included.
  if (cp < 0x20 && cp != '\t') return;
  unsigned long sym;
  if (cp == '\t') {
    sym = XK_Tab;
  } else if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
    // Keysyms for printable ASCII and Latin-1 equal their code points, so 0xE9 needs no change.
    sym = cp;
  } else {
    // X's rule for other Unicode characters: U+D55C becomes keysym 0x0100D55C. Layouts often lack
    // these, and then typeKeysym uses a spare.
    sym = 0x01000000UL | cp;
  }
  std::lock_guard lock(mu_);
  if (!connected()) return;
  typeKeysym(sym);
}

void X11Injector::toggleInputSource() {
  std::lock_guard lock(mu_);
  if (!connected()) return;
  XkbDescPtr desc = XkbAllocKeyboard();
  if (desc == nullptr) return;
  XkbStateRec state;
  if (XkbGetNames(dpy_, XkbGroupNamesMask, desc) == Success &&
      XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) {
    // A group without a name counts as not Korean. Names are compared in lower case, so "Korean"
    // matches.
    auto korean = [&](int g) {
      if (desc->names->groups[g] == 0) return false;
      char* n = XGetAtomName(dpy_, desc->names->groups[g]);
      std::string name = n ? n : "";
      if (n) XFree(n);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      return name.find("korean") != std::string::npos;
    };
    if (korean(state.group)) {
      // Locking keeps the group for later keys too. With groups "English" and "Korean", the first
      // toggle locks group 1 and the next one goes back to 0.
      XkbLockGroup(dpy_, XkbUseCoreKbd, 0);
    } else {
      // The first Korean group wins; if there is none, the layout stays as it is.
      for (int g = 0; g < XkbNumKbdGroups; ++g) {
        if (korean(g)) {
          XkbLockGroup(dpy_, XkbUseCoreKbd, static_cast<unsigned>(g));
          break;
        }
      }
    }
    XSync(dpy_, False);
  }
  XkbFreeKeyboard(desc, 0, True);
}

// Returns 1 for a Korean group, 0 for another or unnamed one, and -1 when the state cannot be
// read, so callers must not treat the result as a plain bool.
int X11Injector::currentInputSourceIsKorean() {
  std::lock_guard lock(mu_);
  if (!connected()) return -1;
  XkbDescPtr desc = XkbAllocKeyboard();
  if (desc == nullptr) return -1;
  int result = -1;
  XkbStateRec state;
  if (XkbGetNames(dpy_, XkbGroupNamesMask, desc) == Success &&
      XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) {
    result = 0;
    if (Atom a = desc->names->groups[state.group]) {
      char* n = XGetAtomName(dpy_, a);
      std::string name = n ? n : "";
      if (n) XFree(n);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name.find("korean") != std::string::npos) result = 1;
    }
  }
  // Reached whether or not the queries succeeded, so desc and the names loaded into it are freed
  // either way.
  XkbFreeKeyboard(desc, 0, True);
  return result;
}

}  // namespace vormel::input
