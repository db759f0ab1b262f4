// The X11 capture back end against a real Xvfb: enumeration, the decoded
// picture against what an X client drew, damage-driven idling, window capture.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/xvfb.h"

#ifdef VORMEL_HAVE_X11

#include "platform/x11/display_wake_x11.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_util.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/pasteboard_x11.h"
#include "unit/video_colour.h"
#include "unit/video_decode.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/cursorfont.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// After the X headers: it ends Xlib's Status macro.
#include "support/x_observer.h"

#undef Status

namespace vormel::capture {
namespace {

using namespace std::chrono_literals;

// The kind a start or stop failed with; null when it succeeded.
template <class S>
const ErrorTag* failure(const S& st) {
  return st ? nullptr : st.error().tag();
}

// Collects access units; waits are bounded so a broken back end fails the
// test instead of hanging it.
class Recorder {
 public:
  Recorder() {
    callbacks.onFrame = [this](const uint8_t* d, int32_t n, bool key, uint64_t, int32_t w,
                               int32_t h) {
      std::lock_guard lock(mu_);
      units_.push_back({std::vector<uint8_t>(d, d + n), key, w, h});
      cv_.notify_all();
    };
    callbacks.onLog = [](std::string_view) {};
    callbacks.onDisplaysReconfigured = [this] {
      std::lock_guard lock(mu_);
      ++reconfigured_;
      cv_.notify_all();
    };
    callbacks.onStreamStopped = [this](std::string_view) {
      std::lock_guard lock(mu_);
      ++stopped_;
      cv_.notify_all();
    };
    callbacks.onCursor = [this](const CursorState& c) {
      std::lock_guard lock(mu_);
      cursors_.push_back(c);
      cv_.notify_all();
    };
  }
  // Waits (bounded) for a reported pointer state that pred accepts.
  template <class Pred>
  std::optional<CursorState> waitCursor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<CursorState> found;
    cv_.wait_for(lock, limit, [&] {
      for (; cursorsSeen_ < cursors_.size(); ++cursorsSeen_) {
        if (pred(cursors_[cursorsSeen_])) {
          found = cursors_[cursorsSeen_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<CursorState> cursors() {
    std::lock_guard lock(mu_);
    return cursors_;
  }
  struct Unit {
    std::vector<uint8_t> data;
    bool isKey;
    int w, h;
  };
  bool waitUnits(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return units_.size() >= n; });
  }
  bool waitReconfigured(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reconfigured_ >= n; });
  }
  bool waitStopped(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stopped_ >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return units_.size();
  }
  std::vector<Unit> units() {
    std::lock_guard lock(mu_);
    return units_;
  }
  CaptureCallbacks callbacks;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Unit> units_;
  int reconfigured_ = 0;
  int stopped_ = 0;
  std::vector<CursorState> cursors_;
  size_t cursorsSeen_ = 0;  // waitCursor looked at these
};

using testing::TempDir;

// An X client of the test: draws and makes windows.
class Client {
 public:
  explicit Client(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Client() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  ::Display* dpy() { return dpy_; }
  unsigned long rgb(int r, int g, int b) { return (r << 16) | (g << 8) | b; }
  void fillRoot(unsigned long pixel) {
    ::Window root = DefaultRootWindow(dpy_);
    XSetWindowBackground(dpy_, root, pixel);
    XClearWindow(dpy_, root);
    XSync(dpy_, False);
  }
  ::Window window(int x, int y, int w, int h, unsigned long pixel, const char* title,
                  const char* app) {
    ::Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, pixel);
    if (title) XStoreName(dpy_, win, title);
    if (app) {
      XClassHint hint{const_cast<char*>("test"), const_cast<char*>(app)};
      XSetClassHint(dpy_, win, &hint);
    }
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

 private:
  ::Display* dpy_;
};

// The last picture the units decode to.
testing::DecodedPicture lastPicture(const std::vector<Recorder::Unit>& units) {
  testing::TestDecoder dec(false);
  testing::DecodedPicture last;
  for (const auto& u : units) {
    for (auto& p : dec.decode(u.data)) last = std::move(p);
  }
  return last;
}

// Mean luma of a rectangle of the picture.
double meanLuma(const testing::DecodedPicture& p, int x, int y, int w, int h) {
  double sum = 0;
  for (int j = y; j < y + h; ++j) {
    for (int i = x; i < x + w; ++i) sum += p.luma[static_cast<size_t>(j) * p.width + i];
  }
  return sum / (static_cast<double>(w) * h);
}

std::unique_ptr<X11Backend> makeBackend(const std::string& display, Recorder& rec) {
  auto b = X11Backend::create(rec.callbacks, X11Options{display, "ultrafast"});
  if (!b) ADD_FAILURE() << b.error().message();
  return b ? std::move(*b) : nullptr;
}

TEST(X11Capture, EnumerationMatchesTheScreen) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  Recorder rec;
  auto backend = makeBackend(xvfb->display(), rec);
  ASSERT_TRUE(backend);
  auto d = backend->enumDisplays().value_or(std::vector<capture::Display>{});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].x, 0);
  EXPECT_EQ(d[0].y, 0);
  EXPECT_EQ(d[0].w, 640);
  EXPECT_EQ(d[0].h, 480);
  EXPECT_EQ(d[0].pw, 640);
  EXPECT_EQ(d[0].ph, 480);
  // Named as X names the monitor (its output), with its size.
  const std::string name(d[0].name);
  EXPECT_TRUE(name.ends_with(" (640×480)")) << name;
  EXPECT_FALSE(name.starts_with("Display ")) << name;
  int x = -1, y = -1, w = 0, h = 0;
  backend->displayBounds(d[0].id, &x, &y, &w, &h);
  EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{0, 0, 640, 480}));

  // Only titled windows of a named application, at least 50x50, mapped.
  Client c(xvfb->display());
  ::Window listed = c.window(20, 30, 200, 150, c.rgb(255, 0, 0), "notes.txt", "Editor");
  c.window(300, 30, 40, 200, 0, "narrow", "Editor");
  c.window(300, 250, 100, 100, 0, nullptr, "Editor");
  ::Window hidden = c.window(400, 250, 100, 100, 0, "hidden", "Editor");
  XUnmapWindow(c.dpy(), hidden);
  XSync(c.dpy(), False);
  auto wr = backend->enumWindows().value_or(std::vector<capture::Window>{});
  ASSERT_EQ(wr.size(), 1u);
  EXPECT_EQ(wr[0].id, static_cast<uint32_t>(listed));
  EXPECT_EQ(wr[0].app, "Editor");
  EXPECT_EQ(wr[0].title, "notes.txt");
  EXPECT_EQ((std::vector<int>{wr[0].x, wr[0].y, wr[0].w, wr[0].h}),
            (std::vector<int>{20, 30, 200, 150}));
}

