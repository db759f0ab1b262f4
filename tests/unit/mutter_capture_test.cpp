// The GNOME capture back end against a real headless Mutter: the picture a
// Wayland client paints comes back through the encoder and a real decoder,
// the monitors follow Mutter's, and a monitor added while streaming is
// reported.
#include <gtest/gtest.h>

#ifdef VORMEL_HAVE_WAYLAND

#include <systemd/sd-bus.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "capture/backend.h"
#include "platform/wayland/capture_mutter.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_stream.h"
#include "support/child_process.h"
#include "support/mutter_fixture.h"
#include "support/mutter_virtual_monitor.h"
#include "unit/video_colour.h"

namespace vormel::platform::wayland {
namespace {

using namespace std::chrono_literals;
using testing::MutterFixture;

// Collects access units and the back end's reports; waits are bounded.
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
    callbacks.onDisplaysReconfigured = [this] {
      std::lock_guard lock(mu_);
      ++reconfigured_;
      cv_.notify_all();
    };
    callbacks.onStreamStopped = [this](std::string_view) {
      std::lock_guard lock(mu_);
      ++stopped_;
      cv_.notify_all();
    };
  }
  bool waitUnits(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return units_.size() >= n; });
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(reconfigured_, stopped_); });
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
  int reconfigured_ = 0;
  int stopped_ = 0;
};

// The test client on the fixture's display, its lines in a log file.
struct PaintClient {
  PaintClient(const MutterFixture& f, const std::string& args) : logPath(f.dir() + "/client.log") {
    proc = testing::ChildProcess("sh", {"-c", "exec " + f.shellEnv() + VORMEL_WL_CLIENT_BIN + " " + args}, logPath);
  }
  // Waits (at most 20 s) for a line starting with prefix.
  bool waitLine(const std::string& prefix) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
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

struct Desktop {
  std::unique_ptr<MutterFixture> fixture;
  std::shared_ptr<MutterSession> session;
};

std::shared_ptr<MutterSession> startSession(const MutterFixture& f) {
  MutterSessionOptions o;
  o.busAddress = f.busAddress();
  auto s = MutterSession::start(o);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  return std::shared_ptr<MutterSession>(std::move(*s));
}

TEST(MutterCapture, PaintedColoursComeBackThroughTheDecoder) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 1280, 720);
  f->applyEnv();  // PipeWire of this desktop for the stream
  struct Colour {
    const char* hex;
    int r, g, b;
  };
  const Colour bands[] = {{"ff0000", 255, 0, 0}, {"00ff00", 0, 255, 0}, {"0000ff", 0, 0, 255}, {"ffffff", 255, 255, 255}};
  PaintClient client(*f, "--fullscreen --colors ff0000,00ff00,0000ff,ffffff");
  ASSERT_TRUE(client.waitLine("ready 1280 720")) << client.output();

  auto session = startSession(*f);
  ASSERT_TRUE(session);
  Recorder rec;
  MutterCaptureBackend backend(rec.callbacks, session);
  auto displays = backend.enumDisplays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  const capture::Display& d = (*displays)[0];
  EXPECT_EQ(d.id, displayIdOf("Meta-0"));
  EXPECT_EQ(d.w, 1280);
  EXPECT_EQ(d.h, 720);
  EXPECT_EQ(d.pw, 1280);

  ASSERT_TRUE(backend.pipelineStart(d.id, 30, 6000, false)) << rec.log();
  testing::ColourDecoder dec(false);
  size_t decoded = 0;
  constexpr double kTolerance = 8;
  auto matches = [&](const Colour& c, const std::array<double, 3>& got) {
    return std::abs(got[0] - c.r) <= kTolerance && std::abs(got[1] - c.g) <= kTolerance &&
           std::abs(got[2] - c.b) <= kTolerance;
  };
  bool all = false;
  std::string seen;
  for (int round = 0; round < 30 && !all; ++round) {
    backend.pipelineForceKey();
    ASSERT_TRUE(rec.waitUnits(decoded + 1)) << rec.log();
    auto units = rec.units();
    for (; decoded < units.size(); ++decoded) ASSERT_TRUE(dec.decode(units[decoded]));
    if (dec.last.width != 1280) continue;
    all = true;
    seen.clear();
    for (int i = 0; i < 4; ++i) {
      // The middle of each band, in its upper part (away from the pointer).
      auto rgb = dec.last.meanRGB(i * 320 + 120, 60, 80, 80);
      ASSERT_TRUE(rgb) << "the stream names no colour matrix";
      seen += "(" + std::to_string((*rgb)[0]) + "," + std::to_string((*rgb)[1]) + "," + std::to_string((*rgb)[2]) + ") ";
      all = all && matches(bands[i], *rgb);
    }
  }
  EXPECT_TRUE(all) << "bands came back as " << seen;
  EXPECT_GT(backend.picturesConverted(), 0u);
  EXPECT_TRUE(backend.pipelineStop());
}

