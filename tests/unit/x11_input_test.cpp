// The XTest injector against a real Xvfb: an X client of the test observes
// pointer moves, buttons, wheel, keys with modifiers and typed text.
#include <gtest/gtest.h>

#include "support/xvfb.h"

#ifdef VORMEL_HAVE_X11

#include "input/input.h"
#include "platform/x11/input_x11.h"
#include "support/x_observer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <vector>

#undef Status

namespace vormel::input {
namespace {

using namespace std::chrono_literals;

using Observer = testing::XObserver;

std::shared_ptr<X11Injector> makeInjector(const std::string& display) {
  auto inj = X11Injector::create(display);
  if (!inj) ADD_FAILURE() << inj.error().message();
  return inj ? *inj : nullptr;
}

TEST(X11Input, PointerButtonsAndWheel) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  Observer obs(xvfb->display(), 640, 480);
  auto inj = makeInjector(xvfb->display());
  ASSERT_TRUE(inj);

  inj->mouseMove(100, 50);
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x_root == 100 && e.xmotion.y_root == 50;
  }));
  inj->mouseMoveDelta(5, -3);
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x_root == 105 && e.xmotion.y_root == 47;
  }));

  // Browser buttons 0..4 are X buttons 1, 2, 3, 8, 9; a down moves there first.
  const std::pair<int, unsigned> buttons[] = {{0, 1}, {1, 2}, {2, 3}, {3, 8}, {4, 9}};
  for (auto [btn, xbtn] : buttons) {
    inj->mouseButton(btn, true, 1, 200, 150);
    ASSERT_TRUE(obs.waitFor([xbtn = xbtn](const XEvent& e) {
      return e.type == ButtonPress && e.xbutton.button == xbtn && e.xbutton.x_root == 200 &&
             e.xbutton.y_root == 150;
    })) << btn;
    inj->mouseButton(btn, false, 1, 200, 150);
    ASSERT_TRUE(obs.waitFor([xbtn = xbtn](const XEvent& e) {
      return e.type == ButtonRelease && e.xbutton.button == xbtn;
    })) << btn;
  }
  // A drag: motion with the left button held.
  inj->mouseButton(0, true, 1, 10, 10);
  inj->mouseMove(30, 40);
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == MotionNotify && (e.xmotion.state & Button1Mask) && e.xmotion.x_root == 30;
  }));
  inj->mouseButton(0, false, 1, 30, 40);
  // Click at the current position; the wheel's scroll-down is button 5.
  inj->click(2);
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == ButtonRelease && e.xbutton.button == 3 && e.xbutton.x_root == 30;
  }));
  inj->wheel(wheelValue(-120));  // the viewer's scroll down: browser deltaY 120, sent negated
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == 5; }));
  inj->wheel(wheelValue(40));
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == 4; }));
}

TEST(X11Input, KeysWithModifiersAndText) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  Observer obs(xvfb->display(), 640, 480);
  auto inj = makeInjector(xvfb->display());
  ASSERT_TRUE(inj);
  auto typed = [&](const XEvent& e) {
    char buf[8] = {};
    XKeyEvent k = e.xkey;
    int n = XLookupString(&k, buf, sizeof buf, nullptr, nullptr);
    return std::string(buf, n > 0 ? n : 0);
  };

  // "a" with the Shift flag but no Shift key held: Shift goes around it.
  inj->keyDown(0, kFlagShift);
  inj->keyUp(0, kFlagShift);
  ASSERT_TRUE(obs.waitFor([&](const XEvent& e) { return e.type == KeyPress && typed(e) == "A"; }));
  // Control held through its own key.
  inj->keyDown(59, kFlagControl);
  inj->keyDown(8, kFlagControl);  // "c"
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == KeyPress && (e.xkey.state & ControlMask) &&
           XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_c;
  }));
  inj->keyUp(8, kFlagControl);
  inj->keyUp(59, 0);
  inj->keyDown(36, 0);  // Return, no modifiers left
  ASSERT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == KeyPress && (e.xkey.state & ControlMask) == 0 &&
           XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_Return;
  }));
  inj->keyUp(36, 0);

  // Text: a character on the keymap, one on its shift level, and two that
  // need a spare keycode (Latin-1 and beyond the basic plane).
  const std::u16string text = u"q?\u00e9\U0001F600";
  const unsigned long want[] = {XK_q, XK_question, XK_eacute, 0x0101F600};
  size_t i = 0;
  for (unsigned long sym : want) {
    const int n = (text[i] >= 0xD800 && text[i] <= 0xDBFF) ? 2 : 1;
    inj->typeUTF16(&text[i], n);
    i += static_cast<size_t>(n);
    ASSERT_TRUE(obs.waitFor([&](const XEvent& e) {
      if (e.type != KeyPress) return false;
      XKeyEvent k = e.xkey;
      KeySym got = NoSymbol;
      char buf[8];
      XLookupString(&k, buf, sizeof buf, &got, nullptr);
      return got == sym;
    })) << std::hex << sym;
  }
}

}  // namespace
}  // namespace vormel::input

#else

TEST(X11Input, BuiltWithoutX11) {
  if (vormel::testing::Xvfb::required()) FAIL() << "the X11 back end is not built";
  GTEST_SKIP() << "the X11 back end is not built";
}

#endif
