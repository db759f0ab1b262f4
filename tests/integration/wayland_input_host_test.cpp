// A real host on a headless GNOME desktop, played by a viewer: a click lands
// on the intended pixel of our own Wayland client, shifted keys, accented and
// Korean text and the wheel reach it, and the clipboard goes both ways with
// wl-clipboard's wl-copy and wl-paste.
#include <gtest/gtest.h>

#ifdef VORMEL_HAVE_WAYLAND

#include <algorithm>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/mutter_fixture.h"
#include "support/run_command.h"
#include "support/viewer.h"
#include "support/wl_client.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::MutterFixture;
using testing::TestViewer;

class WaylandInputHost : public ::testing::Test {
 protected:
  void SetUp() override {
    VORMEL_REQUIRE_MUTTER(f_, 1280, 720);
    f_->applyEnv();  // the client and wl-clipboard run on this desktop
    client_ = std::make_unique<testing::WaylandTestClient>(f_->dir() + "/client.log",
                                                           std::vector<std::string>{"--fullscreen"});
    ASSERT_TRUE(client_->waitLine("ready 1280 720")) << client_->log();
    HostProcess::Options o;
    o.password = "pw";
    o.backend = "gnome";
    o.env = {"XDG_RUNTIME_DIR=" + f_->runtimeDir(), "DBUS_SESSION_BUS_ADDRESS=" + f_->busAddress(),
             "WAYLAND_DISPLAY=" + f_->waylandDisplay(), "XDG_SESSION_TYPE=wayland", "DISPLAY="};
    host_ = std::make_unique<HostProcess>(o);
    v_ = std::make_unique<TestViewer>(*host_, "pw");
    ASSERT_TRUE(v_->connected()) << v_->error;
    ASSERT_TRUE(v_->nextJSON("config")) << host_->logText();
    ASSERT_TRUE(client_->waitLine("keyboard-enter")) << client_->log();
    // Mutter shows a new window growing from its middle: until it has its
    // full size a point of the screen is another of the window's.
    int n = 0;
    ASSERT_TRUE(testing::waitFor(
        [&] {
          const int at = 10 + (n++ % 2);
          const size_t from = client_->count();
          mouse(at, at, 0, "move");
          return client_->waitLine(motion(at, at), from, 200ms);
        },
        20s))
        << client_->log() << host_->logText();
  }

  static std::string motion(int x, int y) {
    return "motion " + std::to_string(x) + ".00 " + std::to_string(y) + ".00";
  }
  void mouse(int x, int y, int btn, const char* action) {
    EXPECT_TRUE(v_->send({{"type", "mouse"}, {"x", x}, {"y", y}, {"btn", btn}, {"action", action}}));
  }
  void key(const char* code, const char* action, bool shift) {
    EXPECT_TRUE(v_->send({{"type", "key"}, {"code", code}, {"action", action}, {"shift", shift}, {"ctrl", false},
                          {"alt", false}}));
  }
  // The client's lines from `from` on that start with one of the prefixes.
  std::vector<std::string> linesFrom(size_t from, std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    const auto all = client_->lines();
    for (size_t i = from; i < all.size(); ++i) {
      for (const char* p : prefixes) {
        if (all[i].rfind(p, 0) == 0) out.push_back(all[i]);
      }
    }
    return out;
  }
  std::string sh(const std::string& cmd) {
    int st = 0;
    return testing::runCommand(f_->shellEnv() + cmd, &st);
  }

  std::unique_ptr<MutterFixture> f_;
  std::unique_ptr<testing::WaylandTestClient> client_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<TestViewer> v_;
};