TEST(X11Capture, PictureFollowsTheScreenAndIdlesWhenStatic) {
  VORMEL_REQUIRE_XVFB(xvfb, 320, 240);
  Client c(xvfb->display());
  c.fillRoot(c.rgb(255, 255, 255));
  Recorder rec;
  auto backend = makeBackend(xvfb->display(), rec);
  ASSERT_TRUE(backend);
  auto d = backend->enumDisplays().value_or(std::vector<capture::Display>{});
  ASSERT_EQ(d.size(), 1u);
  ASSERT_TRUE(backend->pipelineStart(d[0].id, 30, 2000, false));
  ASSERT_TRUE(rec.waitUnits(1));
  auto first = rec.units();
  EXPECT_TRUE(first[0].isKey);
  EXPECT_EQ(first[0].w, 320);
  EXPECT_EQ(first[0].h, 240);
  EXPECT_TRUE(testing::onlyFourByteStartCodes(first[0].data));
  auto pic = lastPicture(first);
  ASSERT_EQ(pic.width, 320);
  // White, away from the cursor in the middle.
  EXPECT_NEAR(meanLuma(pic, 0, 0, 64, 64), 235, 6);

  // Nothing changes: ticks go on, encoding stops.
  const auto ticks = backend->ticks();
  const auto encoded = backend->framesEncoded();
  while (backend->ticks() < ticks + 15) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backend->framesEncoded(), encoded);

  // A change is seen and shown.
  const size_t before = rec.count();
  c.fillRoot(c.rgb(0, 0, 0));
  ASSERT_TRUE(rec.waitUnits(before + 1));
  // Let the encoder converge on the new picture, then force a keyframe.
  backend->pipelineForceKey();
  ASSERT_TRUE(rec.waitUnits(before + 2));
  pic = lastPicture(rec.units());
  EXPECT_NEAR(meanLuma(pic, 0, 0, 64, 64), 16, 6);
  EXPECT_TRUE(rec.units().back().isKey);

  EXPECT_EQ(failure(backend->pipelineStart(d[0].id, 30, 2000, false)), &kAlreadyRunningError);
  EXPECT_TRUE(backend->pipelineStop());
  EXPECT_TRUE(backend->pipelineStop());
}

