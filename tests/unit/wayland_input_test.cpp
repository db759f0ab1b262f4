// The GNOME input and pasteboard back ends against a real headless Mutter:
// what they send arrives at our own Wayland client (which logs it), and
// wl-copy / wl-paste see the clipboard they keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/mutter_fixture.h"
#include "support/run_command.h"

#ifdef VORMEL_HAVE_WAYLAND
#include "input/input.h"
#include "platform/wayland/input_wayland.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pasteboard_wayland.h"
#include "support/wl_client.h"
#endif

namespace vormel::platform::wayland {
namespace {

using namespace std::chrono_literals;
using testing::MutterFixture;

TEST(URIList, FilesOfLocalFileURIs) {
#ifdef VORMEL_HAVE_WAYLAND
  const std::string list =
      "# copied\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/home/u/%C3%A9\nhttp://example.invalid/x\n"
      "file://otherhost/x\nfile:///bad%00nul\n\nfile:///last";
  EXPECT_EQ(MutterPasteboard::filesOfURIList(list),
            (std::vector<std::string>{"/tmp/a b.txt", "/home/u/\xC3\xA9", "/last"}));
  EXPECT_TRUE(MutterPasteboard::filesOfURIList("").empty());
#else
  GTEST_SKIP() << "built without the Wayland back ends";
#endif
}

#ifdef VORMEL_HAVE_WAYLAND

// One desktop for the suite: Mutter takes seconds to come up.
class WaylandInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mutter_ = MutterFixture::start(1280, 720);
    if (!mutter_) return;
    mutter_->applyEnv();
    MutterSessionOptions opts;
    opts.busAddress = mutter_->busAddress();
    auto s = MutterSession::start(opts);
    if (!s) {
      startError_ = s.error().message();
      return;
    }
    session_ = std::shared_ptr<MutterSession>(std::move(*s));
    auto pb = MutterPasteboard::create(session_);
    if (!pb) {
      startError_ = pb.error().message();
      return;
    }
    board_ = *pb;
    injector_ = std::make_shared<WaylandInjector>(session_, board_);
    client_ = std::make_unique<testing::WaylandTestClient>(mutter_->dir() + "/client.log",
                                                           std::vector<std::string>{"--fullscreen"});
  }
  static void TearDownTestSuite() {
    client_.reset();
    injector_.reset();
    board_.reset();
    session_.reset();
    mutter_.reset();
  }

  void SetUp() override {
    if (!mutter_) {
      if (MutterFixture::required()) FAIL() << "headless mutter is required under CI: " << MutterFixture::lastReason();
      GTEST_SKIP() << "headless mutter unavailable: " << MutterFixture::lastReason();
    }
    ASSERT_TRUE(session_) << startError_;
    ASSERT_TRUE(client_->waitLine("ready 1280 720")) << client_->log();
    in_ = std::make_unique<input::RemoteInput>(injector_);
    if (!focused_) {
      // The fullscreen client has the keyboard and, once the pointer moves, the pointer.
      ASSERT_TRUE(client_->waitLine("keyboard-enter")) << client_->log();
      // Mutter shows a new window growing from its middle: until it has its
      // full size a point of the screen is another of the window's.
      ASSERT_TRUE(testing::waitFor(
          [&] {
            static int n = 0;
            const int at = 10 + (n++ % 2);
            const size_t from = client_->count();
            in_->mouseMove(at, at);
            const std::string want = "motion " + std::to_string(at) + ".00 " + std::to_string(at) + ".00";
            return client_->waitLine(want, from, std::chrono::milliseconds(200));
          },
          std::chrono::seconds(15)))
          << client_->log();
      focused_ = true;
    }
  }

  // Runs a wl-paste command line until it prints want (wl-paste reads
  // through a surface of its own, which a loaded compositor may not focus
  // at once); what it printed last.
  std::string pasteUntil(const std::string& cmd, const std::string& want) {
    std::string got;
    testing::waitFor([&] { return (got = sh(cmd + " 2>/dev/null")) == want; }, std::chrono::seconds(10));
    return got;
  }

