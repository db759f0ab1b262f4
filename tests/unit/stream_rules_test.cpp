// Framing, pinning, side-path and geometry rules of video streaming, and the
// capture start retries.
#include <gtest/gtest.h>

#include <latch>

#include <chrono>

#include "base/log.h"
#include "support/log_capture.h"
#include "host/session.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;

// The pin is the sending time at the target bitrate plus 100 ms, kept within 150 and 1500 ms.
// 100000 bytes are 800000 bits, or 80 ms at 10 Mbit/s, giving 180 ms; 1000 bytes give about 101 ms
// and are raised to 150. A bitrate of 0 cannot be divided by and yields 500 ms.
TEST(KeyframePin, ScalesWithSizeAndBitrateWithinBounds) {
  struct Case {
    size_t bytes;
    int64_t bps;
    std::chrono::milliseconds pin;
  } cases[] = {
      {100000, 10000000, 180ms},   // 80 ms of data + 100 ms
      {100000, 2000000, 500ms},    // 400 + 100
      {1000000, 2000000, 1500ms},  // capped
      {1000, 10000000, 150ms},     // floor
      {100000, 0, 500ms},          // no target bitrate
  };
  for (const auto& c : cases) EXPECT_EQ(keyframePin(c.bytes, c.bps), c.pin) << c.bytes << "@" << c.bps;
}

// 2000000 bit/s for 0.3 s is 600000 bits, or 75000 bytes. 800000 bit/s gives 30000, raised to
// 65536. With no bitrate the limit is 262144, not the floor.
TEST(RtcDropLimit, ThreeHundredMillisecondsOfDataWithAFloor) {
  EXPECT_EQ(rtcDropLimit(2000000), 75000u);
  EXPECT_EQ(rtcDropLimit(800000), 65536u);
  EXPECT_EQ(rtcDropLimit(0), 262144u);
}

TEST(CaptureGeometry, DisplayAndWindowMapping) {
  CaptureGeometry d;
  d.display.w = 2880;
  d.display.h = 1800;
  d.display.pw = 1440;
  d.display.ph = 900;
  d.display.scale = 2;
  // 2879.9 lies beyond the last pixel index, 2879, and is pulled back to it; divided by the scale
  // of 2 that is 1439.5. 5000 ends at the same point, and -3 becomes 0.
  auto p = d.framePixelToGlobalPoint(2879.9, 0);
  EXPECT_DOUBLE_EQ(p.x, 1439.5);
  EXPECT_DOUBLE_EQ(p.y, 0);
  p = d.framePixelToGlobalPoint(5000, -3);
  EXPECT_DOUBLE_EQ(p.x, 1439.5);
  EXPECT_DOUBLE_EQ(p.y, 0);

  CaptureGeometry w;
  w.window = true;
  w.win.w = 800;
  w.win.h = 600;
  w.win.x = 100;
  w.win.y = 50;
  w.winScale = 2;
  // The window is 800 points wide, so 1600 pixels at scale 2. Pixel 1600 is clamped to 1599,
  // halved to 799.5 and moved by the window's x of 100 to 899.5; y is 10 / 2 + 50.
  p = w.framePixelToGlobalPoint(1600, 10);
  EXPECT_DOUBLE_EQ(p.x, 899.5);
  EXPECT_DOUBLE_EQ(p.y, 55);

  CaptureGeometry empty;  // no capture yet
  for (auto [x, y] : {std::pair{0.0, 0.0}, {-5.0, 7.0}, {100.0, 100.0}}) {
    // With zero sizes there is no pixel to clamp to, so even 0,0 gives -1,-1 rather than a
    // plausible position.
    p = empty.framePixelToGlobalPoint(x, y);
    EXPECT_DOUBLE_EQ(p.x, -1);
    EXPECT_DOUBLE_EQ(p.y, -1);
  }
}

