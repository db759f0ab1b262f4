#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "capture/capture.h"

namespace vormel::capture {
namespace {

// A driver that records calls and fails a start with a chosen error code.
class RecordingDriver : public PipelineDriver {
 public:
  int startCode = 0;
  int starts = 0, stops = 0, keys = 0, bitrates = 0, frameRates = 0;
  std::vector<bool> cursorInPicture;  // every choice the pipeline made
  void forceKey() override { ++keys; }
  bool hevc() override { return false; }
  void setBitrate(int) override { ++bitrates; }
  void setFrameRate(int) override { ++frameRates; }
  Status start(uint32_t, int, int, bool, bool) override {
    ++starts;
    if (startCode != 0) return fail(Error("refused", nullptr, startCode));
    return {};
  }
  void stop() override { ++stops; }
  bool setCursorInPicture(bool inPicture) override {
    cursorInPicture.push_back(inPicture);
    return true;
  }
};

struct ManagerFixture : ::testing::Test {
  // The manager owns the driver; this raw pointer only lets tests set the start code and read the
  // counters. It must stay declared before manager, whose initializer uses it.
  RecordingDriver* driver = new RecordingDriver;
  PipelineManager manager{std::unique_ptr<PipelineDriver>(driver)};
};

Frame frameN(uint8_t n) {
  Frame f;
  f.data = {n};
  return f;
}

TEST_F(ManagerFixture, SecondStartWhileRunningFails) {
  auto p = manager.start(1, 60, 10000, false, false);
  ASSERT_TRUE(p);
  auto q = manager.start(1, 60, 10000, false, false);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "pipeline already running");
  EXPECT_EQ(manager.snapshot(), *p);
  EXPECT_EQ(driver->stops, 0);
}

TEST_F(ManagerFixture, AYieldingPipelineGivesWayToTheNextStart) {
  auto agent = manager.start(4, 30, 5000, false, false, /*yields=*/true);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->target(), (PipelineTarget{4, false}));
  auto viewer = manager.start(7, 60, 10000, false, true);
  ASSERT_TRUE(viewer) << viewer.error().message();
  EXPECT_TRUE((*agent)->closed());
  EXPECT_FALSE((*agent)->tapPicture([](const Picture&, int, int) {})) << "a closed pipeline takes no tap";
  EXPECT_EQ(manager.snapshot(), *viewer);
  EXPECT_EQ(driver->stops, 1);
  // The viewer's own does not give way.
  EXPECT_FALSE(manager.start(4, 30, 5000, false, false, /*yields=*/true));
  EXPECT_EQ(manager.snapshot(), *viewer);

  // Frames are counted for whoever waits for a still screen.
  const uint64_t before = (*viewer)->delivered();
  (*viewer)->deliver(frameN(1));
  EXPECT_EQ((*viewer)->delivered(), before + 1);
  EXPECT_LE((*viewer)->lastDelivery(), std::chrono::steady_clock::now());
}

TEST_F(ManagerFixture, NativeStartFailureLeavesManagerIdle) {
  driver->startCode = -3;
  auto p = manager.start(9, 60, 10000, false, true);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pipeline start failed (window=true rc=-3)");
  ASSERT_NE(p.error().cause(), nullptr);
  EXPECT_EQ(p.error().cause()->message(), "refused");
  EXPECT_EQ(manager.snapshot(), nullptr);
  EXPECT_EQ(driver->stops, 1);  // the native side is stopped after a failed start
  driver->startCode = 0;
  EXPECT_TRUE(manager.start(1, 60, 10000, false, false));
}

TEST_F(ManagerFixture, CloseTwiceAndStaleCloseDoNotTouchTheNewPipeline) {
  auto first = *manager.start(1, 60, 10000, false, false);
  first->close();
  first->close();
  EXPECT_EQ(driver->stops, 1);
  EXPECT_TRUE(first->frames.closed());

  auto second = *manager.start(1, 60, 10000, false, false);
  first->close();
  first->requestKeyframe();
  first->setBitrate(100);
  first->setFrameRate(20);
  EXPECT_EQ(driver->stops, 1);
  EXPECT_EQ(driver->keys, 0);
  EXPECT_EQ(driver->bitrates, 0);
  EXPECT_EQ(driver->frameRates, 0);
  EXPECT_EQ(manager.snapshot(), second);
  second->requestKeyframe();
  second->setFrameRate(20);
  EXPECT_EQ(driver->keys, 1);
  EXPECT_EQ(driver->frameRates, 1);
}