// The pointer comes as stream metadata (the picture itself does not change
// when it moves) and is drawn into the picture where Mutter says it is.
TEST(MutterCapture, TheCursorFromTheMetadataIsDrawnIn) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 640, 480);
  f->applyEnv();
  // Over the bare (black) desktop Mutter shows its own pointer; a client that
  // sets no cursor of its own (as the test client) has none over it.
  auto session = startSession(*f);
  ASSERT_TRUE(session);
  const auto streams = session->streams();
  ASSERT_EQ(streams.size(), 1u);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t arrived = 0;
  PipeWireStreamOptions po;
  po.onPicture = [&] {
    std::lock_guard lk(mu);
    ++arrived;
    cv.notify_all();
  };
  auto pw = PipeWireStream::open(-1, streams[0].nodeId, po);
  ASSERT_TRUE(pw) << pw.error().message();
  EXPECT_NE((*pw)->negotiated().find("BGR"), std::string::npos) << (*pw)->negotiated();
  // Bright pixels (the sprite's outline) in the box below and right of a point.
  auto brightNear = [](const StreamPicture& p, int x0, int y0) {
    int n = 0;
    for (int y = y0; y < std::min(p.height, y0 + 24); ++y) {
      for (int x = x0; x < std::min(p.width, x0 + 24); ++x) {
        const uint8_t* px = p.bgra.data() + static_cast<size_t>(y) * p.stride + x * 4;
        n += px[0] > 200 && px[1] > 200 && px[2] > 200;
      }
    }
    return n;
  };
  StreamPicture pic;
  // Moves the pointer to (x, y) until a picture shows it there.
  auto pointerShownAt = [&](double x, double y) {
    for (int round = 0; round < 40; ++round) {
      EXPECT_TRUE(session->call("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sdd", streams[0].path.c_str(), x + round % 2, y);
      }));
      {
        std::unique_lock lk(mu);
        const uint64_t had = arrived;
        cv.wait_for(lk, 2s, [&] { return arrived > had; });
      }
      (*pw)->copyPicture(&pic);
      if (!pic.bgra.empty() && brightNear(pic, static_cast<int>(x) - 4, static_cast<int>(y) - 4) > 10) return true;
    }
    return false;
  };
  EXPECT_TRUE(pointerShownAt(300, 200)) << "no pointer drawn near (300, 200)";
  EXPECT_TRUE(pointerShownAt(500, 350)) << "no pointer drawn near (500, 350)";
  EXPECT_EQ(brightNear(pic, 296, 196), 0) << "the pointer left (300, 200)";
  EXPECT_EQ(brightNear(pic, 40, 40), 0) << "the rest of the screen stays black";
}

TEST(MutterCapture, WindowsAreNotOfferedAndSaySo) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 640, 480);
  auto session = startSession(*f);
  ASSERT_TRUE(session);
  Recorder rec;
  MutterCaptureBackend backend(rec.callbacks, session);
  auto windows = backend.enumWindows();
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->empty());
  EXPECT_FALSE(backend.windowsUnavailable().empty());
  auto st = backend.pipelineStartWindow(1, 30, 2000, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(capture::kTargetNotFoundError));
}

TEST(MutterCapture, AMonitorAddedWhileStreamingIsReported) {
  std::unique_ptr<MutterFixture> f;
  VORMEL_REQUIRE_MUTTER(f, 800, 600);
  f->applyEnv();
  auto session = startSession(*f);
  ASSERT_TRUE(session);
  Recorder rec;
  MutterCaptureBackend backend(rec.callbacks, session);
  ASSERT_TRUE(backend.watchDisplays());
  auto before = backend.enumDisplays();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  ASSERT_TRUE(backend.pipelineStart((*before)[0].id, 30, 2000, false)) << rec.log();
  ASSERT_TRUE(rec.waitUnits(1)) << rec.log();

  testing::VirtualMonitor extra(*f);
  ASSERT_TRUE(extra.ok()) << extra.error();
  // The change is reported, the list grows, and the session's streams follow.
  ASSERT_TRUE(rec.waitFor([&](int reconfigured, int) {
    return reconfigured > 0 && backend.enumDisplays().value_or(std::vector<capture::Display>{}).size() == 2;
  })) << rec.log();
  EXPECT_EQ(session->streams().size(), 2u);
  EXPECT_GE(session->generation(), 2u);
  auto after = *backend.enumDisplays();
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const capture::Display& d) { return d.id == (*before)[0].id; }));
  // The running capture moved to the monitor's new stream: pictures go on.
  size_t had = rec.units().size();
  backend.pipelineForceKey();
  EXPECT_TRUE(rec.waitUnits(had + 1)) << rec.log();
  // And a new start on the first monitor delivers too.
  EXPECT_TRUE(backend.pipelineStop());
  had = rec.units().size();
  ASSERT_TRUE(backend.pipelineStart((*before)[0].id, 30, 2000, false)) << rec.log();
  backend.pipelineForceKey();
  EXPECT_TRUE(rec.waitUnits(had + 1)) << rec.log();
  EXPECT_TRUE(backend.pipelineStop());
}

}  // namespace
}  // namespace vormel::platform::wayland

#endif  // VORMEL_HAVE_WAYLAND