TEST(X11Capture, WindowCaptureShowsThatWindowEvenWhenCovered) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  Client c(xvfb->display());
  c.fillRoot(c.rgb(255, 255, 255));
  ::Window red = c.window(40, 40, 300, 200, c.rgb(255, 0, 0), "red", "Painter");
  c.window(200, 100, 300, 200, c.rgb(0, 0, 255), "blue", "Painter");  // covers part of red
  Recorder rec;
  auto backend = makeBackend(xvfb->display(), rec);
  ASSERT_TRUE(backend);
  EXPECT_EQ(failure(backend->pipelineStartWindow(12345, 30, 2000, false)), &kTargetNotFoundError);
  ASSERT_TRUE(backend->pipelineStartWindow(static_cast<uint32_t>(red), 30, 2000, false));
  ASSERT_TRUE(rec.waitUnits(1));
  backend->pipelineForceKey();
  ASSERT_TRUE(rec.waitUnits(2));
  auto units = rec.units();
  EXPECT_EQ(units[0].w, 300);
  EXPECT_EQ(units[0].h, 200);
  auto pic = lastPicture(units);
  ASSERT_EQ(pic.width, 300);
  ASSERT_EQ(pic.height, 200);
  // Pure red is luma 81 in BT.601 video range; blue would be 41, white 235.
  EXPECT_NEAR(meanLuma(pic, 0, 0, 100, 50), 81, 6);
  if (backend->composite()) {
    EXPECT_NEAR(meanLuma(pic, 200, 120, 90, 70), 81, 6);
  }
  EXPECT_TRUE(backend->pipelineStop());
}

// Saturated colours on the screen reach the viewer as the same colours when
// its decoder converts back with the matrix and range the stream signals.
TEST(X11Capture, ColoursSurviveTheRoundTripThroughTheDecoder) {
  VORMEL_REQUIRE_XVFB(xvfb, 320, 240);
  Client c(xvfb->display());
  struct Colour {
    const char* name;
    int r, g, b;
  };
  const Colour colours[] = {{"red", 255, 0, 0},       {"green", 0, 255, 0},
                            {"blue", 0, 0, 255},      {"white", 255, 255, 255},
                            {"grey", 128, 128, 128}};
  constexpr double kTolerance = 8;
  for (bool hevc : {false, true}) {
    Recorder rec;
    auto backend = makeBackend(xvfb->display(), rec);
    ASSERT_TRUE(backend);
    auto d = backend->enumDisplays().value_or(std::vector<capture::Display>{});
    ASSERT_EQ(d.size(), 1u);
    c.fillRoot(c.rgb(colours[0].r, colours[0].g, colours[0].b));
    ASSERT_TRUE(backend->pipelineStart(d[0].id, 30, 4000, hevc));
    testing::ColourDecoder dec(backend->pipelineIsHEVC());
    size_t decoded = 0;
    for (const Colour& col : colours) {
      c.fillRoot(c.rgb(col.r, col.g, col.b));
      // The pictures after the fill converge on it; a keyframe each round
      // makes the encoder show it at full quality.
      std::array<double, 3> got{-1, -1, -1};
      auto matches = [&] {
        return std::abs(got[0] - col.r) <= kTolerance && std::abs(got[1] - col.g) <= kTolerance &&
               std::abs(got[2] - col.b) <= kTolerance;
      };
      for (int round = 0; round < 30 && !matches(); ++round) {
        backend->pipelineForceKey();
        ASSERT_TRUE(rec.waitUnits(decoded + 1));
        auto units = rec.units();
        for (; decoded < units.size(); ++decoded) ASSERT_TRUE(dec.decode(units[decoded].data));
        // Away from the pointer in the middle of the screen.
        auto rgb = dec.last.meanRGB(16, 16, 32, 32);
        ASSERT_TRUE(rgb) << "the stream names no colour matrix (" << dec.last.matrix << ")";
        got = *rgb;
      }
      EXPECT_TRUE(matches()) << (hevc ? "hevc " : "h264 ") << col.name << " came back as ("
                             << got[0] << ", " << got[1] << ", " << got[2] << ")";
    }
    EXPECT_TRUE(backend->pipelineStop());
  }
}

