// The portal session against a portal of the tests' own on a private session
// bus (support/fake_portal.h; why not the real wlroots portal is said there):
// the Request/Response exchange, the restore token kept 0600 and used at the
// next start without asking, a token the portal no longer holds said plainly
// and asked again, refusals as errors of their own, the missing remote
// desktop said in words, and input through a remote-desktop session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

#ifdef VORMEL_HAVE_WAYLAND
#include "platform/wayland/portal_session.h"
#include "support/fake_portal.h"
#include "support/log_capture.h"

namespace vormel::platform::wayland {
namespace {

using testing::FakePortal;
using testing::LogCapture;
using testing::TempDir;

constexpr const char* kRevokedNote =
    "the saved permission to share this desktop is no longer valid (revoked on the desktop, or expired): "
    "asking on the desktop again";

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

PortalOptions optionsFor(const FakePortal& portal, const std::string& tokenPath) {
  PortalOptions o;
  o.busAddress = portal.bus();
  o.tokenPath = tokenPath;
  o.responseTimeout = std::chrono::seconds(60);
  return o;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(TokenStore, KeepsOneLine0600AndIgnoresWhatIsNotAToken) {
  TempDir dir;
  const RestoreTokenStore store(dir / "cfg/portal-restore-token");
  EXPECT_EQ(store.load(), "");  // no file: no token
  const mode_t old = ::umask(0);
  ASSERT_TRUE(store.save("abc-123"));
  ::umask(old);
  EXPECT_EQ(fileMode(store.path()), 0600u);
  EXPECT_EQ(fileText(store.path()), "abc-123\n");
  EXPECT_EQ(store.load(), "abc-123");
  { std::ofstream(store.path()) << std::string(4096, 'x') << "\n"; }
  EXPECT_EQ(store.load(), "");  // far longer than any token
  store.clear();
  EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST(TokenStore, LivesBesideTheSettings) {
  TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(RestoreTokenStore::defaultPath(), dir.path() + "/vormel/portal-restore-token");
  if (old != nullptr) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(PortalSession, NoPortalOnTheBusIsSaid) {
  PortalOptions unreachable;
  unreachable.busAddress = "unix:path=/nonexistent/vormel-bus";
  auto a = PortalSession::start(unreachable);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(kPortalMissing)) << a.error().message();

  FakePortal nothing({.serve = false});
  ASSERT_TRUE(!nothing.bus().empty());
  auto b = PortalSession::start(optionsFor(nothing, ""));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(kPortalMissing)) << b.error().message();
  EXPECT_NE(b.error().message().find("no screen-cast portal on the session bus"), std::string::npos)
      << b.error().message();
}

TEST(PortalSession, StreamsWithoutRemoteDesktopAndSaysInputIsUnavailable) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  TempDir cfg;
  const std::string tokenPath = cfg / "portal-restore-token";
  LogCapture logs;
  auto s = PortalSession::start(optionsFor(portal, tokenPath));
  ASSERT_TRUE(s) << s.error().message();
  const auto& streams = (*s)->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].nodeId, 42u);
  EXPECT_EQ(streams[0].id, "42");
  EXPECT_EQ(streams[0].width, 1280);
  EXPECT_EQ(streams[0].height, 720);
  EXPECT_FALSE((*s)->restored());
  EXPECT_EQ(portal.asked(), 1);
  EXPECT_TRUE(contains(portal.calls(), "CreateSession org.freedesktop.portal.ScreenCast"));
  EXPECT_TRUE(contains(portal.calls(), "SelectSources types=1 persist=2"));

  EXPECT_FALSE((*s)->inputAvailable());
  EXPECT_EQ((*s)->inputUnavailableReason(),
            "input is unavailable on this desktop: its portal offers screen sharing but no remote desktop "
            "(org.freedesktop.portal.RemoteDesktop; wlroots compositors such as sway have none), so pointer and "
            "keyboard cannot reach it; the picture still streams");
  EXPECT_TRUE(logs.has("portal: input is unavailable on this desktop"));
  auto click = (*s)->pointerButton(272, true);
  ASSERT_FALSE(click);
  EXPECT_TRUE(click.error().is(kPortalNoInput));

