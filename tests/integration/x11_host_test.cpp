// A real host on a real X server: what is on the screen reaches the viewer,
// the viewer's input reaches X clients, and a resized screen restarts the
// capture at the new size.
#include <gtest/gtest.h>

#include "support/xvfb.h"

#ifdef VORMEL_HAVE_X11

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "protocol/video_header.h"
#include "support/viewer.h"
#include "unit/video_decode.h"
// Xlib last: its macros (Status, None) clash with our names.
#include "support/x_observer.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::TestViewer;
using testing::XObserver;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLen = protocol::kVideoHeaderSize;

HostProcess::Options x11Host(const std::string& display) {
  HostProcess::Options o;
  o.password = "pw";
  o.backend = "x11";
  o.env = {"DISPLAY=" + display};
  return o;
}

// Paints the left and right halves of the root window.
void paintHalves(const std::string& display, unsigned long left, unsigned long right) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  ::Window root = DefaultRootWindow(dpy);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, root, &a);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, left);
  XFillRectangle(dpy, root, gc, 0, 0, static_cast<unsigned>(a.width / 2), static_cast<unsigned>(a.height));
  XSetForeground(dpy, gc, right);
  XFillRectangle(dpy, root, gc, a.width / 2, 0, static_cast<unsigned>(a.width - a.width / 2),
                 static_cast<unsigned>(a.height));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// Decodes frames until one satisfies pred (bounded); returns whether it did.
template <class Pred>
bool waitPicture(TestViewer& v, testing::TestDecoder& dec, Pred pred, std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto f = v.nextFrame(until - Clock::now() > 0s
                             ? std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                             : 1ms);
    if (!f) return false;
    if (f->size() <= kHeaderLen) continue;
    for (auto& pic : dec.decode(std::span(*f).subspan(kHeaderLen))) {
      if (pred(pic)) return true;
    }
  }
  return false;
}

uint8_t lumaAt(const testing::DecodedPicture& p, int x, int y) {
  return p.luma[static_cast<size_t>(y) * p.width + x];
}

TEST(X11Host, ConfigMatchesTheScreenAndThePictureFollowsIt) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  paintHalves(xvfb->display(), 0xFFFFFF, 0x000000);
  HostProcess host(x11Host(xvfb->display()));
  TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  auto cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["w"], 640);
  EXPECT_EQ((*cfg)["h"], 480);
  ASSERT_TRUE(host.waitLog("capture started 640x480")) << host.logText();

  testing::TestDecoder dec(false);
  // Sample away from the middle, where the pointer is drawn.
  auto halves = [](bool whiteLeft) {
    return [whiteLeft](const testing::DecodedPicture& p) {
      if (p.width != 640 || p.height != 480) return false;
      const uint8_t l = lumaAt(p, 100, 100), r = lumaAt(p, 540, 380);
      return whiteLeft ? (l > 200 && r < 40) : (l < 40 && r > 200);
    };
  };
  EXPECT_TRUE(waitPicture(v, dec, halves(true)));
  paintHalves(xvfb->display(), 0x000000, 0xFFFFFF);
  EXPECT_TRUE(waitPicture(v, dec, halves(false)));
}

// What a viewer reads while the test moves the X pointer.
struct Seen {
  int pictures = 0;
  std::vector<nlohmann::json> shapes;     // "cursor-shape"
  std::vector<nlohmann::json> positions;  // "cursor-pos"
};

// Reads until a "cursor-pos" at (x, y) (bounded); false when none came.
bool readUntilPointerAt(TestViewer& v, Seen& seen, int x, int y, std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    v.ch->setReadDeadline(until);
    auto m = v.ch->readMessage();
    if (!m) return false;
    if (m->type == net::kBinaryMessage) {
      ++seen.pictures;
      continue;
    }
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    const std::string type = j.is_object() ? j.value("type", "") : "";
    if (type == "cursor-shape") seen.shapes.push_back(j);
    if (type != "cursor-pos") continue;
    seen.positions.push_back(j);
    if (j.value("visible", false) && j.value("x", -1) == x && j.value("y", -1) == y) return true;
  }
  return false;
}