TEST(X11Capture, ScreenConfigurationChangesAreReported) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  Recorder rec;
  auto backend = makeBackend(xvfb->display(), rec);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->watchDisplays());
  ASSERT_TRUE(backend->watchDisplays());
  // A layout change the server announces (Xvfb has a single size, so make
  // its output the primary one).
  Client c(xvfb->display());
  XRRScreenResources* res = XRRGetScreenResources(c.dpy(), DefaultRootWindow(c.dpy()));
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  XRRSetOutputPrimary(c.dpy(), DefaultRootWindow(c.dpy()), res->outputs[0]);
  XRRFreeScreenResources(res);
  XSync(c.dpy(), False);
  ASSERT_TRUE(rec.waitReconfigured(1));
  auto d = backend->enumDisplays().value_or(std::vector<capture::Display>{});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].w, 640);
  EXPECT_EQ(d[0].h, 480);
}

// Screen saver timeout and DPMS state of a display, as an X client sees them.
class SaverState {
 public:
  explicit SaverState(::Display* dpy) : dpy_(dpy) {
    int ev = 0, err = 0;
    dpms_ = DPMSQueryExtension(dpy_, &ev, &err) && DPMSCapable(dpy_);
  }
  void set(int timeout) {
    XSetScreenSaver(dpy_, timeout, 60, DefaultBlanking, DefaultExposures);
    if (dpms_) DPMSEnable(dpy_);
    XSync(dpy_, False);
  }
  std::pair<int, bool> get() {
    int timeout = 0, interval = 0, blanking = 0, exposures = 0;
    XGetScreenSaver(dpy_, &timeout, &interval, &blanking, &exposures);
    CARD16 level = 0;
    BOOL enabled = False;
    if (dpms_) DPMSInfo(dpy_, &level, &enabled);
    return {timeout, enabled != False};
  }
  bool dpms() const { return dpms_; }

 private:
  ::Display* dpy_;
  bool dpms_ = false;
};

