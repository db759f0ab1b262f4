#include <gtest/gtest.h>

#include <atomic>

#include "host/video/display_change.h"
#include "protocol/secure_channel.h"
#include "host/session.h"
#include "support/log_capture.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Coalescer, BurstRunsOnceAfterTheLastPoke) {
  std::atomic<int> runs{0};
  Clock::time_point ranAt;
  Coalescer c(100ms, [&] {
    ranAt = Clock::now();
    ++runs;
  });
  Clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    last = Clock::now();
    c.poke();
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_GE(ranAt - last, 100ms);
  c.pokeAfter(50ms);  // a retry: a poke later, then the usual delay
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(runs.load(), 2);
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
    s = std::make_shared<Session>(std::move(*protocol::newSecureChannel(std::move(a), shared, "", n, n, false)), false);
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
  s->mode = "window";
  s->followDisplayChange(refit);
  EXPECT_EQ(enums, 0);
}

TEST_F(RefitFixture, UnpluggedDisplayFallsBackToTheFirstAndAFailedStartIsRetried) {
  s->display = disp(2, 1024, 800);
  s->monIdx = 1;
  displays = {disp(1, 800)};
  s->followDisplayChange(refit);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(s->monIdx, 0);
  // No pipeline runs (the test's start does not make one): the same layout
  // restarts the capture a failed start left stopped.
  s->display = disp(1, 800);
  s->followDisplayChange(refit);
  EXPECT_EQ(starts, 2);
}

TEST_F(RefitFixture, FailedRestartsBackOffThenTellTheViewer) {
  testing::LogCapture logs;
  s->display = disp(1, 800);
  displays = {disp(1, 1024)};  // resolution change
  for (int i = 0; i < 4; ++i) startResults.push_back(fail("pipeline start failed (window=false rc=-6)"));
  for (int i = 0; i < 4; ++i) s->followDisplayChange(refit);
  EXPECT_EQ(starts, 4);
  EXPECT_EQ(retries, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  EXPECT_EQ(logs.count("display change: capture restart failed after 4 attempts"), 1);
  EXPECT_EQ(s->refitFails, 0);
  EXPECT_EQ(s->queues.writeChSize(), 1u) << "one error message for the viewer";
}

TEST_F(RefitFixture, NoDisplaysIsLoggedOnceAndLeavesCaptureAlone) {
  testing::LogCapture logs;
  s->display = disp(1, 800);
  enumFails = true;
  s->followDisplayChange(refit);
  s->followDisplayChange(refit);
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(s->noDisplays);
  EXPECT_EQ(logs.count("display change: displays unavailable (err=display enumeration timed out)"), 1);
  enumFails = false;
  displays = {disp(1, 800)};
  s->followDisplayChange(refit);
  EXPECT_FALSE(s->noDisplays);
}

TEST_F(RefitFixture, MovedBoundsAreNoticed) {
  s->display = disp(3, 800, 100);
  auto bounds = [](int x) {
    return [x](uint32_t, int* ox, int* oy, int* w, int* h) {
      *ox = x;
      *oy = 0;
      *w = 800;
      *h = 600;
    };
  };
  EXPECT_FALSE(s->displayMoved(bounds(100)));
  EXPECT_TRUE(s->displayMoved(bounds(0)));
  s->mode = "window";
  EXPECT_FALSE(s->displayMoved(bounds(0)));
}

}  // namespace
}  // namespace vormel::host