// A viewer that draws the pointer gets its moves over a still screen as
// "cursor-pos" and no pictures; a new shape once as an image, a shape seen
// before by its id alone. A viewer that does not announce it gets pictures
// for the same moves, and no pointer messages.
TEST(X11Host, PointerMovesReachAViewerThatDrawsThePointerWithoutPictures) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  paintHalves(xvfb->display(), 0x305080, 0x305080);
  ::Display* dpy = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(dpy, nullptr);
  // The right half shows another pointer.
  ::Window hand = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 320, 0, 320, 480, 0, 0, 0x305080);
  XDefineCursor(dpy, hand, XCreateFontCursor(dpy, 60 /* XC_hand2 */));
  XMapRaised(dpy, hand);
  auto warp = [&](int x, int y) {
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
  };
  warp(50, 50);
  HostProcess host(x11Host(xvfb->display()));
  {
    TestViewer v(host, "pw");
    ASSERT_TRUE(v.connected()) << v.error;
    ASSERT_TRUE(v.nextFrame(20s));
    ASSERT_TRUE(v.send({{"type", "cursor-mode"}, {"draw", true}}));
    Seen seen;
    // The viewer learns the pointer; the picture made without it may come.
    warp(60, 60);
    ASSERT_TRUE(readUntilPointerAt(v, seen, 60, 60)) << host.logText();
    ASSERT_EQ(seen.shapes.size(), 1u);
    const nlohmann::json rootShape = seen.shapes[0];
    EXPECT_TRUE(rootShape.contains("png"));
    EXPECT_GT(rootShape.value("w", 0), 0);
    // Until a move comes without a picture: the one made without the
    // pointer may come late on a loaded machine; a host that encodes every
    // move never gets here.
    bool settled = false;
    for (int step = 1; step <= 10 && !settled; ++step) {
      const int pictures = seen.pictures;
      warp(60 + step, 60);
      ASSERT_TRUE(readUntilPointerAt(v, seen, 60 + step, 60));
      settled = seen.pictures == pictures;
    }
    ASSERT_TRUE(settled) << "every pointer move came with a picture";
    seen = {};
    for (int x : {80, 120, 160, 200, 240}) {
      warp(x, 100);
      ASSERT_TRUE(readUntilPointerAt(v, seen, x, 100)) << x;
    }
    EXPECT_EQ(seen.pictures, 0) << "pointer moves over a still screen were encoded";
    EXPECT_TRUE(seen.shapes.empty());
    EXPECT_EQ(seen.positions.size(), 5u);

    // A new shape: one image; back over the root, the first by id alone.
    warp(400, 100);
    ASSERT_TRUE(readUntilPointerAt(v, seen, 400, 100));
    warp(420, 120);
    ASSERT_TRUE(readUntilPointerAt(v, seen, 420, 120));
    ASSERT_EQ(seen.shapes.size(), 1u);
    EXPECT_NE(seen.shapes[0]["id"], rootShape["id"]);
    EXPECT_TRUE(seen.shapes[0].contains("png"));
    warp(100, 200);
    ASSERT_TRUE(readUntilPointerAt(v, seen, 100, 200));
    ASSERT_EQ(seen.shapes.size(), 2u);
    EXPECT_EQ(seen.shapes[1]["id"], rootShape["id"]);
    EXPECT_FALSE(seen.shapes[1].contains("png"));
    EXPECT_EQ(seen.pictures, 0);
  }
  // A viewer that does not announce it: the moves are pictures.
  TestViewer plain(host, "pw");
  ASSERT_TRUE(plain.connected()) << plain.error;
  ASSERT_TRUE(plain.nextFrame(20s));
  for (int x : {100, 140, 180}) {
    warp(x, 150);
    ASSERT_TRUE(plain.nextFrame(20s)) << "no picture for the pointer at " << x;
  }
  Seen none;
  EXPECT_FALSE(readUntilPointerAt(plain, none, 180, 150, 1s));
  EXPECT_TRUE(none.positions.empty());
  EXPECT_TRUE(none.shapes.empty());
  XCloseDisplay(dpy);
}