TEST_F(ManagerFixture, ThePointerLeavesThePicturesOnlyWhileTheConsumerDrawsItAndNoWatcherWatches) {
  auto p = manager.start(1, 60, 10000, false, false);
  ASSERT_TRUE(p);
  Pipeline& pipe = **p;
  pipe.setConsumerDrawsCursor(false);  // what every start has: nothing to tell
  EXPECT_TRUE(driver->cursorInPicture.empty());
  pipe.setConsumerDrawsCursor(true);
  EXPECT_EQ(driver->cursorInPicture, (std::vector<bool>{false}));
  {
    // A watcher gets the same pictures and draws no pointer.
    auto watcher = pipe.watch(4);
    EXPECT_EQ(driver->cursorInPicture, (std::vector<bool>{false, true}));
    pipe.deliver(frameN(1));
    EXPECT_EQ(driver->cursorInPicture.size(), 2u);
  }
  // Its end is seen at the next picture.
  pipe.deliver(frameN(2));
  EXPECT_EQ(driver->cursorInPicture, (std::vector<bool>{false, true, false}));
  pipe.setConsumerDrawsCursor(false);
  EXPECT_EQ(driver->cursorInPicture.back(), true);

  // The newest state is handed out, each once; a closed pipeline ends the wait.
  auto shape = std::make_shared<CursorShape>();
  uint64_t version = 0;
  pipe.cursor(CursorState{true, 3, 4, shape});
  pipe.cursor(CursorState{true, 5, 6, shape});
  auto got = pipe.nextCursor(&version, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (CursorState{true, 5, 6, shape}));
  std::thread closer([&] { pipe.close(); });
  EXPECT_FALSE(pipe.nextCursor(&version, {}));
  closer.join();
  // A pipeline no longer current tells the driver nothing.
  pipe.setConsumerDrawsCursor(true);
  EXPECT_EQ(driver->cursorInPicture.size(), 4u);
}

TEST(CursorShapes, StraightAlphaCroppedAroundTheHotspotAndNamedByContent) {
  // Premultiplied half-transparent red, opaque green, transparent.
  const std::vector<uint32_t> px = {0x80800000u, 0xFF00FF00u, 0x00000000u, 0xFF0000FFu};
  auto a = cursorShapeFromARGB(px.data(), 2, 2, 1, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rgba, (std::vector<uint8_t>{255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255}));
  EXPECT_EQ((std::vector<int>{a->width, a->height, a->hotX, a->hotY}), (std::vector<int>{2, 2, 1, 0}));
  auto same = cursorShapeFromARGB(px.data(), 2, 2, 1, 0);
  auto otherHotspot = cursorShapeFromARGB(px.data(), 2, 2, 0, 0);
  EXPECT_EQ(a->id, same->id);
  EXPECT_NE(a->id, otherHotspot->id);
  EXPECT_GT(a->id, 0u);
  EXPECT_LT(a->id, uint64_t{1} << 53);
  EXPECT_FALSE(cursorShapeFromARGB(px.data(), 0, 2, 0, 0));
  EXPECT_FALSE(cursorShapeFromARGB(nullptr, 2, 2, 0, 0));

  // A big image keeps kMaxCursorSide a side around its hotspot, which stays
  // on the same pixel; a hotspot outside is pulled in.
  std::vector<uint32_t> big(600u * 300u, 0);
  big[static_cast<size_t>(200) * 600 + 500] = 0xFFFFFFFFu;
  auto cut = cursorShapeFromARGB(big.data(), 600, 300, 500, 200);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, kMaxCursorSide);
  EXPECT_EQ(cut->height, kMaxCursorSide);
  EXPECT_EQ(cut->rgba[(static_cast<size_t>(cut->hotY) * kMaxCursorSide + cut->hotX) * 4 + 3], 255);
  auto pulled = cursorShapeFromARGB(px.data(), 2, 2, 9, -3);
  EXPECT_EQ((std::vector<int>{pulled->hotX, pulled->hotY}), (std::vector<int>{1, 0}));
}

