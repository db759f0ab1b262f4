// The GNOME capture-and-encode pipeline on a headless Mutter at 1920x1080,
// 60 fps: once while the pointer moves across the screen 120 times a second
// through the remote-desktop session (every move is a buffer with new cursor
// metadata, so every picture is converted and encoded), once with a still
// screen. Prints frames per second, CPU per frame (this process's CPU time
// over frames: the PipeWire, capture and encoder threads; the compositor's
// own work is not counted), the share of one core, and capture-to-queued
// latency (from the buffer's arrival to the encoded picture handed on).
#include <cstdio>

#ifdef VORMEL_HAVE_WAYLAND
#include <sys/resource.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/encoder/video_encoder.h"
#include "platform/wayland/capture_mutter.h"
#include "platform/wayland/mutter_session.h"
#include "support/mutter_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vormel::platform::wayland;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void run(const std::shared_ptr<MutterSession>& session, bool moving, double seconds) {
  std::atomic<uint64_t> frames{0};
  std::mutex latMu;
  std::vector<double> latencies;
  std::atomic<bool> measuring{false};
  vormel::capture::CaptureCallbacks cb;
  cb.onFrame = [&](const uint8_t*, int32_t, bool, uint64_t ptsUs, int32_t, int32_t) {
    const auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    if (measuring.load()) {
      std::lock_guard lock(latMu);
      latencies.push_back(static_cast<double>(nowUs - static_cast<int64_t>(ptsUs)) / 1000.0);
    }
    ++frames;
  };
  cb.onLog = [](std::string_view) {};
  MutterCaptureOptions opts;
  opts.encoderPreset = vormel::capture::h264PresetFor(60);
  MutterCaptureBackend backend(cb, session, opts);
  const auto streams = session->streams();
  if (streams.empty()) return;
  const std::string path = streams[0].path;
  if (!backend.pipelineStart(displayIdOf(streams[0].connector), 60, 10000, false)) {
    std::printf("the GNOME pipeline did not start\n");
    return;
  }
  std::jthread mover;
  if (moving) {
    mover = std::jthread([&](std::stop_token st) {
      auto next = Clock::now();
      for (int i = 0; !st.stop_requested(); ++i) {
        const double x = (i * 13) % 1900, y = (i * 7) % 1060;
        (void)session->post("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "sdd", path.c_str(), x, y);
        });
        next += std::chrono::microseconds(8333);
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  measuring.store(true);
  const uint64_t f0 = frames.load();
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - c0;
  const uint64_t n = frames.load() - f0;
  measuring.store(false);
  mover = std::jthread();
  (void)backend.pipelineStop();
  std::lock_guard lock(latMu);
  std::printf(
      "gnome   %-7s fps %6.1f  cpu/frame %6.2f ms  cpu %5.1f%% of a core  capture-to-queued p50 %5.2f ms p99 %5.2f ms\n",
      moving ? "motion" : "static", static_cast<double>(n) / wall, n ? cpu * 1000 / static_cast<double>(n) : 0.0,
      cpu / wall * 100, percentile(latencies, 0.5), percentile(latencies, 0.99));
}

}  // namespace

int main() {
  auto fixture = vormel::testing::MutterFixture::start(1920, 1080);
  if (!fixture) {
    std::printf("headless mutter not available: %s\n", vormel::testing::MutterFixture::lastReason().c_str());
    return 0;
  }
  fixture->applyEnv();
  MutterSessionOptions o;
  o.busAddress = fixture->busAddress();
  o.onLog = [](std::string_view) {};
  auto started = MutterSession::start(o);
  if (!started) {
    std::printf("mutter session: %s\n", started.error().message().c_str());
    return 1;
  }
  std::shared_ptr<MutterSession> session = std::move(*started);
  const double seconds = std::getenv("VORMEL_BENCH_SECONDS") ? std::atof(std::getenv("VORMEL_BENCH_SECONDS")) : 5;
  std::printf("x264 preset %s, 1920x1080 at 60 fps\n", vormel::capture::h264PresetFor(60));
  run(session, true, seconds);
  run(session, false, seconds);
  return 0;
}

#else
int main() {
  std::printf("built without the Wayland back ends\n");
  return 0;
}
#endif
