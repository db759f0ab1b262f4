#include "platform/synthetic/capture_synthetic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "unit/video_decode.h"

// libx265 3.5 keeps one parameter block per opened encoder until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace vormel::capture {
namespace {

using namespace std::chrono_literals;

// The kind a start or stop failed with; null when it succeeded.
template <class S>
const ErrorTag* failure(const S& st) {
  return st ? nullptr : st.error().tag();
}

// Owns a copy of the bytes of one onFrame call, so it can be decoded long after the callback has
// returned.
struct Frame {
  std::vector<uint8_t> data;
  bool isKey;
  uint64_t ptsUs;
  int w, h;
};

// Records what the back end reports; waits are bounded so that a broken back
// end fails the test instead of hanging it.
class Recorder {
 public:
  // The callbacks capture this, so a Recorder has to stay where it is for as long as a back end
  // can call them.
  Recorder() {
    callbacks.onFrame = [this](const uint8_t* d, int32_t n, bool key, uint64_t pts, int32_t w,
                               int32_t h) {
      // The hook is copied under the lock and called after its release, so it can call into the
      // back end or this Recorder without blocking on mu_. The index counts from 0 over the
      // Recorder's whole life, not from the latest start.
      std::function<void(size_t)> hook;
      size_t index;
      {
        std::lock_guard lock(mu_);
        frames_.push_back({{d, d + n}, key, pts, w, h});
        index = frames_.size() - 1;
        hook = onFrameHook_;
      }
      cv_.notify_all();
      if (hook) hook(index);
    };
    callbacks.onLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    callbacks.onDisplaysReconfigured = [this] {
      {
        std::lock_guard lock(mu_);
        ++reconfigured_;
      }
      cv_.notify_all();
    };
  }

  // n is a total since construction, so a test with several starts has to add to the number it
  // already has. Returns false after 20 s.
  bool waitFrames(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return frames_.size() >= n; });
  }
  bool waitReconfigured(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return reconfigured_ >= n; });
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int reconfigured() {
    std::lock_guard lock(mu_);
    return reconfigured_;
  }
  // Compares whole lines, not parts of them. The search runs on a copy, as logs() has released mu_
  // by then.
  bool logged(const std::string& line) {
    auto l = logs();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Set it before the pipeline starts if an early frame matters. A frame being delivered at this
  // moment may still run the previous hook.
  void setFrameHook(std::function<void(size_t)> hook) {
    std::lock_guard lock(mu_);
    onFrameHook_ = std::move(hook);
  }

  CaptureCallbacks callbacks;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<std::string> logs_;
  int reconfigured_ = 0;
  std::function<void(size_t)> onFrameHook_;
};

// The first size is in pixels, the second is the frame on the desktop. Both are 320x240 here, so
// the scale is 1.
std::vector<SyntheticDisplay> smallDisplay(uint32_t id = 1) {
  return {SyntheticDisplay{id, 0, 0, 320, 240, 320, 240}};
}

