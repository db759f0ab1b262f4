// Guarded thread entries, the interruptible sleep and task groups. Every
// wait here is on an event; a wake-up that never comes hangs the test
// instead of passing by luck.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>

#include "base/task.h"
#include "support/log_capture.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, ExceptionsEscapingAThreadAreLoggedAndTheProcessGoesOn) {
  testing::LogCapture logs;
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* line;
  } cases[] = {
      {"pty reader", [] { throw std::runtime_error("read failed"); },
       "thread pty reader: uncaught exception: read failed"},
      {"odd", [] { throw 42; }, "thread odd: uncaught exception: unknown exception"},
  };
  for (auto& c : cases) {
    std::jthread t(guarded(c.name, c.body));
    t.join();
    EXPECT_EQ(logs.count(c.line), 1) << c.name;
  }
  // The stop token still reaches a body that takes one, and a body that
  // returns normally logs nothing.
  std::stop_source src;
  std::promise<bool> seen;
  {
    std::jthread t(guarded("stopper", [&](std::stop_token st) {
      std::latch wake(1);
      std::stop_callback cb(st, [&] { wake.count_down(); });
      wake.wait();
      seen.set_value(st.stop_requested());
    }));
    t.request_stop();
  }
  EXPECT_TRUE(seen.get_future().get());
  EXPECT_EQ(logs.count("thread stopper"), 0);
}

TEST(SleepFor, EndsAtTheDeadlineOrAtOnceOnStop) {
  EXPECT_TRUE(sleepFor({}, 1ms));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sleepFor(stopped.get_token(), std::chrono::hours(1)));
  // A stop requested while sleeping wakes the sleeper; were it not woken
  // the hour-long sleep would hang this test.
  std::promise<bool> result;
  std::latch entered(1);
  std::jthread sleeper([&](std::stop_token st) {
    entered.count_down();
    result.set_value(sleepFor(st, std::chrono::hours(1)));
  });
  entered.wait();
  sleeper.request_stop();
  EXPECT_FALSE(result.get_future().get());
  // A duration that would overflow the clock sleeps "forever", not never.
  std::promise<bool> forever;
  std::jthread longSleeper([&](std::stop_token st) {
    forever.set_value(sleepFor(st, std::chrono::steady_clock::duration::max()));
  });
  longSleeper.request_stop();
  EXPECT_FALSE(forever.get_future().get());
}

TEST(TaskGroup, StopAndJoinWakesEveryTaskAndAThrowingTaskHarmsNoOther) {
  testing::LogCapture logs;
  std::atomic<int> stoppedTasks{0};
  std::latch running(3);
  {
    TaskGroup g("shell request");
    for (int i = 0; i < 3; ++i) {
      g.start([&](std::stop_token st) {
        running.count_down();
        if (!sleepFor(st, std::chrono::hours(1))) ++stoppedTasks;
      });
    }
    std::promise<void> thrown;
    g.start([&](std::stop_token) {
      struct SetOnExit {
        std::promise<void>& p;
        ~SetOnExit() { p.set_value(); }
      } onExit{thrown};
      throw std::runtime_error("bad request");
    });
    thrown.get_future().wait();
    running.wait();
    // The thrown task's thread is finished and reaped by the next start.
    std::promise<void> ran;
    g.start([&](std::stop_token) { ran.set_value(); });
    ran.get_future().wait();
    g.stopAndJoin();
    EXPECT_EQ(stoppedTasks.load(), 3);
    // After the stop, nothing starts any more.
    bool late = false;
    g.start([&](std::stop_token) { late = true; });
    g.stopAndJoin();
    EXPECT_FALSE(late);
  }
  EXPECT_EQ(logs.count("thread shell request: uncaught exception: bad request"), 1);
}

}  // namespace
}  // namespace vormel