TEST(X11Host, ViewerInputReachesXClients) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  XObserver obs(xvfb->display(), 640, 480);
  HostProcess host(x11Host(xvfb->display()));
  TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  ASSERT_TRUE(v.nextJSON("config"));
  auto mouse = [&](int x, int y, int btn, const char* action) {
    EXPECT_TRUE(v.send({{"type", "mouse"}, {"x", x}, {"y", y}, {"btn", btn}, {"action", action}}));
  };

  mouse(120, 90, 0, "move");
  EXPECT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x_root == 120 && e.xmotion.y_root == 90;
  }));
  // A click, then a second one soon after: both reach X at the pointer.
  for (int i = 0; i < 2; ++i) {
    mouse(200, 150, 0, "down");
    mouse(200, 150, 0, "up");
  }
  int presses = 0;
  EXPECT_TRUE(obs.waitFor([&](const XEvent& e) {
    if (e.type == ButtonRelease && e.xbutton.button == 1 && e.xbutton.x_root == 200 && e.xbutton.y_root == 150) {
      ++presses;
    }
    return presses == 2;
  }));
  // A right-button drag.
  mouse(10, 10, 2, "down");
  mouse(60, 70, 0, "move");
  mouse(60, 70, 2, "up");
  EXPECT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == MotionNotify && (e.xmotion.state & Button3Mask) && e.xmotion.x_root == 60 &&
           e.xmotion.y_root == 70;
  }));
  EXPECT_TRUE(obs.waitFor([](const XEvent& e) { return e.type == ButtonRelease && e.xbutton.button == 3; }));
  // The web client's scroll down (browser deltaY 120, sent negated) is X button 5.
  EXPECT_TRUE(v.send({{"type", "wheel"}, {"dx", 0}, {"dy", -120}}));
  EXPECT_TRUE(obs.waitFor([](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == 5; }));
  EXPECT_TRUE(v.send({{"type", "wheel"}, {"dx", 0}, {"dy", 40}}));
  EXPECT_TRUE(obs.waitFor([](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == 4; }));

  // Keys with modifiers: Shift+A, then Ctrl+C held through its own key.
  auto key = [&](const char* code, const char* action, bool shift, bool ctrl) {
    EXPECT_TRUE(v.send({{"type", "key"}, {"code", code}, {"action", action}, {"shift", shift}, {"ctrl", ctrl},
                        {"alt", false}}));
  };
  key("KeyA", "down", true, false);
  key("KeyA", "up", true, false);
  EXPECT_TRUE(obs.waitFor([](const XEvent& e) { return e.type == KeyPress && XObserver::keysymOf(e) == XK_A; }));
  key("ControlLeft", "down", false, true);
  key("KeyC", "down", false, true);
  key("KeyC", "up", false, true);
  key("ControlLeft", "up", false, false);
  EXPECT_TRUE(obs.waitFor([](const XEvent& e) {
    return e.type == KeyPress && (e.xkey.state & ControlMask) && XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_c;
  }));

  // Text, including characters no key of the keymap carries.
  EXPECT_TRUE(v.send({{"type", "text"}, {"text", "q\u00e9\uac00"}}));
  const unsigned long want[] = {XK_q, XK_eacute, 0x100AC00};
  for (unsigned long sym : want) {
    EXPECT_TRUE(obs.waitFor([sym](const XEvent& e) { return e.type == KeyPress && XObserver::keysymOf(e) == sym; }))
        << std::hex << sym;
  }
  EXPECT_TRUE(v.sync(1));
}

TEST(X11Host, ResizedScreenRestartsCaptureAtTheNewSize) {
  VORMEL_REQUIRE_XVFB(outer, 1024, 768);
  auto nested = testing::Xvfb::startNested(*outer, 800, 600);
  if (!nested) {
    if (testing::Xvfb::required()) FAIL() << "Xephyr did not start";
    GTEST_SKIP() << "Xephyr is not installed";
  }
  HostProcess host(x11Host(nested->display()));
  TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  auto cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["w"], 800);
  EXPECT_EQ((*cfg)["h"], 600);

  const std::string cmd = "DISPLAY=" + nested->display() + " xrandr -s 640x480 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  cfg = v.nextJSON("config", 20s);
  ASSERT_TRUE(cfg) << host.logText();
  EXPECT_EQ((*cfg)["w"], 640);
  EXPECT_EQ((*cfg)["h"], 480);
  testing::TestDecoder dec(false);
  EXPECT_TRUE(waitPicture(v, dec, [](const testing::DecodedPicture& p) { return p.width == 640 && p.height == 480; }))
      << host.logText();
}