  auto fd = (*s)->openPipeWireRemote();
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(fd->valid());
  EXPECT_TRUE((*s)->open());

  // The granted token, kept 0600 beside the settings.
  ASSERT_EQ(portal.held().size(), 1u);
  EXPECT_EQ(fileText(tokenPath), *portal.held().begin() + "\n");
  EXPECT_EQ(fileMode(tokenPath), 0600u);
  s->reset();
  EXPECT_TRUE(contains(portal.calls(), "Close"));  // the session is closed with the object
}

TEST(PortalSession, TheSavedTokenIsUsedAgainWithoutAsking) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  TempDir cfg;
  const std::string tokenPath = cfg / "portal-restore-token";
  ASSERT_TRUE(PortalSession::start(optionsFor(portal, tokenPath)));
  const std::string first = RestoreTokenStore(tokenPath).load();
  ASSERT_FALSE(first.empty());

  LogCapture logs;
  auto again = PortalSession::start(optionsFor(portal, tokenPath));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->restored());
  EXPECT_EQ((*again)->tokenNote(), "");
  EXPECT_EQ(portal.asked(), 1);  // only the first start asked
  ASSERT_EQ(portal.tokensSent().size(), 2u);
  EXPECT_EQ(portal.tokensSent()[0], "");
  EXPECT_EQ(portal.tokensSent()[1], first);
  EXPECT_TRUE(logs.has("portal: sharing 1 stream(s) (with the saved permission)"));
  // A token is spent when used: the new one replaces it in the file.
  const std::string second = RestoreTokenStore(tokenPath).load();
  EXPECT_NE(second, first);
  EXPECT_EQ(portal.held(), std::set<std::string>{second});
  EXPECT_EQ(fileMode(tokenPath), 0600u);
}

// A token the portal no longer holds: revoked on the desktop, or one it never
// knew (expired and forgotten, or from another machine's settings).
TEST(PortalSession, ATokenNoLongerValidIsSaidAndAskedAgain) {
  struct Case {
    const char* name;
    bool revoke;
  };
  for (const Case c : {Case{"revoked", true}, Case{"unknown", false}}) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    ASSERT_TRUE(portal.ok());
    TempDir cfg;
    const std::string tokenPath = cfg / "portal-restore-token";
    const RestoreTokenStore store(tokenPath);
    if (c.revoke) {
      ASSERT_TRUE(PortalSession::start(optionsFor(portal, tokenPath)));
      portal.revokeAll();
    } else {
      ASSERT_TRUE(store.save("0f1e2d3c-dead-beef-0000-123456789abc"));
    }
    const std::string stale = store.load();
    const int askedBefore = portal.asked();
    LogCapture logs;
    auto again = PortalSession::start(optionsFor(portal, tokenPath));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE((*again)->restored());
    EXPECT_EQ((*again)->tokenNote(), kRevokedNote);
    EXPECT_TRUE(logs.has(std::string("portal: ") + kRevokedNote));
    EXPECT_EQ(portal.asked(), askedBefore + 1);
    EXPECT_EQ(portal.tokensSent().back(), "");  // the stale token is not offered
    const std::string fresh = store.load();
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(portal.held(), std::set<std::string>{fresh});
  }
}

TEST(PortalSession, ARefusalIsAnErrorOfItsOwnAndKeepsNoToken) {
  struct Case {
    uint32_t answer;
    const char* message;
  };
  for (const Case c : {Case{1, "portal: ScreenCast.Start: the desktop's user declined to share the screen"},
                       Case{2, "portal: ScreenCast.Start: the portal refused the request (response 2)"}}) {
    SCOPED_TRACE(c.answer);
    FakePortal portal({.userAnswer = c.answer});
    ASSERT_TRUE(portal.ok());
    TempDir cfg;
    const std::string tokenPath = cfg / "portal-restore-token";
    auto s = PortalSession::start(optionsFor(portal, tokenPath));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(kPortalRefused));
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(tokenPath));
  }
}