class TempFile {
 public:
  TempFile() {
    // A writable array, because mkstemp replaces the X's in place; afterwards it holds the real
    // name. The descriptor is closed at once, since only the name is needed.
    char tmpl[] = "/tmp/vormel-layout-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  void write(const std::string& content) {
    // Through a rename, so that a reader never sees half a file.
    std::string tmp = path_ + ".tmp";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename puts the content in place.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(tmp, path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SyntheticBackend, DisplayCaptureDeliversDecodablePictures) {
  for (bool wantHevc : {false, true}) {
    Recorder rec;
    SyntheticBackend backend(rec.callbacks);
    backend.setDisplays(smallDisplay());
    ASSERT_TRUE(backend.pipelineStart(1, 30, 1000, wantHevc));
    EXPECT_TRUE(backend.running());
    const bool hevc = backend.pipelineIsHEVC();
    EXPECT_EQ(hevc, wantHevc && avcodec_find_encoder_by_name("libx265") != nullptr);
    EXPECT_EQ(failure(backend.pipelineStart(1, 30, 1000, wantHevc)), &kAlreadyRunningError);
    ASSERT_TRUE(rec.waitFrames(4));
    EXPECT_TRUE(backend.pipelineStop());
    EXPECT_FALSE(backend.running());

    auto frames = rec.frames();
    const size_t delivered = frames.size();
    EXPECT_EQ(backend.framesDelivered(), delivered);
    EXPECT_TRUE(rec.logged("capture started 320x240 display=1"));

    testing::TestDecoder decoder(hevc);
    std::vector<uint8_t> previous;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      EXPECT_EQ(f.w, 320);
      EXPECT_EQ(f.h, 240);
      EXPECT_EQ(f.isKey, i == 0);
      EXPECT_TRUE(testing::onlyFourByteStartCodes(f.data));
      if (i > 0) {
        EXPECT_GT(f.ptsUs, frames[i - 1].ptsUs);
      }
      auto pictures = decoder.decode(f.data);
      ASSERT_EQ(pictures.size(), 1u) << "frame " << i;
      EXPECT_EQ(pictures[0].width, 320);
      EXPECT_EQ(pictures[0].height, 240);
      EXPECT_NE(pictures[0].luma, previous) << "frame " << i;
      previous = pictures[0].luma;
    }
    auto types = testing::nalTypes(frames[0].data, hevc);
    auto params = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    ASSERT_GT(types.size(), params.size());
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + params.size()), params);

    // Nothing arrives after stop has returned; a second stop is harmless.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.frames().size(), delivered);
    EXPECT_TRUE(backend.pipelineStop());
    EXPECT_EQ(backend.startRequests(), 2);
    EXPECT_EQ(backend.stopRequests(), 2);
  }
}

TEST(SyntheticBackend, UnknownDisplayCapturesTheFirst) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  backend.setDisplays({SyntheticDisplay{7, 0, 0, 320, 240, 320, 240},
                       SyntheticDisplay{8, 320, 0, 640, 480, 640, 480}});
  ASSERT_TRUE(backend.pipelineStart(99, 30, 500, false));
  ASSERT_TRUE(rec.waitFrames(1));
  EXPECT_TRUE(backend.pipelineStop());
  EXPECT_TRUE(rec.logged("capture started 320x240 display=7"));
  EXPECT_EQ(rec.frames()[0].w, 320);
}

TEST(SyntheticBackend, WindowCaptureUsesDisplayScale) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  backend.setDisplays({SyntheticDisplay{1, 0, 0, 640, 480, 320, 240}});  // scale 2
  backend.setWindows({SyntheticWindow{201, "Viewer", "pic.png", 10, 10, 160, 100}});
  ASSERT_TRUE(backend.pipelineStartWindow(201, 30, 500, false));
  ASSERT_TRUE(rec.waitFrames(2));
  EXPECT_TRUE(backend.pipelineStop());
  EXPECT_TRUE(rec.logged("window capture started 320x200 id=201"));
  testing::TestDecoder decoder(false);
  auto pictures = decoder.decode(rec.frames()[0].data);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 320);
  EXPECT_EQ(pictures[0].height, 200);
}

TEST(SyntheticBackend, WindowCaptureSizeTable) {
  // The scale is the pixel width over the frame width, 2000 / 1000 = 2 for the second display. The
  // third has a frame width of 0 and so offers no ratio.
  const std::vector<SyntheticDisplay> displays = {
      SyntheticDisplay{1, 0, 0, 1920, 1080, 1920, 1080},   // scale 1
      SyntheticDisplay{2, 1920, 0, 2000, 1200, 1000, 600},  // scale 2
      SyntheticDisplay{3, 0, 2000, 300, 300, 0, 0},         // no frame width: skipped
  };
  struct Case {
    const char* name;
    SyntheticWindow window;
    int w, h;
  };
  // The order of the displays decides, not the larger overlap: a window from x 1900 to 2000 has 20
  // columns on display 1 and 80 on display 2, yet takes scale 1 and stays 100x100. Sizes come out
  // even, so 101x77 becomes 100x76.
  const Case cases[] = {
      {"scale 1", {1, "a", "b", 100, 100, 800, 600}, 800, 600},
      {"scale 2", {1, "a", "b", 2000, 100, 500, 300}, 1000, 600},
      {"first intersecting display wins", {1, "a", "b", 1900, 0, 100, 100}, 100, 100},
      {"narrow window widened to 32", {1, "a", "b", 2000, 0, 16, 300}, 32, 600},
      {"odd size rounded down", {1, "a", "b", 0, 0, 101, 77}, 100, 76},
      {"no display: scale 1", {1, "a", "b", 5000, 5000, 51, 51}, 50, 50},
      {"touching edge is no overlap", {1, "a", "b", 1920, 1080, 60, 60}, 60, 60},
      {"display without width skipped", {1, "a", "b", 10, 2010, 40, 40}, 40, 40},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    SyntheticBackend::windowCaptureSize(c.window, displays, &w, &h);
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
  }
}

