#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/video/display_change.h"
#include "protocol/secure_channel.h"
#include "host/session.h"
#include "support/bare_host.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;

// Counts runs of a timer's function; tests wait for a count, never sleep.
class Runs {
 public:
  int add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
    return n_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    // A guard against a hang only; the timers run on the manual clock.
    return cv_.wait_for(lock, 60s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Coalescer, BurstRunsOnceAfterTheLastPokeAndARetryAfterItsDelay) {
  auto clock = std::make_shared<testing::ManualClock>();
  Runs runs;
  Coalescer c(kDisplayCoalesce, [&] { runs.add(); }, clock);
  // Three pokes 100 ms apart: one run, 500 ms after the third.
  for (int i = 0; i < 3; ++i) {
    c.poke();
    if (i < 2) clock->advance(100ms);
  }
  clock->advance(499ms);
  clock->waitForWaiters(1);  // the coalescer has seen the time and waits on
  EXPECT_EQ(runs.count(), 0);
  clock->advance(1ms);
  ASSERT_TRUE(runs.waitFor(1));
  clock->advance(1h);
  clock->waitForWaiters(1);
  EXPECT_EQ(runs.count(), 1);
  // A retry is a poke `after` from now, then the usual delay.
  c.pokeAfter(1000ms);
  clock->advance(1499ms);
  clock->waitForWaiters(1);
  EXPECT_EQ(runs.count(), 1);
  clock->advance(1ms);
  ASSERT_TRUE(runs.waitFor(2));
}

TEST(DisplayWatch, PollAndCallbackPokeTheRefitWhichRetriesAfterItsBackOff) {
  testing::LogCapture logs;
  auto clock = std::make_shared<testing::ManualClock>();
  std::atomic<bool> moved{false};
  std::function<void()> callback;
  int registrations = 0;
  Runs refits;
  DisplayWatch::Hooks hooks;
  hooks.watch = [&](std::function<void()> cb) -> Status {
    ++registrations;
    callback = std::move(cb);
    return fail("display reconfiguration callback not registered (CGError 1001)");
  };
  hooks.moved = [&] { return moved.load(); };
  hooks.refit = [&](const std::function<void(std::chrono::milliseconds)>& retry) {
    if (refits.add() == 1) retry(1000ms);  // the first restart fails
  };
  auto watch = std::make_unique<DisplayWatch>(clock, hooks);
  watch->start();
  watch->start();
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(logs.count("display change: display reconfiguration callback not registered (CGError 1001); "
                       "relying on the 2s poll"),
            1);
  // Poll and coalescer wait; a poll that finds nothing moved pokes nothing.
  clock->waitForWaiters(2);
  clock->advance(kDisplayPoll);
  clock->waitForWaiters(2);
  clock->advance(1h);
  clock->waitForWaiters(2);
  EXPECT_EQ(refits.count(), 0);
  // The display moves: the next poll pokes, the refit follows 500 ms later.
  moved = true;
  clock->advance(kDisplayPoll);
  clock->waitForWaiters(2);
  moved = false;
  clock->advance(499ms);
  clock->waitForWaiters(2);
  EXPECT_EQ(refits.count(), 0);
  clock->advance(1ms);
  ASSERT_TRUE(refits.waitFor(1));
  // Its retry: a poke 1 s later, then the 500 ms.
  clock->waitForWaiters(2);
  clock->advance(1499ms);
  clock->waitForWaiters(2);
  EXPECT_EQ(refits.count(), 1);
  clock->advance(1ms);
  ASSERT_TRUE(refits.waitFor(2));
  // The platform callback pokes as well, even when registration reported
  // a failure.
  clock->waitForWaiters(2);
  callback();
  clock->advance(kDisplayCoalesce);
  ASSERT_TRUE(refits.waitFor(3));
  // After the watcher has gone, a late callback from the platform is
  // harmless.
  watch.reset();
  callback();
  EXPECT_EQ(refits.count(), 3);
}

capture::Display disp(uint32_t id, int w, int x = 0) {
  capture::Display d;
  d.id = id;
  d.name = "Display " + std::to_string(id);
  d.w = d.pw = w;
  d.h = d.ph = 600;
  d.x = x;
  d.scale = 1;
  return d;
}

struct RefitFixture : ::testing::Test {
  std::shared_ptr<Session> s;
  std::vector<capture::Display> displays;
  bool enumFails = false;
  int enums = 0, starts = 0;
  std::vector<Status> startResults;  // front first; empty = success
  std::vector<std::chrono::milliseconds> retries;
  DisplayRefit refit;

