// A real host on a headless GNOME desktop: "auto" picks the GNOME back end
// in a Wayland session and says why, the colours a Wayland client paints
// reach the viewer's decoder, the windows list says why it is empty, and a
// monitor added while streaming reaches the viewer's list.
#include <gtest/gtest.h>

#ifdef VORMEL_HAVE_WAYLAND

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/video_header.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/mutter_fixture.h"
#include "support/mutter_virtual_monitor.h"
#include "support/viewer.h"
#include "unit/video_colour.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::MutterFixture;
using testing::TestViewer;
using Clock = std::chrono::steady_clock;

// The host in the desktop's session, as the supervisor would start it there.
HostProcess::Options gnomeHost(const MutterFixture& f, const std::string& backend = "auto") {
  HostProcess::Options o;
  o.password = "pw";
  o.backend = backend;
  o.env = {"XDG_RUNTIME_DIR=" + f.runtimeDir(), "DBUS_SESSION_BUS_ADDRESS=" + f.busAddress(),
           "WAYLAND_DISPLAY=" + f.waylandDisplay(), "XDG_SESSION_TYPE=wayland", "DISPLAY="};
  return o;
}

// The test client on the fixture's display, its lines in a log file.
struct PaintClient {
  PaintClient(const MutterFixture& f, const std::string& args) : logPath(f.dir() + "/client.log") {
    proc = testing::ChildProcess("sh", {"-c", "exec " + f.shellEnv() + VORMEL_WL_CLIENT_BIN + " " + args}, logPath);
  }
  bool waitLine(const std::string& prefix) {
    for (auto until = Clock::now() + 20s; Clock::now() < until;) {
      std::ifstream in(logPath);
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with(prefix)) return true;
      }
      if (!proc.alive()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string output() const {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string logPath;
  testing::ChildProcess proc;
};

TEST(WaylandHost, PaintedColoursReachTheViewer) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 1280, 720);
  struct Colour {
    int r, g, b;
  };
  const Colour bands[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  PaintClient client(*f, "--fullscreen --colors ff0000,00ff00,0000ff,ffffff");
  ASSERT_TRUE(client.waitLine("ready 1280 720")) << client.output();

  HostProcess host(gnomeHost(*f));
  ASSERT_TRUE(host.waitLog("capture back end: gnome (a Wayland session (XDG_SESSION_TYPE=wayland) and "
                           "org.gnome.Mutter.RemoteDesktop is on the session bus)"))
      << host.logText();
  TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  auto cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg) << host.logText();
  EXPECT_EQ((*cfg)["w"], 1280);
  EXPECT_EQ((*cfg)["h"], 720);
  auto windows = v.nextJSON("windows");
  ASSERT_TRUE(windows);
  EXPECT_TRUE((*windows)["list"].empty());
  EXPECT_FALSE(windows->value("unavailable", "").empty()) << windows->dump();

  testing::ColourDecoder dec(false);
  constexpr double kTolerance = 8;
  std::string seen;
  bool all = false;
  for (auto until = Clock::now() + 30s; !all && Clock::now() < until;) {
    auto frame = v.nextFrame(10s);
    ASSERT_TRUE(frame) << v.lastError << host.logText();
    if (frame->size() <= protocol::kVideoHeaderSize) continue;
    ASSERT_TRUE(dec.decode(std::span(*frame).subspan(protocol::kVideoHeaderSize)));
    if (dec.last.width != 1280) continue;
    all = true;
    seen.clear();
    for (int i = 0; i < 4; ++i) {
      auto rgb = dec.last.meanRGB(i * 320 + 120, 60, 80, 80);
      ASSERT_TRUE(rgb);
      seen += "(" + std::to_string((*rgb)[0]) + "," + std::to_string((*rgb)[1]) + "," + std::to_string((*rgb)[2]) + ") ";
      all = all && std::abs((*rgb)[0] - bands[i].r) <= kTolerance && std::abs((*rgb)[1] - bands[i].g) <= kTolerance &&
            std::abs((*rgb)[2] - bands[i].b) <= kTolerance;
    }
  }
  EXPECT_TRUE(all) << "bands came back as " << seen;
}

TEST(WaylandHost, AMonitorAddedWhileStreamingReachesTheList) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 800, 600);
  f->applyEnv();  // the virtual monitor's consumer uses this desktop's PipeWire
  HostProcess host(gnomeHost(*f, "gnome"));
  ASSERT_TRUE(host.waitLog("capture back end: gnome (chosen on the command line)")) << host.logText();
  TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  ASSERT_TRUE(v.nextJSON("config"));
  auto list = v.nextJSON("monitors");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["list"].size(), 1u) << list->dump();
  ASSERT_TRUE(v.nextFrame(20s)) << host.logText();

  testing::VirtualMonitor extra(*f);
  ASSERT_TRUE(extra.ok()) << extra.error();
  list = v.nextJSONWhere(
      [](const nlohmann::json& j) { return j.value("type", "") == "monitors" && j["list"].size() == 2; }, 30s);
  ASSERT_TRUE(list) << host.logText();
  EXPECT_EQ((*list)["list"][(*list)["active"].get<int>()]["w"], 800) << list->dump();
  // The picture goes on after the session was made again for the new layout,
  // and follows what is painted on the first monitor.
  PaintClient client(*f, "--fullscreen --colors ffffff");
  ASSERT_TRUE(client.waitLine("ready")) << client.output();
  v.send({{"type", "request-keyframe"}});
  bool more = false;
  for (int i = 0; i < 50 && !more; ++i) {
    auto frame = v.nextFrame(20s);
    ASSERT_TRUE(frame) << v.lastError << host.logText();
    more = frame->size() > protocol::kVideoHeaderSize;
  }
  EXPECT_TRUE(more);
}

TEST(WaylandHost, ForcedGnomeFailsPlainlyWithoutMutter) {
  HostProcess::Options o;
  o.password = "pw";
  o.backend = "gnome";
  o.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vormel-bus", "XDG_SESSION_TYPE=wayland"};
  HostProcess host(o);
  EXPECT_TRUE(host.waitLog("capture back end gnome is not available")) << host.logText();
}

}  // namespace
}  // namespace vormel

#endif  // VORMEL_HAVE_WAYLAND