TEST_F(WaylandInputHost, ClicksKeysTextAndWheelReachTheClient) {
  // A click on the picture's pixel lands on that pixel of the client.
  size_t from = client_->count();
  mouse(321, 123, 0, "down");
  mouse(321, 123, 0, "up");
  mouse(1000, 600, 2, "down");
  mouse(1000, 600, 2, "up");
  EXPECT_TRUE(client_->waitLine("button 273 up", from)) << client_->log();
  EXPECT_EQ(linesFrom(from, {"motion", "button"}),
            (std::vector<std::string>{motion(321, 123), "button 272 down", motion(321, 123), "button 272 up",
                                      motion(1000, 600), "button 273 down", motion(1000, 600), "button 273 up"}));

  // Shifted keys, a plain one, then text with accented and Korean letters.
  from = client_->count();
  key("KeyA", "down", true);
  key("KeyA", "up", true);
  key("Digit2", "down", true);
  key("Digit2", "up", true);
  key("KeyZ", "down", false);
  key("KeyZ", "up", false);
  EXPECT_TRUE(v_->send({{"type", "text"}, {"text", "q\u00e9\ud55c\uae00."}}));
  EXPECT_TRUE(client_->waitLine("text .", from)) << client_->log();
  EXPECT_EQ(linesFrom(from, {"text", "paste"}),
            (std::vector<std::string>{"text A", "text @", "text z", "text q", "paste \u00e9", "paste \ud55c",
                                      "paste \uae00", "text ."}));

  // The web client's scroll down (browser deltaY 120, sent negated) is three
  // steps down; a small delta, as a touchpad sends, scrolls smoothly.
  from = client_->count();
  EXPECT_TRUE(v_->send({{"type", "wheel"}, {"dx", 0}, {"dy", -120}}));
  EXPECT_TRUE(v_->send({{"type", "wheel"}, {"dx", 0}, {"dy", 40}}));
  EXPECT_TRUE(v_->send({{"type", "wheel"}, {"dx", 0}, {"dy", -8}}));
  EXPECT_TRUE(client_->waitLine("axis-source finger", from)) << client_->log();
  // A fifth of a line, 10 units a line (Mutter's fixed point may round it down by 1/256).
  const std::string smooth = client_->waitPrefix("axis vertical 1.99", from, 2s) + client_->waitPrefix("axis vertical 2.00", from, 2s);
  EXPECT_FALSE(smooth.empty()) << client_->log();
  EXPECT_EQ(linesFrom(from, {"axis-discrete"}),
            (std::vector<std::string>{"axis-discrete vertical 1", "axis-discrete vertical 1",
                                      "axis-discrete vertical 1", "axis-discrete vertical -1"}));
  EXPECT_TRUE(v_->sync(1));
}

TEST_F(WaylandInputHost, ClipboardBothWays) {
  // A copy on the desktop reaches the viewer.
  sh("wl-copy 'copied on the desktop \u00e9'");
  auto clip = v_->nextJSONWhere(
      [](const nlohmann::json& j) {
        return j.value("type", "") == "clipboard" && j.value("text", "") == "copied on the desktop \u00e9";
      },
      20s);
  EXPECT_TRUE(clip) << host_->logText();
  // The viewer's text is what the desktop pastes, and is not pushed back.
  EXPECT_TRUE(v_->send({{"type", "clipboard-set"}, {"text", "from the viewer \ud55c"}}));
  EXPECT_TRUE(testing::waitFor([&] { return sh("wl-paste -n") == "from the viewer \ud55c"; }, 20s))
      << host_->logText();
  // A paste in the client reads it too.
  const size_t from = client_->count();
  key("ControlLeft", "down", false);
  EXPECT_TRUE(v_->send({{"type", "key"}, {"code", "KeyV"}, {"action", "down"}, {"shift", false}, {"ctrl", true},
                        {"alt", false}}));
  EXPECT_TRUE(v_->send({{"type", "key"}, {"code", "KeyV"}, {"action", "up"}, {"shift", false}, {"ctrl", true},
                        {"alt", false}}));
  key("ControlLeft", "up", false);
  EXPECT_TRUE(client_->waitLine("paste from the viewer \ud55c", from)) << client_->log();
}

}  // namespace
}  // namespace vormel

#else

TEST(WaylandInputHost, BuiltWithoutWayland) { GTEST_SKIP() << "the Wayland back ends are not built"; }

#endif  // VORMEL_HAVE_WAYLAND
