// The portal capture back end with real pictures: the tests' own portal
// (support/fake_portal.h) grants the stream of a real headless Mutter and
// hands out a connection to that desktop's PipeWire, as a portal hands out
// its remote; what a Wayland client paints comes back through the encoder
// and a real decoder, and the portal closing the session ends the stream.
#include <gtest/gtest.h>

#ifdef VORMEL_HAVE_WAYLAND

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "capture/backend.h"
#include "platform/wayland/capture_portal.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/portal_session.h"
#include "support/child_process.h"
#include "support/fake_portal.h"
#include "support/mutter_fixture.h"
#include "unit/video_colour.h"

namespace vormel::platform::wayland {
namespace {

using namespace std::chrono_literals;
using testing::FakePortal;
using testing::MutterFixture;

// Collects access units and stream ends; waits are bounded.
class Recorder {
 public:
  Recorder() {
    callbacks.onFrame = [this](const uint8_t* d, int32_t n, bool, uint64_t, int32_t, int32_t) {
      std::lock_guard lock(mu_);
      units_.emplace_back(d, d + n);
      cv_.notify_all();
    };
    callbacks.onLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += std::string(line) + "\n";
    };
    callbacks.onStreamStopped = [this](std::string_view) {
      std::lock_guard lock(mu_);
      ++stopped_;
      cv_.notify_all();
    };
  }
  bool waitUnits(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return units_.size() >= n; });
  }
  bool waitStopped() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return stopped_ > 0; });
  }
  std::vector<std::vector<uint8_t>> units() {
    std::lock_guard lock(mu_);
    return units_;
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  capture::CaptureCallbacks callbacks;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> units_;
  std::string log_;
  int stopped_ = 0;
};

// The test client on the fixture's display; waits for its "ready" line.
bool paint(const MutterFixture& f, testing::ChildProcess& proc, const std::string& colours) {
  const std::string logPath = f.dir() + "/client.log";
  proc = testing::ChildProcess(
      "sh", {"-c", "exec " + f.shellEnv() + VORMEL_WL_CLIENT_BIN + " --fullscreen --colors " + colours}, logPath);
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("ready ")) return true;
    }
    if (!proc.alive()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A portal granting the Mutter stream `node` on the fixture's PipeWire.
struct Granted {
  std::unique_ptr<FakePortal> portal;
  std::shared_ptr<PortalSession> session;
};

Granted grant(const MutterFixture& f, uint32_t node) {
  Granted g;
  g.portal = std::make_unique<FakePortal>(testing::FakePortalOptions{
      .streams = {{node, 0, 0, 640, 480}}, .pipewireSocket = f.runtimeDir() + "/pipewire-0"});
  if (!g.portal->ok()) return g;
  PortalOptions o;
  o.busAddress = g.portal->bus();
  auto s = PortalSession::start(o);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return g;
  }
  g.session = std::shared_ptr<PortalSession>(std::move(*s));
  return g;
}

std::shared_ptr<MutterSession> mutterStream(const MutterFixture& f) {
  MutterSessionOptions o;
  o.busAddress = f.busAddress();
  auto s = MutterSession::start(o);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  return std::shared_ptr<MutterSession>(std::move(*s));
}

TEST(PortalCapture, PaintedColoursComeBackThroughThePortalsRemote) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 640, 480);
  // No applyEnv: the stream reaches PipeWire only through the portal's remote.
  testing::ChildProcess client;
  ASSERT_TRUE(paint(*f, client, "ff0000,0000ff"));
  auto mutter = mutterStream(*f);
  ASSERT_TRUE(mutter);
  ASSERT_EQ(mutter->streams().size(), 1u);
  auto g = grant(*f, mutter->streams()[0].nodeId);
  ASSERT_TRUE(g.session);

  Recorder rec;
  PortalCaptureBackend backend(rec.callbacks, g.session);
  auto displays = backend.enumDisplays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  const capture::Display& d = (*displays)[0];
  EXPECT_EQ(d.w, 640);
  EXPECT_EQ(d.h, 480);
  EXPECT_EQ(d.name, "Screen 1");
  EXPECT_TRUE(backend.enumWindows()->empty());
  EXPECT_EQ(backend.windowsUnavailable(),
            "the desktop portal shares whole screens with this host, so windows are not offered");

  ASSERT_TRUE(backend.pipelineStart(d.id, 30, 6000, false)) << rec.log();
  testing::ColourDecoder dec(false);
  size_t decoded = 0;
  constexpr double kTolerance = 8;
  const std::array<std::array<int, 3>, 2> bands = {{{255, 0, 0}, {0, 0, 255}}};
  bool all = false;
  std::string seen;
  // Keyframes until the picture settles (a loaded machine encodes the first
  // ones coarsely), within 60 s.
  for (auto until = std::chrono::steady_clock::now() + 60s; !all && std::chrono::steady_clock::now() < until;) {
    backend.pipelineForceKey();
    ASSERT_TRUE(rec.waitUnits(decoded + 1)) << rec.log();
    auto units = rec.units();
    for (; decoded < units.size(); ++decoded) ASSERT_TRUE(dec.decode(units[decoded]));
    if (dec.last.width != 640) continue;
    all = true;
    seen.clear();
    for (int i = 0; i < 2; ++i) {
      auto rgb = dec.last.meanRGB(i * 320 + 120, 60, 80, 80);  // the band's middle, away from the pointer
      ASSERT_TRUE(rgb);
      seen += "(" + std::to_string((*rgb)[0]) + "," + std::to_string((*rgb)[1]) + "," + std::to_string((*rgb)[2]) + ") ";
      for (int c = 0; c < 3; ++c) all = all && std::abs((*rgb)[c] - bands[i][c]) <= kTolerance;
    }
  }
  EXPECT_TRUE(all) << "bands came back as " << seen << "\n" << rec.log();
  EXPECT_GT(backend.picturesConverted(), 0u);
  EXPECT_TRUE(g.portal->calls().back() == "OpenPipeWireRemote");

  // The user stops sharing on the desktop: the portal closes the session.
  g.portal->closeSessions();
  EXPECT_TRUE(rec.waitStopped()) << rec.log();
  EXPECT_TRUE(backend.pipelineStop());
}

}  // namespace
}  // namespace vormel::platform::wayland

#else

#include <cstdlib>
#include <string>

TEST(PortalCapture, BuiltWithoutWayland) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << "built without libpipewire-0.3 or libsystemd";
  GTEST_SKIP() << "built without the Wayland back ends";
}

#endif