TEST(X11DisplayWake, SuspendsTheScreenSaverUntilTheLastHoldIsReleased) {
  VORMEL_REQUIRE_XVFB(xvfb, 320, 240);
  Client c(xvfb->display());
  SaverState saver(c.dpy());
  saver.set(300);
  TempDir dir;
  const auto held = std::make_pair(0, false);
  const auto before = std::make_pair(300, saver.dpms());

  auto first = x11::keepDisplayAwake(xvfb->display(), dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(saver.get(), held);
  EXPECT_FALSE(std::filesystem::is_empty(dir.path())) << "the settings before the hold are on disk";
  // A second hold on the same display (a new session before the old one let
  // go) keeps it awake until both are released, then the first settings come back.
  auto second = x11::keepDisplayAwake(xvfb->display(), dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(saver.get(), held);
  (*first)();
  EXPECT_EQ(saver.get(), held);
  (*second)();
  EXPECT_EQ(saver.get(), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A second release changes nothing: a new setting stays.
  saver.set(500);
  (*first)();
  (*second)();
  EXPECT_EQ(saver.get().first, 500);
}

// A worker that dies holding the display leaves the server's settings
// changed; the next start of the back end on that display puts them back.
TEST(X11DisplayWake, AHoldLeftByADeadWorkerIsUndoneAtTheNextStart) {
  VORMEL_REQUIRE_XVFB(xvfb, 320, 240);
  Client c(xvfb->display());
  SaverState saver(c.dpy());
  saver.set(300);
  TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto hold = x11::keepDisplayAwake(xvfb->display(), dir.path());
    if (!hold) _exit(1);
    raise(SIGKILL);  // no release, no destructors
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(saver.get(), std::make_pair(0, false)) << "the hold outlived its holder";

  Recorder rec;
  auto backend = X11Backend::create(rec.callbacks, X11Options{xvfb->display(), "ultrafast", dir.path()});
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_EQ(saver.get(), std::make_pair(300, saver.dpms()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // The back end's own hold is on the display it captures, not on $DISPLAY.
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":65000", 1);
  auto hold = (*backend)->keepDisplayAwake();
  if (saved.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", saved.c_str(), 1);
  }
  ASSERT_TRUE(hold) << hold.error().message();
  EXPECT_EQ(saver.get(), std::make_pair(0, false));
  (*hold)();
  EXPECT_EQ(saver.get(), std::make_pair(300, saver.dpms()));
}

// An X resource id that no longer exists: any request naming it fails with
// BadWindow.
::Window goneWindow(::Display* dpy) {
  ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  return w;
}

TEST(X11ErrorTrap, ErrorsStayWithTheirConnectionAndScope) {
  VORMEL_REQUIRE_XVFB(xvfb, 320, 240);
  ::Display* a = x11::openDisplay(xvfb->display());
  ::Display* b = x11::openDisplay(xvfb->display());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const ::Window goneA = goneWindow(a);

  {
    // An error on one connection shows in its trap only.
    x11::ErrorTrap ta(a);
    x11::ErrorTrap tb(b);
    XMapWindow(a, goneA);
    XMapWindow(b, DefaultRootWindow(b));
    EXPECT_EQ(ta.sync(), BadWindow);
    EXPECT_EQ(tb.sync(), 0);
  }
  {
    // An error left over from before a trap (never synced) is not the trap's.
    XMapWindow(a, goneA);
    x11::ErrorTrap late(a);
    XMapWindow(a, DefaultRootWindow(a));
    EXPECT_EQ(late.sync(), 0);
  }
  {
    // Nested: the inner scope's error stays there; an error of a request the
    // outer scope sent before the inner began is the outer's.
    x11::ErrorTrap outer(a);
    XUnmapWindow(a, goneA);
    {
      x11::ErrorTrap inner(a);
      XMapWindow(a, DefaultRootWindow(a));
      EXPECT_EQ(inner.sync(), 0);
    }
    EXPECT_EQ(outer.error(), BadWindow);
    x11::ErrorTrap clean(a);
    {
      x11::ErrorTrap inner(a);
      XMapWindow(a, goneA);
      EXPECT_EQ(inner.sync(), BadWindow);
    }
    EXPECT_EQ(clean.sync(), 0);
  }

  // Two threads at once, each with its own connection: one fails every
  // request it checks, the other none; neither sees the other's outcome.
  std::atomic<int> wrongA{0}, wrongB{0};
  std::thread ta([&] {
    for (int i = 0; i < 200; ++i) {
      x11::ErrorTrap trap(a);
      XMapWindow(a, goneA);
      if (trap.sync() != BadWindow) ++wrongA;
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 200; ++i) {
      x11::ErrorTrap trap(b);
      XMapWindow(b, DefaultRootWindow(b));
      if (trap.sync() != 0) ++wrongB;
    }
  });
  ta.join();
  tb.join();
  EXPECT_EQ(wrongA.load(), 0);
  EXPECT_EQ(wrongB.load(), 0);
  x11::closeDisplay(a);
  x11::closeDisplay(b);
}

// A captured window that changes size is scaled to the capture size, not
// cropped or padded: its right half stays the right half of the picture.
TEST(X11Capture, ResizedWindowIsScaledToTheCaptureSize) {
  VORMEL_REQUIRE_XVFB(xvfb, 640, 480);
  Client c(xvfb->display());
  c.fillRoot(c.rgb(0, 0, 0));
  // Black, with a white child covering its right half.
  ::Window win = c.window(40, 40, 200, 150, c.rgb(0, 0, 0), "halves", "Painter");
  ::Window right = XCreateSimpleWindow(c.dpy(), win, 100, 0, 100, 150, 0, 0, c.rgb(255, 255, 255));
  XMapWindow(c.dpy(), right);
  XSync(c.dpy(), False);
  Recorder rec;
  auto backend = makeBackend(xvfb->display(), rec);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->pipelineStartWindow(static_cast<uint32_t>(win), 30, 2000, false));
  testing::TestDecoder dec(false);
  size_t decoded = 0;
  // Decodes what came, asking for keyframes, until the picture shows black
  // at a quarter and white at three quarters of its width (bounded).
  auto showsHalves = [&] {
    for (int round = 0; round < 60; ++round) {
      backend->pipelineForceKey();
      if (!rec.waitUnits(decoded + 1)) return false;
      auto units = rec.units();
      testing::DecodedPicture last;
      for (; decoded < units.size(); ++decoded) {
        EXPECT_EQ(units[decoded].w, 200);
        EXPECT_EQ(units[decoded].h, 150);
        for (auto& p : dec.decode(units[decoded].data)) last = std::move(p);
      }
      if (last.width == 200 && meanLuma(last, 20, 55, 40, 40) < 40 && meanLuma(last, 140, 55, 40, 40) > 200) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(showsHalves());
  struct Size {
    const char* name;
    int w, h;
  };
  for (const Size& sz : {Size{"grown", 400, 300}, Size{"shrunk", 100, 76}}) {
    XResizeWindow(c.dpy(), win, static_cast<unsigned>(sz.w), static_cast<unsigned>(sz.h));
    XMoveResizeWindow(c.dpy(), right, sz.w / 2, 0, static_cast<unsigned>(sz.w - sz.w / 2),
                      static_cast<unsigned>(sz.h));
    XSync(c.dpy(), False);
    EXPECT_TRUE(showsHalves()) << sz.name;
  }
  EXPECT_TRUE(backend->pipelineStop());
}

// The X server dies while capture, input and the pasteboard hold connections
// to it: the process goes on, capture reports that it stopped, everything
// else answers without effect; a new server on the same display is picked
// up by all three.
TEST(X11DisplayLoss, BackEndsOutliveTheServerAndFollowTheNextOne) {
  VORMEL_REQUIRE_XVFB_ASIDE(first, 320, 240);
  const std::string display = first->display();
  Recorder rec;
  auto backend = makeBackend(display, rec);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->watchDisplays());
  auto injector = input::X11Injector::create(display);
  ASSERT_TRUE(injector) << injector.error().message();
  auto board = input::X11Pasteboard::create(display);
  ASSERT_TRUE(board) << board.error().message();
  (*board)->pbWriteText("before");
  auto d = backend->enumDisplays().value_or(std::vector<capture::Display>{});
  ASSERT_EQ(d.size(), 1u);
  ASSERT_TRUE(backend->pipelineStart(d[0].id, 30, 2000, false));
  ASSERT_TRUE(rec.waitUnits(1));

  first->crash();
  ASSERT_TRUE(rec.waitStopped(1));
  ASSERT_TRUE(rec.waitReconfigured(1));  // the loss is a change of the displays
  (*injector)->mouseMove(10, 10);
  (*injector)->keyDown(0, 0);
  (*injector)->keyUp(0, 0);
  EXPECT_EQ((*board)->pbReadText(), "");
  EXPECT_EQ(failure(backend->enumDisplays()), &kDisplayEnumerationError);
  EXPECT_TRUE(backend->pipelineStop());
  EXPECT_FALSE(backend->pipelineStart(d[0].id, 30, 2000, false));
  EXPECT_FALSE(backend->running());

  auto second = testing::Xvfb::startOn(display, 400, 300);
  ASSERT_TRUE(second) << "no new Xvfb on " << display;
  ASSERT_TRUE(rec.waitReconfigured(2));  // and so is its return
  d = backend->enumDisplays().value_or(std::vector<capture::Display>{});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].w, 400);
  const size_t before = rec.count();
  ASSERT_TRUE(backend->pipelineStart(d[0].id, 30, 2000, false));
  ASSERT_TRUE(rec.waitUnits(before + 1));
  EXPECT_EQ(rec.units().back().w, 400);
  EXPECT_TRUE(backend->pipelineStop());

  // Input and the pasteboard reconnect on their next use after a pause.
  testing::XObserver obs(display, 400, 300);
  bool moved = false;
  for (int i = 0; i < 40 && !moved; ++i) {
    (*injector)->mouseMove(50 + i % 2, 60);
    moved = obs.waitFor([&](const XEvent& e) { return e.type == MotionNotify && e.xmotion.x_root == 50 + i % 2; },
                        250ms);
  }
  EXPECT_TRUE(moved);
  bool owned = false;
  for (int i = 0; i < 40 && !owned; ++i) {
    (*board)->pbWriteText("after");
    owned = (*board)->pbReadText() == "after" &&
            XGetSelectionOwner(obs.dpy, XInternAtom(obs.dpy, "CLIPBOARD", False)) != None;
    if (!owned) std::this_thread::sleep_for(250ms);  // the pasteboard's reconnection tick
  }
  EXPECT_TRUE(owned);
}

// With the pointer left out of the pictures, moving it over a still screen is
// reported and never encoded; a new shape comes once (the same object while
// it stays); in the pictures, every move is encoded; a screenshot taken
// meanwhile still shows the pointer.
TEST(X11Capture, PointerLeftOutOfThePicturesIsReportedInsteadOfEncoded) {
  VORMEL_REQUIRE_XVFB(xvfb, 320, 240);
  Client c(xvfb->display());
  c.fillRoot(c.rgb(255, 255, 255));
  // The right half shows another pointer.
  ::Window hand = c.window(160, 0, 160, 240, c.rgb(255, 255, 255), "hand", "Pointer");
  XDefineCursor(c.dpy(), hand, XCreateFontCursor(c.dpy(), XC_hand2));
  auto warp = [&](int x, int y) {
    XWarpPointer(c.dpy(), None, DefaultRootWindow(c.dpy()), 0, 0, 0, 0, x, y);
    XSync(c.dpy(), False);
  };
  warp(40, 40);
  Recorder rec;
  auto backend = makeBackend(xvfb->display(), rec);
  ASSERT_TRUE(backend);
  auto d = backend->enumDisplays().value_or(std::vector<capture::Display>{});
  ASSERT_EQ(d.size(), 1u);
  ASSERT_TRUE(backend->pipelineStart(d[0].id, 30, 2000, false));
  ASSERT_TRUE(rec.waitUnits(1));

  // In the pictures (every start): a move is a new picture.
  size_t units = rec.count();
  warp(60, 50);
  ASSERT_TRUE(rec.waitUnits(units + 1));
  EXPECT_TRUE(rec.cursors().empty());

  ASSERT_TRUE(backend->pipelineSetCursorInPicture(false));
  auto at = [](int x, int y) { return [x, y](const CursorState& s) { return s.visible && s.x == x && s.y == y; }; };
  auto first = rec.waitCursor(at(60, 50));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->shape);
  // The picture without the pointer that the change made, then none.
  ASSERT_TRUE(rec.waitUnits(units + 2));
  const auto encoded = backend->framesEncoded();
  for (int x : {70, 90, 110, 130}) {
    warp(x, 60);
    ASSERT_TRUE(rec.waitCursor(at(x, 60))) << x;
  }
  const auto ticks = backend->ticks();
  while (backend->ticks() < ticks + 5) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backend->framesEncoded(), encoded) << "pointer moves over a still screen were encoded";
  for (const CursorState& s : rec.cursors()) EXPECT_EQ(s.shape, first->shape);

  // Over the other window: one new shape, kept while it stays.
  warp(200, 100);
  auto handState = rec.waitCursor(at(200, 100));
  ASSERT_TRUE(handState);
  ASSERT_TRUE(handState->shape);
  EXPECT_NE(handState->shape->id, first->shape->id);
  warp(220, 120);
  auto still = rec.waitCursor(at(220, 120));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->shape, handState->shape);
  // Back over the root: the first shape again, by its id.
  warp(100, 100);
  auto back = rec.waitCursor(at(100, 100));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->shape->id, first->shape->id);
  EXPECT_EQ(backend->framesEncoded(), encoded);

  // A screenshot shows the pointer where the screen does; the pictures do not.
  std::mutex tapMu;
  std::condition_variable tapCv;
  std::optional<double> tappedLuma;
  backend->pipelineTapPicture([&](const Picture& pic, int, int) {
    double sum = 0;
    for (int j = 96; j < 104; ++j) {
      for (int i = 96; i < 104; ++i) sum += pic.planes[0][static_cast<size_t>(j) * pic.strides[0] + i];
    }
    std::lock_guard lock(tapMu);
    tappedLuma = sum / 64;
    tapCv.notify_all();
  });
  {
    std::unique_lock lock(tapMu);
    ASSERT_TRUE(tapCv.wait_for(lock, 10s, [&] { return tappedLuma.has_value(); }));
  }
  EXPECT_LT(*tappedLuma, 200) << "the screenshot lacks the pointer";
  backend->pipelineForceKey();
  units = rec.count();
  ASSERT_TRUE(rec.waitUnits(units + 1));
  auto pic = lastPicture(rec.units());
  EXPECT_NEAR(meanLuma(pic, 96, 96, 8, 8), 235, 6) << "the pictures carry the pointer";

  // Leaving the area, and back into the pictures: not visible.
  ASSERT_TRUE(backend->pipelineSetCursorInPicture(true));
  EXPECT_TRUE(rec.waitCursor([](const CursorState& s) { return !s.visible; }));
  units = rec.count();
  ASSERT_TRUE(rec.waitUnits(units + 1));  // the picture with the pointer again
  EXPECT_TRUE(backend->pipelineStop());
}

