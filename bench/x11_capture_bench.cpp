// The X11 capture-and-encode pipeline on Xvfb at 1920x1080, 60 fps: once
// with full-screen motion (the whole screen redrawn 120 times a second, so
// every grab finds a change), once with a static screen, side by side with
// ffmpeg's x11grab + libx264 at the same x264 preset on the same screen
// (VORMEL_BENCH_PRESET, else the one the host uses at 60 fps). Prints frames per
// second, CPU per frame (process CPU time over frames), the share of one
// core, and latency: for Vormel from the start of the grab to the encoded
// picture handed on (capture-to-queued), for ffmpeg its per-frame encoder
// call as -benchmark_all reports it (its grab is not timed by ffmpeg).
// Ends with the ratios against ffmpeg.
#include <cstdio>

#ifdef VORMEL_HAVE_X11
#include "capture/encoder/video_encoder.h"
#include "platform/x11/x11_backend.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#undef Status

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double fps = 0, cpuPerFrameMs = 0, coreShare = 0, p50Ms = 0, p99Ms = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The x264 preset both pipelines use.
std::string benchPreset() {
  const char* p = std::getenv("VORMEL_BENCH_PRESET");
  return p != nullptr && *p != '\0' ? p : vormel::capture::h264PresetFor(60);
}

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Redraws the whole root in a new colour 120 times a second until stopped;
// adds the CPU time the drawing thread spent to *cpu (it runs in this
// process, and is not the pipeline's).
void motion(const std::string& display, std::stop_token stop, std::atomic<double>* cpu) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  ::Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  auto next = Clock::now();
  for (unsigned long i = 0; !stop.stop_requested(); ++i) {
    XSetForeground(dpy, gc, (i * 0x010305) & 0xFFFFFF);
    XFillRectangle(dpy, root, gc, 0, 0, 1920, 1080);
    XSetForeground(dpy, gc, 0xFFFFFF);
    XFillRectangle(dpy, root, gc, static_cast<int>(i * 13 % 1800), static_cast<int>(i * 7 % 1000), 120, 80);
    XSync(dpy, False);
    next += std::chrono::microseconds(8333);
    std::this_thread::sleep_until(next);
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  if (cpu != nullptr) cpu->store(ts.tv_sec + ts.tv_nsec / 1e9);
}