TEST(PresetParams, TableAndFallback) {
  EXPECT_EQ(presetParams("speed").fps, 30);
  EXPECT_EQ(presetParams("speed").kbps, 2000);
  EXPECT_EQ(presetParams("balance").kbps, 5000);
  EXPECT_EQ(presetParams("quality").kbps, 10000);
  EXPECT_EQ(presetParams("anything").fps, 60);
  EXPECT_EQ(presetParams("anything").kbps, 10000);
}

using testing::LogCapture;

TEST(CaptureRecovery, TemporaryFailuresRetryThenRecover) {
  LogCapture logs;
  CaptureRecovery rec;
  int attempts = 0, acquired = 0, released = 0;
  std::vector<std::chrono::milliseconds> pauses;
  auto st = rec.start(
      [&]() -> Status {
        // The wrapped error must keep its kind, because start decides by it whether to retry. The
        // third attempt succeeds, hence two pauses.
        if (++attempts < 3) return fail(Error::wrap("enumerate displays", capture::displayEnumerationError(-2)));
        return {};
      },
      [&]() -> Result<std::function<void()>> {
        ++acquired;
        return std::function<void()>([&] { ++released; });
      },
      [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_TRUE(st);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{250ms, 750ms}));
  EXPECT_TRUE(logs.has("capture start attempt=1/4 retryable=true: enumerate displays: display enumeration timed out"));
  EXPECT_TRUE(logs.has("capture recovered after 3 attempts"));
  EXPECT_EQ(released, 0);  // the hold stays while capture runs
  // On success the hold's release function stays here, and its presence tells the next start that
  // a hold is already taken.
  ASSERT_TRUE(rec.release);
  // A second start does not take a second hold.
  ASSERT_TRUE(rec.start([] { return Status{}; }, [&]() -> Result<std::function<void()>> { ++acquired; return std::function<void()>([] {}); },
                        [](auto) {}));
  EXPECT_EQ(acquired, 1);
}

TEST(CaptureRecovery, PermanentFailureStopsAtOnceAndReleases) {
  CaptureRecovery rec;
  int attempts = 0, released = 0;
  auto st = rec.start([&]() -> Status { ++attempts; return fail(Error::wrap("enumerate displays", capture::displayEnumerationError(-3801))); },
                      [&]() -> Result<std::function<void()>> { return std::function<void()>([&] { ++released; }); },
                      [](auto) { FAIL() << "no pause for a permanent failure"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(attempts, 1);
  // The hold taken for the failed start is given back exactly once, and the emptied rec.release
  // below prevents a second release.
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(rec.release);
  EXPECT_EQ(st.error().message(),
            "capture unavailable after 1 attempt(s): enumerate displays: screen recording permission denied "
            "(ScreenCaptureKit code=-3801)");
  EXPECT_TRUE(st.error().is(capture::kDisplayEnumerationError));
}

// The hold callback fails too, yet all four attempts are made: a missing hold does not stop
// capture. No pause follows the last attempt, so there are three.
TEST(CaptureRecovery, FourTemporaryFailuresGiveUp) {
  CaptureRecovery rec;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  auto st = rec.start([&]() -> Status { ++attempts; return fail(Error("no displays available", &kNoDisplaysError)); },
                      []() -> Result<std::function<void()>> { return fail("no display hold"); },
                      [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(st);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{250ms, 750ms, 1500ms}));
  EXPECT_EQ(st.error().message(), "capture unavailable after 4 attempt(s): no displays available");
}

TEST(WriteQueues, ControlMessagesWaitThenGiveUpWhenFull) {
  WriteQueues q;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.pushControl({1, {uint8_t(i)}}, 10ms));
  EXPECT_FALSE(q.pushControl({1, {9}}, 50ms));
  // Taking one job frees a place, so the push that just timed out now succeeds.
  ASSERT_TRUE(q.pop(std::chrono::steady_clock::now()));
  EXPECT_TRUE(q.pushControl({1, {9}}, 10ms));
  q.close();
  EXPECT_FALSE(q.pushControl({1, {10}}, 10s));  // closed: at once, not after 10 s
}

TEST(WriteQueues, NewestPFrameEvictsTheUnsentOne) {
  WriteQueues q;
  EXPECT_TRUE(q.tryPushPFrame({2, {1}}));
  // A full P-frame slot refuses a new frame and keeps the old one. The caller has to discard it
  // first, which is why frame 3 arrives and frames 1 and 2 do not.
  EXPECT_FALSE(q.tryPushPFrame({2, {2}}));
  EXPECT_TRUE(q.discardPFrame());
  EXPECT_TRUE(q.tryPushPFrame({2, {3}}));
  auto j = q.pop(std::chrono::steady_clock::now());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->data[0], 3);
}