  void SetUp() override {
    auto [a, b] = testing::PipeConn::makePair();
    std::array<uint8_t, 32> shared{};
    std::array<uint8_t, 16> n{};
    s = std::make_shared<Session>(testing::bareHost(), std::move(*protocol::newSecureChannel(std::move(a), shared, "", n, n, false)), false);
    refit.enumerate = [this]() -> Result<std::vector<capture::Display>> {
      ++enums;
      if (enumFails) return fail("display enumeration timed out");
      return displays;
    };
    refit.start = [this]() -> Status {
      ++starts;
      if (startResults.empty()) return {};
      Status st = startResults.front();
      startResults.erase(startResults.begin());
      return st;
    };
    refit.retry = [this](std::chrono::milliseconds d) { retries.push_back(d); };
  }
};

TEST_F(RefitFixture, WindowCapturesAreNeverRefitted) {
  s->video().selectSource({.window = true, .windowId = 7});
  s->video().followDisplayChange(refit);
  EXPECT_EQ(enums, 0);
}

TEST_F(RefitFixture, UnpluggedDisplayFallsBackToTheFirstAndAFailedStartIsRetried) {
  s->video().selectSource({.monitor = 1, .display = disp(2, 1024, 800)});
  displays = {disp(1, 800)};
  s->video().followDisplayChange(refit);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(s->video().source().monitor, 0);
  // No pipeline runs (the test's start does not make one): the same layout
  // restarts the capture a failed start left stopped.
  s->video().selectSource({.display = disp(1, 800)});
  s->video().followDisplayChange(refit);
  EXPECT_EQ(starts, 2);
}

TEST_F(RefitFixture, FailedRestartsBackOffThenTellTheViewer) {
  testing::LogCapture logs;
  s->video().selectSource({.display = disp(1, 800)});
  displays = {disp(1, 1024)};  // resolution change
  for (int i = 0; i < 4; ++i) startResults.push_back(fail("pipeline start failed (window=false rc=-6)"));
  for (int i = 0; i < 4; ++i) s->video().followDisplayChange(refit);
  EXPECT_EQ(starts, 4);
  EXPECT_EQ(retries, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  EXPECT_EQ(logs.count("display change: capture restart failed after 4 attempts"), 1);
  EXPECT_EQ(s->video().refitFailures(), 0);
  EXPECT_EQ(s->writeQueues().writeChSize(), 1u) << "one error message for the viewer";
}

TEST_F(RefitFixture, NoDisplaysIsLoggedOnceAndLeavesCaptureAlone) {
  testing::LogCapture logs;
  s->video().selectSource({.display = disp(1, 800)});
  enumFails = true;
  s->video().followDisplayChange(refit);
  s->video().followDisplayChange(refit);
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(s->video().waitingForDisplays());
  EXPECT_EQ(logs.count("display change: displays unavailable (err=display enumeration timed out)"), 1);
  enumFails = false;
  displays = {disp(1, 800)};
  s->video().followDisplayChange(refit);
  EXPECT_FALSE(s->video().waitingForDisplays());
}

TEST_F(RefitFixture, MovedBoundsAreNoticed) {
  s->video().selectSource({.display = disp(3, 800, 100)});
  auto bounds = [](int x) {
    return [x](uint32_t, int* ox, int* oy, int* w, int* h) {
      *ox = x;
      *oy = 0;
      *w = 800;
      *h = 600;
    };
  };
  EXPECT_FALSE(s->video().displayMoved(bounds(100)));
  EXPECT_TRUE(s->video().displayMoved(bounds(0)));
  s->video().selectSource({.window = true, .windowId = 7});
  EXPECT_FALSE(s->video().displayMoved(bounds(0)));
}

}  // namespace
}  // namespace vormel::host