TEST(X11Capture, CursorBlendingIsPremultipliedAndClipped) {
  // 4x2 BGRA picture of mid grey; a 2x2 cursor with opaque white, half
  // transparent black, transparent and opaque red, placed at (3, 1).
  std::vector<uint8_t> pic(4 * 2 * 4, 100);
  const uint32_t cursor[4] = {0xFFFFFFFF, 0x80000000, 0x00000000, 0xFFFF0000};
  blendCursor(pic.data(), 16, 4, 2, cursor, 2, 2, 3, 1);
  // Only the cursor's top-left pixel lands inside, at (3, 1).
  EXPECT_EQ(pic[16 + 12], 255);
  EXPECT_EQ(pic[16 + 14], 255);
  EXPECT_EQ(pic[16 + 8], 100);
  blendCursor(pic.data(), 16, 4, 2, cursor, 2, 2, 0, 0);
  EXPECT_EQ(pic[0], 255);        // opaque white
  EXPECT_EQ(pic[4], 50);         // half black over 100
  EXPECT_EQ(pic[16 + 0], 100);   // transparent
  EXPECT_EQ(pic[16 + 4 + 2], 255);  // red channel of opaque red
  EXPECT_EQ(pic[16 + 4 + 0], 0);
}

}  // namespace
}  // namespace vormel::capture

#else

TEST(X11Capture, BuiltWithoutX11) {
  if (vormel::testing::Xvfb::required()) FAIL() << "the X11 back end is not built";
  GTEST_SKIP() << "the X11 back end is not built";
}

#endif