  std::string sh(const std::string& cmd) {
    int st = 0;
    std::string out = testing::runCommand(mutter_->shellEnv() + cmd, &st);
    return out;
  }

  static inline std::unique_ptr<MutterFixture> mutter_;
  static inline std::string startError_;
  static inline std::shared_ptr<MutterSession> session_;
  static inline std::shared_ptr<MutterPasteboard> board_;
  static inline std::shared_ptr<WaylandInjector> injector_;
  static inline std::unique_ptr<testing::WaylandTestClient> client_;
  static inline bool focused_ = false;
  std::unique_ptr<input::RemoteInput> in_;
};

TEST_F(WaylandInput, PointerLandsOnTheIntendedPixelWithButtons) {
  const struct {
    int btn;
    int x, y;
    const char* code;
  } cases[] = {{0, 101, 51, "272"}, {2, 1279, 719, "273"}, {1, 3, 700, "274"}};
  for (const auto& c : cases) {
    const size_t from = client_->count();
    in_->pressButton(c.x, c.y, c.btn);
    in_->releaseButton(c.x, c.y, c.btn);
    char motion[64];
    std::snprintf(motion, sizeof motion, "motion %d.00 %d.00", c.x, c.y);
    EXPECT_TRUE(client_->waitLine(motion, from)) << client_->log();
    EXPECT_TRUE(client_->waitLine(std::string("button ") + c.code + " down", from)) << client_->log();
    EXPECT_TRUE(client_->waitLine(std::string("button ") + c.code + " up", from)) << client_->log();
  }
  // Outside the monitor: clamped to its edge.
  const size_t from = client_->count();
  in_->mouseMove(5000, -20);
  EXPECT_TRUE(client_->waitLine("motion 1279.00 0.00", from)) << client_->log();
}

TEST_F(WaylandInput, ShiftedAndPlainKeysType) {
  const size_t from = client_->count();
  in_->keyDownCode("KeyA", true, false, false);
  in_->keyUpCode("KeyA", true, false, false);
  in_->keyDownCode("Digit1", true, false, false);
  in_->keyUpCode("Digit1", true, false, false);
  // A held Shift key, as the viewer sends it, then a plain key.
  in_->setModifier("ShiftLeft", true);
  in_->keyDownCode("ShiftLeft", false, false, false);
  in_->keyDownCode("KeyB", false, false, false);
  in_->keyUpCode("KeyB", false, false, false);
  in_->setModifier("ShiftLeft", false);
  in_->keyUpCode("ShiftLeft", false, false, false);
  in_->keyDownCode("KeyC", false, false, false);
  in_->keyUpCode("KeyC", false, false, false);
  ASSERT_TRUE(client_->waitLine("text c", from)) << client_->log();
  std::vector<std::string> typed;
  for (const auto& l : client_->lines()) {
    if (l.rfind("text ", 0) == 0) typed.push_back(l);
  }
  typed.erase(typed.begin(), typed.end() - 4);
  EXPECT_EQ(typed, (std::vector<std::string>{"text A", "text !", "text B", "text c"}));
  EXPECT_TRUE(client_->waitLine("key 30 down A", from));
}

TEST_F(WaylandInput, TextTheLayoutLacksIsPastedAndTheClipboardPutBack) {
  sh("wl-copy 'kept on the clipboard'");
  ASSERT_TRUE(testing::waitFor([&] { return board_->pbReadText() == "kept on the clipboard"; },
                               std::chrono::seconds(10)));
  const uint32_t seq = board_->pbSequence();
  const size_t from = client_->count();
  in_->typeText("x\xC3\xA9\xED\x95\x9C!");  // x é 한 !
  EXPECT_TRUE(client_->waitLine("text !", from)) << client_->log();
  std::vector<std::string> got;
  const auto all = client_->lines();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].rfind("text ", 0) == 0 || all[i].rfind("paste", 0) == 0) got.push_back(all[i]);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"text x", "paste \xC3\xA9", "paste \xED\x95\x9C", "text !"}));
  EXPECT_EQ(pasteUntil("wl-paste -n", "kept on the clipboard"), "kept on the clipboard");
  EXPECT_EQ(board_->pbSequence(), seq) << "typing by paste is no change of the clipboard";
}

