// MutterSession against a real headless Mutter on a private bus.
#include <gtest/gtest.h>

#ifdef VORMEL_HAVE_WAYLAND

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <systemd/sd-bus.h>

#include "platform/wayland/mutter_session.h"
#include "support/mutter_fixture.h"

namespace vormel::platform::wayland {
namespace {

using testing::MutterFixture;

MutterSessionOptions on(const MutterFixture& f) {
  MutterSessionOptions o;
  o.busAddress = f.busAddress();
  return o;
}

TEST(MutterSession, StartsWithAStreamPerMonitor) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 1280, 720);
  ASSERT_TRUE(mutterRemoteDesktopPresent(f->busAddress()));
  auto s = MutterSession::start(on(*f));
  ASSERT_TRUE(s) << s.error().message() << "\n" << f->log("mutter");
  auto& session = **s;
  EXPECT_EQ(session.generation(), 1u);
  EXPECT_FALSE(session.sessionId().empty());
  EXPECT_TRUE(session.remoteDesktopPath().starts_with("/org/gnome/Mutter/RemoteDesktop/Session/"));

  auto monitors = session.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].connector, "Meta-0");
  EXPECT_FALSE(monitors[0].name.empty());
  EXPECT_EQ(monitors[0].w, 1280);
  EXPECT_EQ(monitors[0].h, 720);
  EXPECT_TRUE(monitors[0].primary);

  auto streams = session.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NE(streams[0].nodeId, 0u);
  EXPECT_EQ(streams[0].connector, "Meta-0");
  EXPECT_TRUE(streams[0].path.starts_with("/org/gnome/Mutter/ScreenCast/Stream/"));
  EXPECT_EQ(streams[0].w, 1280);
  EXPECT_EQ(streams[0].h, 720);
  EXPECT_EQ(session.stream("Meta-0"), streams[0]);
  EXPECT_FALSE(session.stream("DP-9"));

  // Methods of the session reach Mutter: a pointer motion on the stream, and
  // a bad call comes back as an error naming the method.
  EXPECT_TRUE(session.call("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sdd", streams[0].path.c_str(), 10.0, 20.0);
  }));
  EXPECT_TRUE(session.post("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sdd", streams[0].path.c_str(), 30.0, 40.0);
  }));
  auto bad = session.call("NoSuchMethod");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kMutterCallError));
  EXPECT_NE(bad.error().message().find("NoSuchMethod"), std::string::npos);
  EXPECT_FALSE(session.closed());
}

TEST(MutterSession, FailsPlainlyWithoutMutter) {
  // A bus that does not exist, and a desktop bus whose compositor is gone.
  MutterSessionOptions o;
  o.busAddress = "unix:path=/nonexistent/vormel-bus";
  auto none = MutterSession::start(o);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kMutterUnavailableError));
  EXPECT_FALSE(mutterRemoteDesktopPresent(o.busAddress));

  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 640, 480);
  auto s = MutterSession::start(on(*f));
  ASSERT_TRUE(s) << s.error().message();
  std::mutex mu;
  std::condition_variable cv;
  bool told = false;
  (*s)->setChangeHandler([&] {
    std::lock_guard lk(mu);
    told = true;
    cv.notify_all();
  });
  f->stopCompositor();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return told && (*s)->closed(); }));
  }
  EXPECT_FALSE((*s)->closedReason().empty());
  auto after = (*s)->call("Stop");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kMutterClosedError) || after.error().is(kMutterCallError));
  auto again = MutterSession::start(on(*f));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kMutterUnavailableError)) << again.error().message();
}

}  // namespace
}  // namespace vormel::platform::wayland

#endif  // VORMEL_HAVE_WAYLAND