TEST(SyntheticBackend, FailedStartsLeaveItStopped) {
  struct Case {
    const char* name;
    std::vector<SyntheticDisplay> displays;
    std::vector<SyntheticWindow> windows;
    bool window;
    uint32_t id;
    int fps;
    const ErrorTag* want;
  };
  const std::vector<SyntheticWindow> oneWindow = {{201, "a", "b", 0, 0, 100, 100}};
  const Case cases[] = {
      {"unknown window", smallDisplay(), oneWindow, true, 999, 30, &kTargetNotFoundError},
      {"off-screen window", smallDisplay(), {{201, "a", "b", 0, 0, 100, 100, false}}, true, 201, 30,
       &kNoContentError},
      {"no windows", smallDisplay(), {}, true, 201, 30, &kNoContentError},
      {"no displays", {}, oneWindow, false, 1, 30, &kNoContentError},
      {"encoder refuses", smallDisplay(), oneWindow, false, 1, 0, &kEncoderStartError},
  };
  for (const Case& c : cases) {
    Recorder rec;
    SyntheticBackend backend(rec.callbacks);
    backend.setDisplays(c.displays);
    backend.setWindows(c.windows);
    auto st = c.window ? backend.pipelineStartWindow(c.id, c.fps, 500, false)
                       : backend.pipelineStart(c.id, c.fps, 500, false);
    EXPECT_EQ(failure(st), c.want) << c.name;
    EXPECT_FALSE(backend.running()) << c.name;
    // Stopped for real: a good start follows.
    backend.setDisplays(smallDisplay());
    EXPECT_TRUE(backend.pipelineStart(1, 30, 500, false)) << c.name;
    EXPECT_TRUE(backend.pipelineStop()) << c.name;
  }
}

// Two requests before the next picture give one keyframe.
TEST(SyntheticBackend, ForceKeyRequestsCoalesce) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  backend.setDisplays(smallDisplay());
  rec.setFrameHook([&](size_t index) {
    if (index == 2) {  // on the capture thread, so no picture can come between
      backend.pipelineForceKey();
      backend.pipelineForceKey();
    }
  });
  ASSERT_TRUE(backend.pipelineStart(1, 60, 500, false));
  ASSERT_TRUE(rec.waitFrames(7));
  EXPECT_TRUE(backend.pipelineStop());
  auto frames = rec.frames();
  std::vector<bool> keys;
  for (size_t i = 0; i < 7; ++i) keys.push_back(frames[i].isKey);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, false}));
  EXPECT_EQ(backend.forceKeyRequests(), 2);
}

TEST(SyntheticBackend, BitrateRequestsReachTheEncoder) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  backend.setDisplays(smallDisplay());
  backend.pipelineSetBitrate(700);  // nothing runs: counted, otherwise ignored
  ASSERT_TRUE(backend.pipelineStart(1, 30, 2000, false));
  backend.pipelineSetBitrate(300);
  ASSERT_TRUE(rec.waitFrames(3));
  EXPECT_TRUE(backend.pipelineStop());
  EXPECT_EQ(backend.bitrateRequests(), 2);
  EXPECT_EQ(backend.lastRequestedKbps(), 300);
}