Figures runVormel(const std::string& display, bool moving, double seconds) {
  std::atomic<uint64_t> frames{0};
  std::mutex latMu;
  std::vector<double> latencies;
  std::atomic<bool> measuring{false};
  vormel::capture::CaptureCallbacks cb;
  cb.onFrame = [&](const uint8_t*, int32_t, bool, uint64_t ptsUs, int32_t, int32_t) {
    // ptsUs is the steady-clock time at which the grab began.
    const auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    if (measuring.load()) {
      std::lock_guard lock(latMu);
      latencies.push_back(static_cast<double>(nowUs - static_cast<int64_t>(ptsUs)) / 1000.0);
    }
    ++frames;
  };
  cb.onLog = [](std::string_view) {};
  auto backend = vormel::capture::X11Backend::create(cb, {display, benchPreset()});
  if (!backend) {
    std::printf("x11 back end: %s\n", backend.error().message().c_str());
    return {};
  }
  std::jthread mover;
  std::atomic<double> moverCpu{0};
  if (moving) mover = std::jthread([&](std::stop_token st) { motion(display, st, &moverCpu); });
  (*backend)->pipelineStart(0, 60, 10000, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  measuring.store(true);
  const uint64_t f0 = frames.load();
  const double c0 = cpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpuAll = cpuSeconds(RUSAGE_SELF) - c0;
  const uint64_t n = frames.load() - f0;
  measuring.store(false);
  (*backend)->pipelineStop();
  mover = std::jthread();
  // The drawing thread's whole life is about as long as the measured time
  // plus the 0.5 s before it: its share of the measured time comes off.
  const double cpu = cpuAll - moverCpu.load() * seconds / (seconds + 0.5);
  Figures f;
  f.fps = static_cast<double>(n) / wall;
  f.cpuPerFrameMs = n ? cpu * 1000 / static_cast<double>(n) : 0.0;
  f.coreShare = cpu / wall * 100;
  {
    std::lock_guard lock(latMu);
    f.p50Ms = percentile(latencies, 0.5);
    f.p99Ms = percentile(latencies, 0.99);
  }
  std::printf("vormel  %-7s fps %6.1f  cpu/frame %6.2f ms  cpu %5.1f%% of a core  capture-to-queued p50 %5.2f ms p99 %5.2f ms\n",
              moving ? "motion" : "static", f.fps, f.cpuPerFrameMs, f.coreShare, f.p50Ms, f.p99Ms);
  return f;
}

Figures runFfmpeg(const std::string& display, bool moving, double seconds) {
  std::jthread mover;
  if (moving) mover = std::jthread([&](std::stop_token st) { motion(display, st, nullptr); });
  const double c0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  std::string cmd = "ffmpeg -hide_banner -nostats -f x11grab -framerate 60 -video_size 1920x1080 -i " + display +
                    " -t " + std::to_string(seconds) +
                    " -benchmark_all -c:v libx264 -preset " + benchPreset() + " -tune zerolatency -f null - 2>&1";
  // -benchmark_all prints "bench: U user S sys R real encode_video ..." (in
  // microseconds) for each step of a frame; the encode steps between two
  // decode steps make one frame's encoder call.
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<double> encodeMs;
  double current = -1;
  uint64_t frames = 0;
  char line[512];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string word;
    double u, sy, r;
    std::string kind;
    for (std::string tok; in >> tok;) {
      if (tok != "bench:") continue;
      if (!(in >> u >> word >> sy >> word >> r >> word >> kind)) break;
      if (kind == "decode_video") {
        if (current >= 0) encodeMs.push_back(current / 1000.0);  // one frame's encode steps ended
        current = -1;
      } else if (kind == "encode_video") {
        current = (current < 0 ? 0 : current) + r;
      }
    }
  }
  if (current >= 0) encodeMs.push_back(current / 1000.0);
  frames = encodeMs.size();
  const int rc = p != nullptr ? pclose(p) : -1;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
  mover = std::jthread();
  Figures f;
  f.fps = static_cast<double>(frames) / seconds;
  f.cpuPerFrameMs = frames ? cpu * 1000 / static_cast<double>(frames) : 0.0;
  f.coreShare = cpu / wall * 100;
  f.p50Ms = percentile(encodeMs, 0.5);
  f.p99Ms = percentile(encodeMs, 0.99);
  std::printf("ffmpeg  %-7s fps %6.1f  cpu/frame %6.2f ms  cpu %5.1f%% of a core  encoder call     p50 %5.2f ms p99 %5.2f ms (rc %d)\n",
              moving ? "motion" : "static", f.fps, f.cpuPerFrameMs, f.coreShare, f.p50Ms, f.p99Ms, rc);
  return f;
}

}  // namespace

int main() {
  auto xvfb = vormel::testing::Xvfb::start(1920, 1080);
  if (!xvfb) {
    std::printf("Xvfb not available\n");
    return 0;
  }
  const double seconds = std::getenv("VORMEL_BENCH_SECONDS") ? std::atof(std::getenv("VORMEL_BENCH_SECONDS")) : 5;
  std::printf("x264 preset %s for both\n", benchPreset().c_str());
  Figures v[2], f[2];
  for (int moving : {1, 0}) {
    v[moving] = runVormel(xvfb->display(), moving != 0, seconds);
    f[moving] = runFfmpeg(xvfb->display(), moving != 0, seconds);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio vormel/ffmpeg motion: fps %.2f  cpu/frame %.2f (goal <= 0.70)  capture-to-queued p99 %.2f ms (goal < 10)\n",
              ratio(v[1].fps, f[1].fps), ratio(v[1].cpuPerFrameMs, f[1].cpuPerFrameMs), v[1].p99Ms);
  std::printf("ratio vormel/ffmpeg static: cpu %.2f  vormel static screen %.1f%% of a core (goal < 5%%)\n",
              ratio(v[0].coreShare, f[0].coreShare), v[0].coreShare);
  return 0;
}
#else
int main() {
  std::printf("x11_capture_bench: built without the X11 back end\n");
  return 0;
}
#endif