// Monitors set and deleted on the running server (as a second screen
// plugged and unplugged would be) reach the viewer's list at once, with the
// captured one's place in it; its capture is left alone.
TEST(X11Host, MonitorsAddedAndRemovedAreListedAgain) {
  VORMEL_REQUIRE_XVFB_ASIDE(xvfb, 800, 600);
  HostProcess host(x11Host(xvfb->display()));
  TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  ASSERT_TRUE(v.nextJSON("config"));
  auto list = v.nextJSON("monitors");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["list"].size(), 1u) << list->dump();
  EXPECT_EQ((*list)["active"], 0);

  const auto xrandr = [&](const std::string& args) {
    const std::string cmd = "DISPLAY=" + xvfb->display() + " xrandr " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  // (The client's greeting asked for the lists once more.)
  const auto listOf = [](size_t n) {
    return [n](const nlohmann::json& j) { return j.value("type", "") == "monitors" && j["list"].size() == n; };
  };
  ASSERT_EQ(xrandr("--setmonitor side 400/100x600/150+400+0 none"), 0);
  list = v.nextJSONWhere(listOf(2), 20s);
  ASSERT_TRUE(list) << host.logText();
  std::vector<std::string> names;
  for (const auto& m : (*list)["list"]) names.push_back(m.value("name", ""));
  const auto side = std::find(names.begin(), names.end(), "side (400\u00d7600)");
  ASSERT_NE(side, names.end()) << list->dump();
  // The captured screen keeps its place in the list's numbering.
  const int64_t active = (*list)["active"];
  EXPECT_NE(names.begin() + active, side) << list->dump();
  EXPECT_EQ((*list)["list"][active]["w"], 800);

  ASSERT_EQ(xrandr("--delmonitor side"), 0);
  list = v.nextJSONWhere(listOf(1), 20s);
  ASSERT_TRUE(list) << host.logText();
  EXPECT_EQ((*list)["active"], 0);
  EXPECT_TRUE(v.sync(1)) << host.logText();
}

// The X server dies under a running session: the viewer is told that capture
// stopped, the session goes on, and a new server on the same display number
// brings the picture back at its own size.
TEST(X11Host, LostDisplayStopsCaptureWithAnErrorAndTheNextOneIsPickedUp) {
  VORMEL_REQUIRE_XVFB_ASIDE(first, 640, 480);
  const std::string display = first->display();
  HostProcess host(x11Host(display));
  TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  ASSERT_TRUE(v.nextJSON("config"));
  ASSERT_TRUE(v.nextFrame());

  first->crash();
  auto err = v.nextJSON("error", 20s);
  ASSERT_TRUE(err) << host.logText();
  EXPECT_NE(err->value("msg", "").find("capture stopped"), std::string::npos) << err->dump();
  EXPECT_TRUE(v.send({{"type", "mouse"}, {"x", 10}, {"y", 10}, {"btn", 0}, {"action", "move"}}));
  EXPECT_TRUE(v.sync(1)) << host.logText();

  auto second = testing::Xvfb::startOn(display, 800, 600);
  ASSERT_TRUE(second);
  auto cfg = v.nextJSON("config", 20s);
  ASSERT_TRUE(cfg) << host.logText();
  EXPECT_EQ((*cfg)["w"], 800);
  EXPECT_EQ((*cfg)["h"], 600);
  testing::TestDecoder dec(false);
  EXPECT_TRUE(waitPicture(v, dec, [](const testing::DecodedPicture& p) { return p.width == 800 && p.height == 600; }))
      << host.logText();
  // Nothing is left waiting on the lost connection: the session and then the
  // host end as usual.
  EXPECT_EQ(host.stop(), 0) << host.logText();
}

}  // namespace
}  // namespace vormel

#else

TEST(X11Host, BuiltWithoutX11) {
  if (vormel::testing::Xvfb::required()) FAIL() << "the X11 back end is not built";
  GTEST_SKIP() << "the X11 back end is not built";
}

#endif