// The viewer's reports may slow the capture down, never beyond the start's
// rate; every start begins at its own rate again.
TEST(SyntheticBackend, FrameRateRequestsPaceTheCaptureWithinTheStartsRate) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  backend.setDisplays(smallDisplay());
  ASSERT_TRUE(backend.pipelineStart(1, 60, 2000, false));
  EXPECT_EQ(backend.frameRate(), 60);
  struct Case {
    int asked, pace;
  } cases[] = {{20, 20}, {45, 45}, {500, 60}, {0, 1}, {-7, 1}, {12, 12}};
  for (const auto& c : cases) {
    backend.pipelineSetFrameRate(c.asked);
    EXPECT_EQ(backend.frameRate(), c.pace) << c.asked;
  }
  ASSERT_TRUE(rec.waitFrames(2));  // still capturing, at its new pace
  EXPECT_TRUE(backend.pipelineStop());
  ASSERT_TRUE(backend.pipelineStart(1, 30, 2000, false));
  EXPECT_EQ(backend.frameRate(), 30);
  EXPECT_TRUE(backend.pipelineStop());
}

// Start and stop in quick succession, stopping while pictures are encoded.
TEST(SyntheticBackend, StartStopLoop) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  backend.setDisplays(smallDisplay());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(backend.pipelineStart(1, 120, 1000, false));
    if (i % 2 == 0) {
      ASSERT_TRUE(rec.waitFrames(rec.frames().size() + 1));
    }
    ASSERT_TRUE(backend.pipelineStop());
  }
  // The back end's destructor stops a running pipeline too.
  ASSERT_TRUE(backend.pipelineStart(1, 120, 1000, false));
}

TEST(SyntheticBackend, EnumerationFollowsTheWindowFilter) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  const std::string longTitle(300, 'x');
  backend.setWindows({
      {1, "App", "ok", 0, 0, 50, 50},
      {2, "App", "", 0, 0, 100, 100},
      {3, "", "untitled app", 0, 0, 100, 100},
      {4, "App", "narrow", 0, 0, 49, 100},
      {5, "App", "low", 0, 0, 100, 49},
      {6, "App", "hidden", 0, 0, 100, 100, false},
      {7, std::string(100, 'a'), longTitle, -20, -30, 640, 480},
  });
  auto records = backend.enumWindows().value_or(std::vector<Window>{});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 1u);
  EXPECT_EQ(records[0].app, "App");
  EXPECT_EQ(records[0].title, "ok");
  EXPECT_EQ(records[1].id, 7u);
  EXPECT_EQ(records[1].x, -20);
  EXPECT_EQ(records[1].y, -30);
  EXPECT_EQ(records[1].w, 640);
  EXPECT_EQ(records[1].h, 480);
  // Names come whole from the back end and are cut where they are listed.
  EXPECT_EQ(records[1].title, longTitle);
  EXPECT_EQ(listedWindow(records[1]).app, std::string(63, 'a'));
  EXPECT_EQ(listedWindow(records[1]).title, std::string(191, 'x'));
}

TEST(SyntheticBackend, DefaultLayoutAndBounds) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  auto d = backend.enumDisplays().value_or(std::vector<Display>{});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].id, 1u);
  EXPECT_EQ(d[0].name, "Display 1");
  EXPECT_EQ(d[0].w, 1920);
  EXPECT_EQ(d[0].h, 1080);
  auto w = backend.enumWindows().value_or(std::vector<Window>{});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].app, "Terminal");
  EXPECT_EQ(w[1].title, "notes.txt");

  backend.setDisplays({SyntheticDisplay{4, -1280, 100, 2560, 1600, 1280, 800}});
  int x = 9, y = 9, bw = 9, bh = 9;
  backend.displayBounds(4, &x, &y, &bw, &bh);
  EXPECT_EQ(std::vector<int>({x, y, bw, bh}), std::vector<int>({-1280, 100, 1280, 800}));
  backend.displayBounds(5, &x, &y, &bw, &bh);
  EXPECT_EQ(std::vector<int>({x, y, bw, bh}), std::vector<int>({0, 0, 0, 0}));
}

