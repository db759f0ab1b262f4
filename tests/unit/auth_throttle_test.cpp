#include "host/auth_throttle.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace vormel::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

AuthThrottle::Limits limits() {
  AuthThrottle::Limits l;
  l.base = milliseconds(500);
  l.maxDelay = seconds(8);
  l.maxWait = seconds(20);
  l.forgetAfter = seconds(600);
  l.maxEntries = 3;
  return l;
}

TEST(AuthThrottle, DelayDoublesPerFailureUpToTheCap) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());
  struct Case {
    unsigned failures;
    milliseconds delay;
  } cases[] = {{0, milliseconds(0)},   {1, milliseconds(500)},  {2, milliseconds(1000)},
               {4, milliseconds(4000)}, {5, milliseconds(8000)}, {40, milliseconds(8000)}};
  for (auto c : cases) EXPECT_EQ(t.delayAfter(c.failures), c.delay) << c.failures;
}

TEST(AuthThrottle, BurstFromOneSourceIsSpacedWhileOthersPassAtOnce) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());
  const auto start = clock->now();
  // First attempt is answered at once; it fails.
  EXPECT_EQ(t.reserve("10.0.0.9"), start);
  t.failed("10.0.0.9");
  // Three more arrive together: each waits one more delay than the last.
  auto a = t.reserve("10.0.0.9");
  auto b = t.reserve("10.0.0.9");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, start + milliseconds(500));
  EXPECT_EQ(*b, start + milliseconds(1000));
  // The owner at another address is never delayed.
  EXPECT_EQ(t.reserve("192.168.1.20"), start);
  // After more failures the delay grows, and a turn beyond maxWait is
  // refused outright instead of holding a connection.
  clock->advance(milliseconds(1000));
  for (int i = 0; i < 4; ++i) t.failed("10.0.0.9");  // 5 in a row: 8 s each
  std::optional<Clock::time_point> last;
  int answered = 0;
  while (auto turn = t.reserve("10.0.0.9")) {
    last = turn;
    ++answered;
    ASSERT_LT(answered, 10);
  }
  EXPECT_GT(answered, 0);
  EXPECT_LE(*last - clock->now(), seconds(20));
  // A success resets the source.
  t.succeeded("10.0.0.9");
  EXPECT_EQ(t.reserve("10.0.0.9"), clock->now());
}

TEST(AuthThrottle, TableIsBoundedAndForgets) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());
  t.failed("a");
  clock->advance(seconds(1));
  t.failed("b");
  clock->advance(seconds(1));
  t.failed("c");
  clock->advance(seconds(1));
  t.failed("d");  // full: "a", seen longest ago, makes room
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.reserve("a"), clock->now());
  EXPECT_GT(*t.reserve("d"), clock->now());
  // Idle entries are forgotten.
  clock->advance(seconds(601));
  EXPECT_EQ(t.reserve("d"), clock->now());
}

}  // namespace
}  // namespace vormel::host
