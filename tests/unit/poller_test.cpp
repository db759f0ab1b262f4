// The poller runs each watch once: when its socket has something to read
// (bytes or the peer's end), when its deadline passes, or at stop; a
// cancelled watch never runs; watches made after the stop run at once.
#include "net/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "base/fd.h"

namespace vormel::net {
namespace {

using namespace std::chrono_literals;
using Event = Poller::Event;
using Clock = Poller::Clock;

struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Waits for one watch's event.
std::future<Event> watchOnce(Poller& p, int fd, Clock::time_point deadline, Poller::Id* id = nullptr) {
  auto done = std::make_shared<std::promise<Event>>();
  auto f = done->get_future();
  Poller::Id got = p.watch(fd, deadline, [done](Event e) { done->set_value(e); });
  if (id) *id = got;
  return f;
}

TEST(Poller, EachWatchFiresOnceForWhatItWaitsFor) {
  auto p = Poller::start(2);
  ASSERT_TRUE(p) << p.error().message();
  Poller& poller = **p;

  SocketPair bytes, hangup, silent;
  auto onBytes = watchOnce(poller, bytes.b.get(), {});
  auto onHangup = watchOnce(poller, hangup.b.get(), {});
  auto onDeadline = watchOnce(poller, silent.b.get(), Clock::now() + 50ms);
  auto timerOnly = watchOnce(poller, -1, Clock::now() + 20ms);
  ASSERT_EQ(::write(bytes.a.get(), "x", 1), 1);
  hangup.a.reset();
  EXPECT_EQ(onBytes.get(), Event::kReadable);
  EXPECT_EQ(onHangup.get(), Event::kReadable);
  EXPECT_EQ(onDeadline.get(), Event::kDeadline);
  EXPECT_EQ(timerOnly.get(), Event::kDeadline);

  // A watch that fired is gone: the same socket can be watched again, and
  // is readable still (nothing took the byte).
  EXPECT_EQ(watchOnce(poller, bytes.b.get(), {}).get(), Event::kReadable);
  EXPECT_EQ(poller.watching(), 0u);
}

TEST(Poller, CancelledWatchesNeverRunAndStopEndsTheRest) {
  auto p = Poller::start(2);
  ASSERT_TRUE(p);
  Poller& poller = **p;
  SocketPair s;
  std::atomic<int> ran{0};
  Poller::Id id = poller.watch(s.b.get(), Clock::now() + 30ms, [&](Event) { ++ran; });
  EXPECT_TRUE(poller.cancel(id));
  EXPECT_FALSE(poller.cancel(id));
  ASSERT_EQ(::write(s.a.get(), "x", 1), 1);

  // Many waiting at once, on sockets and timers far away.
  std::mutex mu;
  std::vector<Event> seen;
  std::vector<SocketPair> idle(50);
  for (auto& i : idle) {
    poller.watch(i.b.get(), Clock::now() + 1h, [&](Event e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
    });
  }
  poller.watch(-1, Clock::now() + 1h, [&](Event e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  EXPECT_EQ(poller.watching(), 51u);
  poller.stop();
  EXPECT_EQ(seen, std::vector<Event>(51, Event::kStopped));
  EXPECT_EQ(ran.load(), 0);

  // After the stop a watch runs at once, on the caller's thread.
  Event late = Event::kReadable;
  poller.watch(s.b.get(), {}, [&](Event e) { late = e; });
  EXPECT_EQ(late, Event::kStopped);
}

// A callback may watch again (a connection parks itself after each
// message): a socket fed one byte at a time is woken once per byte.
TEST(Poller, CallbacksWatchAgain) {
  auto p = Poller::start(1);
  ASSERT_TRUE(p);
  Poller& poller = **p;
  SocketPair s;
  std::promise<int> done;
  int got = 0;
  std::function<void(Event)> again = [&](Event e) {
    char c;
    if (e != Event::kReadable || ::read(s.b.get(), &c, 1) != 1) return done.set_value(-1);
    if (++got == 20) return done.set_value(got);
    poller.watch(s.b.get(), Clock::now() + 30s, again);
    ASSERT_EQ(::write(s.a.get(), "y", 1), 1);
  };
  poller.watch(s.b.get(), Clock::now() + 30s, again);
  ASSERT_EQ(::write(s.a.get(), "y", 1), 1);
  EXPECT_EQ(done.get_future().get(), 20);
}

}  // namespace
}  // namespace vormel::net