TEST(WriteQueues, BothQueuesAreServedWhenBothHoldJobs) {
  WriteQueues q;
  int fromWrite = 0, fromP = 0;
  for (int i = 0; i < 400; ++i) {
    q.pushControl({1, {1}}, 1s);
    q.tryPushPFrame({2, {2}});
    auto j = q.pop(std::chrono::steady_clock::now());
    (j->msgType == 1 ? fromWrite : fromP)++;
    // Takes the job left in the other queue, so each round starts with one job in both. Without
    // this the control queue would fill up and pushControl would wait.
    while (q.pop(std::chrono::steady_clock::now())) {
    }
  }
  // An even choice gives about 200 of 400 rounds to each queue. The bound of 100 leaves room for a
  // random pick but fails if one queue is strongly preferred.
  EXPECT_GT(fromWrite, 100);
  EXPECT_GT(fromP, 100);
}

TEST(WriteQueues, AudioGoesBeforePFramesAndDropsItsOldestWhenFull) {
  WriteQueues q;
  EXPECT_TRUE(q.tryPushPFrame({2, {0}}));
  for (uint8_t i = 1; i <= WriteQueues::kAudioChCapacity + 3; ++i) EXPECT_TRUE(q.pushAudio({3, {i}}));
  EXPECT_EQ(q.audioChSize(), WriteQueues::kAudioChCapacity);
  EXPECT_EQ(q.audioDropped(), 3u);
  // Every queued audio message, oldest kept first, then the P-frame.
  for (uint8_t want = 4; want <= WriteQueues::kAudioChCapacity + 3; ++want) {
    auto j = q.pop(std::chrono::steady_clock::now());
    ASSERT_TRUE(j);
    EXPECT_EQ(j->msgType, 3);
    EXPECT_EQ(j->data[0], want);
  }
  auto p = q.pop(std::chrono::steady_clock::now());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->msgType, 2);
  // Control messages still take turns with audio.
  int fromWrite = 0, fromAudio = 0;
  for (int i = 0; i < 400; ++i) {
    q.pushControl({1, {1}}, 1s);
    q.pushAudio({3, {2}});
    auto j = q.pop(std::chrono::steady_clock::now());
    (j->msgType == 1 ? fromWrite : fromAudio)++;
    while (q.pop(std::chrono::steady_clock::now())) {
    }
  }
  EXPECT_GT(fromWrite, 100);
  EXPECT_GT(fromAudio, 100);
  q.close();
  EXPECT_FALSE(q.pushAudio({3, {1}}));
}

TEST(WriteQueues, BlockedProducerEndsOnStop) {
  WriteQueues q;
  for (int i = 0; i < 8; ++i) q.pushControl({1, {}}, 1s);
  std::stop_source stop;
  std::latch started(1);
  std::jthread producer([&] {
    started.count_down();
    EXPECT_FALSE(q.pushWait({2, {}}, stop.get_token()));
  });
  // The stop lands while the producer waits for room or just before it
  // starts to: both must end the wait with false (a full queue never frees).
  started.wait();
  stop.request_stop();
  producer.join();
  // The stopped push must not have queued its job: only the eight from the start remain.
  EXPECT_EQ(q.writeChSize(), 8u);
}

}  // namespace
}  // namespace vormel::host