TEST_F(WaylandInput, WheelScrollsByLinesAndSmoothly) {
  // Mutter hands the client one step at a time.
  auto steps = [&](size_t from, const std::string& line) {
    const auto all = client_->lines();
    return std::count(all.begin() + static_cast<long>(from), all.end(), line);
  };
  size_t from = client_->count();
  in_->wheel(-80);  // two lines down
  EXPECT_TRUE(testing::waitFor([&] { return steps(from, "axis-discrete vertical 1") == 2; }, std::chrono::seconds(15)))
      << client_->log();
  from = client_->count();
  in_->wheel(120);  // three lines up
  EXPECT_TRUE(testing::waitFor([&] { return steps(from, "axis-discrete vertical -1") == 3; }, std::chrono::seconds(15)))
      << client_->log();
  from = client_->count();
  in_->wheel(-10);  // a quarter of a line, as a touchpad sends
  EXPECT_TRUE(client_->waitLine("axis-source finger", from)) << client_->log();
  EXPECT_FALSE((client_->waitPrefix("axis vertical 2.49", from, 2s) + client_->waitPrefix("axis vertical 2.50", from, 2s)).empty())
      << client_->log();
}

TEST_F(WaylandInput, ClipboardBothWays) {
  // Ours to the desktop: text, then text with an image.
  board_->pbWriteText("from the viewer \xC3\xA9");
  EXPECT_EQ(pasteUntil("wl-paste -n", "from the viewer \xC3\xA9"), "from the viewer \xC3\xA9");
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  board_->pbWriteContent("with a picture", png);
  const std::string types = "STRING TEXT UTF8_STRING image/png text/plain text/plain;charset=utf-8 ";
  EXPECT_EQ(pasteUntil("wl-paste -l | sort | tr '\\n' ' '", types), types);
  const std::string gotPng = pasteUntil("wl-paste -t image/png", std::string(png.begin(), png.end()));
  EXPECT_EQ(std::vector<uint8_t>(gotPng.begin(), gotPng.end()), png);
  EXPECT_FALSE(board_->pbWriteImage(std::vector<uint8_t>{1, 2, 3}));
  // The desktop's to us: the change count moves, text and files read back.
  uint32_t seq = board_->pbSequence();
  sh("wl-copy 'from the desktop'");
  ASSERT_TRUE(testing::waitFor([&] { return board_->pbSequence() != seq; }, std::chrono::seconds(10)));
  EXPECT_EQ(board_->pbReadText(), "from the desktop");
  EXPECT_TRUE(board_->pbReadImage().empty());
  seq = board_->pbSequence();
  sh("printf 'file:///tmp/one%%20two\\nfile:///srv/three\\n' | wl-copy -t text/uri-list");
  ASSERT_TRUE(testing::waitFor([&] { return board_->pbSequence() != seq; }, std::chrono::seconds(10)));
  EXPECT_EQ(board_->pbReadFiles(), (std::vector<std::string>{"/tmp/one two", "/srv/three"}));
  // Our own write moves the count before it returns.
  seq = board_->pbSequence();
  board_->pbWriteText("again");
  EXPECT_NE(board_->pbSequence(), seq);
  EXPECT_EQ(board_->pbReadText(), "again");
}

#endif  // VORMEL_HAVE_WAYLAND

}  // namespace
}  // namespace vormel::platform::wayland