TEST(SyntheticBackend, SetterChangeReportedWhileWatching) {
  Recorder rec;
  SyntheticBackend backend(rec.callbacks);
  backend.setDisplays(smallDisplay(2));  // before watching: not reported
  EXPECT_TRUE(backend.watchDisplays());
  EXPECT_TRUE(backend.watchDisplays());
  backend.setDisplays(smallDisplay(3));
  ASSERT_TRUE(rec.waitReconfigured(1));
  backend.setWindows({});
  ASSERT_TRUE(rec.waitReconfigured(2));
  backend.setWindows({});  // no change, no report
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(rec.reconfigured(), 2);
}

TEST(SyntheticBackend, LayoutFileChangesReachEnumerationAndWatchers) {
  TempFile file;
  file.write(R"({"displays":[{"id":5,"w":640,"h":480}]})");
  Recorder rec;
  SyntheticBackend backend(rec.callbacks, SyntheticOptions{file.path(), ""});
  auto displays = [&] { return backend.enumDisplays().value_or(std::vector<Display>{}); };
  auto d = displays();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].id, 5u);
  EXPECT_EQ(std::vector<int>({d[0].x, d[0].y, d[0].w, d[0].h, d[0].pw, d[0].ph}),
            std::vector<int>({0, 0, 640, 480, 640, 480}));
  EXPECT_EQ(backend.windows(), SyntheticBackend::defaultWindows());  // key missing: defaults

  ASSERT_TRUE(backend.watchDisplays());
  file.write(R"({"displays":[{"id":5,"w":640,"h":480},{"id":6,"x":640,"w":800,"h":600}],
                 "windows":[{"id":301,"app":"Files","title":"home","x":700,"y":10,"w":200,"h":100}]})");
  ASSERT_TRUE(rec.waitReconfigured(1));  // noticed by the watcher's poll
  d = displays();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].id, 6u);
  EXPECT_EQ(d[1].x, 640);
  auto w = backend.enumWindows().value_or(std::vector<Window>{});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].id, 301u);

  // A start reads the file too: a window on the new display.
  ASSERT_TRUE(backend.pipelineStartWindow(301, 30, 500, false));
  EXPECT_TRUE(backend.pipelineStop());
  EXPECT_TRUE(rec.logged("window capture started 200x100 id=301"));

  // A broken file is logged once and the previous layout stays.
  const auto logsBefore = rec.logs().size();
  file.write(R"({"displays":[{"id":"seven"}]})");
  EXPECT_EQ(displays().size(), 2u);
  EXPECT_EQ(displays().size(), 2u);
  auto logs = rec.logs();
  ASSERT_EQ(logs.size(), logsBefore + 1);
  EXPECT_NE(logs.back().find("synthetic layout"), std::string::npos) << logs.back();
  file.write("{not json");
  EXPECT_EQ(displays().size(), 2u);
  EXPECT_EQ(rec.logs().size(), logsBefore + 2);
  EXPECT_EQ(rec.reconfigured(), 1);
}

// The pattern's own drawing: every picture differs and restoring the dirty
// regions leaves no trace of the previous one.
TEST(TestPattern, PicturesDifferAndRedrawIsExact) {
  for (auto [w, h] : {std::pair{320, 240}, std::pair{32, 32}}) {
    TestPattern a(w, h), b(w, h);
    std::vector<uint8_t> previous;
    for (uint64_t n = 0; n < 40; ++n) {
      a.draw(n);
      Picture p = a.picture();
      // The planes are read without gaps between rows. Each chroma plane has a quarter of the luma
      // size: 76800 and 19200 bytes for 320x240.
      std::vector<uint8_t> luma(p.planes[0], p.planes[0] + w * h);
      EXPECT_NE(luma, previous) << w << "x" << h << " picture " << n;
      previous = luma;
    }
    b.draw(39);  // drawn fresh, without the 39 before
    Picture pa = a.picture(), pb = b.picture();
    EXPECT_EQ(0, std::memcmp(pa.planes[0], pb.planes[0], w * h));
    EXPECT_EQ(0, std::memcmp(pa.planes[1], pb.planes[1], w * h / 4));
    EXPECT_EQ(0, std::memcmp(pa.planes[2], pb.planes[2], w * h / 4));
  }
}

}  // namespace
}  // namespace vormel::capture
