// The X11 pasteboard against a real X server and a real second client
// (xclip): text and PNG both ways, and the change count.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "input/clipboard.h"
#include "input/input.h"
#include "input/pasteboard.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/pasteboard_x11.h"
#include "support/temp_dir.h"
#include "support/x_observer.h"
#include "support/xvfb.h"

namespace vormel::input {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a shell command line on the test's display; its output. (xclip -i
// stays behind as the selection owner, so its output must not go here.)
std::string run(const std::string& display, const std::string& cmd, int* status = nullptr) {
  std::string line = "export DISPLAY=" + display + "; " + cmd;
  FILE* p = ::popen(line.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool xclipInstalled() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

// Waits (bounded) until the change count differs from `from`.
bool countMoves(X11Pasteboard& board, uint32_t from) {
  for (int i = 0; i < 1000; ++i) {
    if (board.pbSequence() != from) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A noisy picture whose PNG is larger than one X request step (so that it
// moves in INCR steps).
std::vector<uint8_t> noisyPNG(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  uint32_t x = 2463534242u;
  for (auto& b : img.rgba) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return *encodePNG(img);
}

TEST(X11Clipboard, TextBothWaysWithTheChangeCount) {
  auto x = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x) << "Xvfb is needed for this test";
  ASSERT_TRUE(xclipInstalled()) << "xclip is needed (scripts/deps.sh installs it)";
  auto board = X11Pasteboard::create(x->display());
  ASSERT_TRUE(board) << board.error().message();
  auto& b = **board;
  EXPECT_EQ(b.pbReadText(), "") << "nobody owns the selection yet";

  const uint32_t before = b.pbSequence();
  b.pbWriteText("héllo from the host");
  EXPECT_NE(b.pbSequence(), before) << "a write has advanced the count when it returns";
  EXPECT_EQ(run(x->display(), "xclip -selection clipboard -o"), "héllo from the host");
  EXPECT_EQ(b.pbReadText(), "héllo from the host");

  const uint32_t mine = b.pbSequence();
  int st = 0;
  run(x->display(), "printf 'copied by xclip ✓' | xclip -selection clipboard -i >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(countMoves(b, mine)) << "another client's copy advances the count";
  EXPECT_EQ(b.pbReadText(), "copied by xclip ✓");
  EXPECT_TRUE(b.pbReadImage().empty());
  EXPECT_TRUE(b.pbReadFiles().empty());
}

TEST(X11Clipboard, PNGRoundTripInSteps) {
  auto x = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x) << "Xvfb is needed for this test";
  ASSERT_TRUE(xclipInstalled());
  auto board = X11Pasteboard::create(x->display());
  ASSERT_TRUE(board) << board.error().message();
  auto& b = **board;
  testing::TempDir tmp("x11clip");
  const fs::path dir = tmp.path();

  auto png = noisyPNG(400, 300);
  ASSERT_GT(png.size(), 300000u);
  ASSERT_TRUE(b.pbWriteImage(png));
  EXPECT_FALSE(b.pbWriteImage(std::vector<uint8_t>{1, 2, 3})) << "not a PNG";
  run(x->display(), "xclip -selection clipboard -t image/png -o > " + (dir / "out.png").string());
  std::ifstream in(dir / "out.png", std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, png) << "xclip read " << got.size() << " of " << png.size() << " bytes";

  auto other = noisyPNG(300, 300);
  {
    std::ofstream out(dir / "in.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  const uint32_t mine = b.pbSequence();
  run(x->display(), "xclip -selection clipboard -t image/png -i " + (dir / "in.png").string() + " >/dev/null 2>&1");
  ASSERT_TRUE(countMoves(b, mine));
  EXPECT_EQ(b.pbReadImage(), other);
  EXPECT_EQ(b.pbReadText(), "") << "an image is not text, though xclip answers every target with it";

  // Copied files arrive as a URI list (once xclip owns the selection).
  const uint32_t beforeFiles = b.pbSequence();
  run(x->display(), "printf 'file:///tmp/a%%20b.txt\\r\\n# comment\\r\\nfile:///etc/hosts\\r\\n' | "
                    "xclip -selection clipboard -t text/uri-list -i >/dev/null 2>&1");
  ASSERT_TRUE(countMoves(b, beforeFiles));
  EXPECT_EQ(b.pbReadText(), "") << "a file list offers no text";
  EXPECT_EQ(b.pbReadFiles(), (std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts"}));
}

TEST(X11Clipboard, RegionGrab) {
  auto x = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x) << "Xvfb is needed for this test";
  auto board = X11Pasteboard::create(x->display());
  ASSERT_TRUE(board) << board.error().message();
  auto png = (*board)->pbCaptureRegion(0, 10, 20, 64, 32);
  auto img = decodePNG(png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->height, 32);
  EXPECT_TRUE((*board)->pbCaptureRegion(0, 10, 20, 0, 32).empty());
  EXPECT_TRUE((*board)->pbCaptureRegion(0, 400, 20, 10, 10).empty()) << "outside the screen";
}

// Reads the whole file; "" while it does not exist.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A paste goes where the keyboard goes: an ordinary window gets Control+V,
// a terminal (which would read Control+V as a literal ^V) gets Shift+Insert
// with the text offered as PRIMARY too, and the text arrives in the
// program running in it.
TEST(X11Clipboard, PasteIntoATerminalArrivesAsText) {
  auto x = testing::Xvfb::start(640, 480);
  ASSERT_TRUE(x) << "Xvfb is needed for this test";
  ASSERT_EQ(std::system("command -v xterm >/dev/null 2>&1"), 0) << "xterm is needed (scripts/deps.sh installs it)";
  auto board = X11Pasteboard::create(x->display());
  ASSERT_TRUE(board) << board.error().message();
  auto injector = X11Injector::create(x->display());
  ASSERT_TRUE(injector) << injector.error().message();
  Clipboard clipboard(*board, *injector);

  {
    testing::XObserver plain(x->display(), 640, 480);
    (*board)->pbWriteText("into a plain window");
    clipboard.simulatePaste();
    ASSERT_TRUE(plain.waitFor([](const XEvent& e) {
      return e.type == KeyPress && (e.xkey.state & ControlMask) != 0 &&
             XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_v;
    })) << "an ordinary window is pasted into with Control+V";
  }

  testing::TempDir tmp("x11paste");
  const fs::path out = fs::path(tmp.path()) / "typed";
  const std::string cmd = "xterm -geometry 80x24+0+0 -e sh -c 'cat > " + out.string() + "' >/dev/null 2>&1 &";
  run(x->display(), cmd);
  // Mapped, and its shell has created the file.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(out)) << "xterm did not start";
  const std::string viewable =
      "for id in $(xwininfo -root -tree | awk '/XTerm/{print $1}'); do xwininfo -id $id | grep -q IsViewable && echo yes; done";
  for (int i = 0; i < 500 && run(x->display(), viewable).empty(); ++i) std::this_thread::sleep_for(20ms);
  (*injector)->mouseMove(100, 100);

  const std::string text = "echo pasted ✓ $((6*7))\nsecond line\n";
  (*board)->pbWriteText(text);
  clipboard.simulatePaste();
  for (int i = 0; i < 1000 && slurp(out) != text; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(out), text) << "the terminal got the text itself, not a ^V";
  EXPECT_EQ(run(x->display(), "xclip -selection primary -o"), text);
  EXPECT_EQ(run(x->display(), "xclip -selection clipboard -o"), text);
  run(x->display(), "pkill -f 'cat > " + out.string() + "' >/dev/null 2>&1");
}

}  // namespace
}  // namespace vormel::input