TEST_F(ManagerFixture, FullQueueDropsTheOldestFrame) {
  auto p = *manager.start(1, 60, 10000, false, false);
  // Five frames go in with no reader. Frame 1 is lost and 2 to 5 come out in order, so the queue
  // holds four.
  for (uint8_t i = 1; i <= 5; ++i) p->deliver(frameN(i));
  std::stop_source stop;
  for (uint8_t want = 2; want <= 5; ++want) {
    auto f = p->frames.pop(stop.get_token());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data[0], want);
  }
  EXPECT_EQ(p->frames.size(), 0u);
}

TEST_F(ManagerFixture, FramesAfterCloseAreDroppedAndConsumerSeesTheEnd) {
  auto p = *manager.start(1, 60, 10000, false, false);
  p->deliver(frameN(1));
  std::stop_source stop;
  // Starts with a value, so an empty result at the end can only come from the second pop.
  std::optional<Frame> got = frameN(0);
  // Holds back close until frame 1 has been taken; otherwise the first pop could already meet the
  // closed queue.
  std::latch tookFirst(1);
  std::jthread consumer([&] {
    got = p->frames.pop(stop.get_token());  // takes frame 1
    tookFirst.count_down();
    got = p->frames.pop(stop.get_token());  // then waits for the end
  });
  // Closed while the consumer waits for (or is about to wait for) the next
  // frame: either way it must see the end, not frame 2.
  tookFirst.wait();
  p->close();
  p->deliver(frameN(2));
  consumer.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(p->frames.size(), 0u);
}

// A back end that does what it is told: its pipeline only records, and the
// test makes it call back as a native back end would.
class ScriptedBackend : public CaptureBackend {
 public:
  explicit ScriptedBackend(const CaptureCallbacks& callbacks) : callbacks(callbacks) {}
  // A back end may still report while it stops.
  ~ScriptedBackend() override { callbacks.onStreamStopped("back end destroyed"); }

  const char* name() const override { return "scripted"; }
  Status pipelineStart(uint32_t, int32_t, int32_t, bool) override {
    ++starts;
    return {};
  }
  Status pipelineStartWindow(uint32_t, int32_t, int32_t, bool) override { return fail(startError(kNoContentError)); }
  Status pipelineStop() override {
    ++stops;
    return {};
  }
  void pipelineForceKey() override {}
  void pipelineSetBitrate(int32_t) override {}
  bool pipelineIsHEVC() override { return false; }
  Result<std::vector<Display>> enumDisplays() override { return displays; }
  Result<std::vector<Window>> enumWindows() override { return fail(Error("no windows", nullptr, -2)); }
  void displayBounds(uint32_t, int* x, int* y, int* w, int* h) override { *x = *y = *w = *h = 7; }
  Status watchDisplays() override {
    if (watchCode != 0) return fail(Error("refused", nullptr, watchCode));
    return {};
  }

  void frame(uint8_t n) {
    const uint8_t data[] = {0, 0, 0, 1, n};
    callbacks.onFrame(data, sizeof data, n == 0, n, 320, 240);
  }

  const CaptureCallbacks& callbacks;
  std::vector<Display> displays;
  int watchCode = 0;
  int starts = 0, stops = 0;
};

struct CaptureFixture : ::testing::Test {
  ScriptedBackend* backend = nullptr;
  std::unique_ptr<Capture> capture = *Capture::create([this](const CaptureCallbacks& cb) {
    auto b = std::make_unique<ScriptedBackend>(cb);
    backend = b.get();
    return b;
  });
};

TEST_F(CaptureFixture, FramesAndSelfStopsReachTheRunningPipeline) {
  backend->frame(9);  // nothing runs: dropped
  auto p = *capture->pipelines().start(1, 30, 1000, false, false);
  EXPECT_EQ(backend->starts, 1);
  backend->frame(0);
  std::stop_source stop;
  auto f = p->frames.pop(stop.get_token());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, (std::vector<uint8_t>{0, 0, 0, 1, 0}));
  EXPECT_TRUE(f->isKey);
  EXPECT_EQ(f->w, 320);
  EXPECT_EQ(p->frames.size(), 0u) << "the frame before the start went nowhere";

  backend->callbacks.onStreamStopped("display went away");
  EXPECT_EQ(p->failure(), "display went away");
  EXPECT_TRUE(p->frames.closed());
  EXPECT_EQ(capture->pipelines().snapshot(), p) << "current until closed";
  p->close();
  EXPECT_EQ(backend->stops, 1);
  EXPECT_FALSE(capture->pipelines().start(5, 30, 1000, false, true));
}