// The user said no after revoking: the stale token is gone, nothing granted.
TEST(PortalSession, ARevokedTokenThenARefusalLeavesNoToken) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  TempDir cfg;
  const std::string tokenPath = cfg / "portal-restore-token";
  ASSERT_TRUE(PortalSession::start(optionsFor(portal, tokenPath)));
  portal.revokeAll();
  portal.setUserAnswer(1);
  auto s = PortalSession::start(optionsFor(portal, tokenPath));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kPortalRefused));
  EXPECT_FALSE(std::filesystem::exists(tokenPath));
}

TEST(PortalSession, RemoteDesktopCarriesInputAndPersistsOnTheDevices) {
  FakePortal portal({.remoteDesktop = true});
  ASSERT_TRUE(portal.ok());
  TempDir cfg;
  const std::string tokenPath = cfg / "portal-restore-token";
  auto s = PortalSession::start(optionsFor(portal, tokenPath));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->inputAvailable());
  EXPECT_EQ((*s)->inputUnavailableReason(), "");
  const auto calls = portal.calls();
  EXPECT_TRUE(contains(calls, "CreateSession org.freedesktop.portal.RemoteDesktop"));
  EXPECT_TRUE(contains(calls, "SelectSources types=1 persist="));  // persisted through the devices instead
  EXPECT_TRUE(contains(calls, "SelectDevices types=3 persist=2"));
  EXPECT_FALSE(RestoreTokenStore(tokenPath).load().empty());

  ASSERT_TRUE((*s)->pointerMotionAbsolute(42, 100, 200));
  ASSERT_TRUE((*s)->pointerButton(272, true));
  ASSERT_TRUE((*s)->pointerButton(272, false));
  ASSERT_TRUE((*s)->pointerAxisDiscrete(0, -1));
  ASSERT_TRUE((*s)->pointerAxis(0, 15));
  ASSERT_TRUE((*s)->keyboardKeycode(30, true));
  ASSERT_TRUE((*s)->keyboardKeysym(0xe9, true));
  // Calls from one connection arrive in order: once this one is answered,
  // the events before it are in.
  ASSERT_TRUE((*s)->openPipeWireRemote());
  std::vector<std::string> input;
  for (const auto& c : portal.calls()) {
    if (c.rfind("Notify", 0) == 0) input.push_back(c);
  }
  EXPECT_EQ(input, (std::vector<std::string>{
                       "NotifyPointerMotionAbsolute 42 100 200", "NotifyPointerButton 272 1",
                       "NotifyPointerButton 272 0", "NotifyPointerAxisDiscrete 0 -1", "NotifyPointerAxis 0 15",
                       "NotifyKeyboardKeycode 30 1", "NotifyKeyboardKeysym 233 1"}));
}

TEST(PortalSession, TheDesktopClosingTheSessionIsNoticed) {
  FakePortal portal({.remoteDesktop = true});
  ASSERT_TRUE(portal.ok());
  auto s = PortalSession::start(optionsFor(portal, ""));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->open());
  LogCapture logs;
  portal.closeSessions();
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !closed && std::chrono::steady_clock::now() < until;) {
    closed = !(*s)->open();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(closed);
  EXPECT_TRUE(logs.has("portal: the desktop closed the screen-sharing session"));
  auto key = (*s)->keyboardKeycode(30, true);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is(kPortalNoInput));
}

// The session bus goes away (the user logged out): the session is over too.
TEST(PortalSession, ALostBusClosesTheSession) {
  auto portal = std::make_unique<FakePortal>();
  ASSERT_TRUE(portal->ok());
  auto s = PortalSession::start(optionsFor(*portal, ""));
  ASSERT_TRUE(s) << s.error().message();
  LogCapture logs;
  portal.reset();  // its dbus-daemon ends with it
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !closed && std::chrono::steady_clock::now() < until;) {
    closed = !(*s)->open();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(logs.has("portal: the session bus connection was lost"));
}

}  // namespace
}  // namespace vormel::platform::wayland

#else

TEST(PortalSession, BuiltWithoutWayland) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << "built without libpipewire-0.3 or libsystemd";
  GTEST_SKIP() << "built without the Wayland back ends";
}

#endif