TEST_F(CaptureFixture, ListsWatchesAndReportsTheBackEndsFailures) {
  for (uint32_t i = 1; i <= kMaxDisplays + 2; ++i) backend->displays.push_back(Display{.id = i, .w = 100, .pw = 50});
  auto d = capture->enumDisplays();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), kMaxDisplays);
  EXPECT_EQ(d->front().scale, 2.0);

  auto w = capture->enumWindows();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "enum windows failed (-2)");

  int x = 0, y = 0, wd = 0, h = 0;
  capture->displayBounds(1, &x, &y, &wd, &h);
  EXPECT_EQ(x + y + wd + h, 28);

  int changes = 0;
  ASSERT_TRUE(capture->watchDisplays([&] { ++changes; }));
  backend->callbacks.onDisplaysReconfigured();
  EXPECT_EQ(changes, 1);
  backend->watchCode = -7;
  auto st = capture->watchDisplays([] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "display reconfiguration callback not registered (CGError -7)");
}

TEST(CaptureCreate, FailsWithTheBackEndsError) {
  auto c = Capture::create([](const CaptureCallbacks&) -> Result<std::unique_ptr<CaptureBackend>> {
    return fail(Error("no display", nullptr, -1));
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no display");
}

TEST(ListedDisplaysAndWindows, ScaleAndNameLengths) {
  struct Case {
    int w, pw;
    double scale;
  } cases[] = {{2880, 1440, 2.0}, {1920, 1920, 1.0}, {1920, 0, 1.0}, {1920, -5, 1.0}};
  for (const auto& c : cases) {
    Display r;
    r.id = 7;
    r.w = c.w;
    r.h = 100;
    r.pw = c.pw;
    r.name = "Display 7";
    Display d = listedDisplay(r);
    EXPECT_EQ(d.scale, c.scale) << c.w << "/" << c.pw;
    EXPECT_EQ(d.name, "Display 7");
  }
  Window w;
  w.title = std::string(191, 'x');  // exactly the longest title: kept whole
  EXPECT_EQ(listedWindow(w).title.size(), 191u);
  // Longer names are cut, never inside a UTF-8 sequence ("é" is two bytes).
  w.app = std::string(62, 'a') + "é";
  w.title = std::string(300, 'x');
  EXPECT_EQ(listedWindow(w).app, std::string(62, 'a'));
  EXPECT_EQ(listedWindow(w).title, std::string(191, 'x'));
  Display d;
  d.name = std::string(200, 'n');
  EXPECT_EQ(listedDisplay(d).name, std::string(127, 'n'));
}

TEST(StartErrors, TagsAndCodes) {
  struct Case {
    const ErrorTag* tag;
    int code;
  } cases[] = {{&kAlreadyRunningError, -1}, {&kNoContentError, -2},  {&kTargetNotFoundError, -3},
               {&kEncoderStartError, -4},   {&kOutputError, -5},      {&kStreamStartError, -6}};
  for (const auto& c : cases) {
    Error e = startError(*c.tag);
    EXPECT_TRUE(e.is(*c.tag)) << c.tag->name;
    EXPECT_EQ(e.code(), c.code) << c.tag->name;
    EXPECT_EQ(e.message(), c.tag->name);
  }
}

TEST(DisplayEnumerationErrors, TextsAndRetry) {
  struct Case {
    int code;
    const char* text;
    bool temporary;
  } cases[] = {
      {-3801, "screen recording permission denied (ScreenCaptureKit code=-3801)", false},
      {-2, "display enumeration timed out", true},
      {-3811, "display enumeration failed (code=-3811)", true},
      {-3814, "display enumeration failed (code=-3814)", true},
      {-3815, "display enumeration failed (code=-3815)", true},
      {-1, "display enumeration failed (code=-1)", false},
  };
  for (const auto& c : cases) {
    Error e = displayEnumerationError(c.code);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(temporaryEnumerationCode(c.code), c.temporary) << c.code;
  }
}

}  // namespace
}  // namespace vormel::capture
