// The X11 capture-and-encode pipeline on Xvfb at 1920x1080, 60 fps: once
// with full-screen motion, once with a static screen, side by side with
// ffmpeg's x11grab + libx264 ultrafast on the same screen. Prints frames per
// second, CPU per frame (process CPU time over frames) and, for the static
// screen, the share of one core.
#include <cstdio>

#ifdef VORMEL_HAVE_X11
#include "capture/drivers/x11/x11_backend.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#undef Status

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Redraws the whole root in a new colour every 16 ms until stopped.
void motion(const std::string& display, std::stop_token stop) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  ::Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (unsigned long i = 0; !stop.stop_requested(); ++i) {
    XSetForeground(dpy, gc, (i * 0x010305) & 0xFFFFFF);
    XFillRectangle(dpy, root, gc, 0, 0, 1920, 1080);
    XSetForeground(dpy, gc, 0xFFFFFF);
    XFillRectangle(dpy, root, gc, static_cast<int>(i * 13 % 1800), static_cast<int>(i * 7 % 1000), 120, 80);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

void runVormel(const std::string& display, bool moving, double seconds) {
  std::atomic<uint64_t> frames{0};
  vormel::capture::CaptureCallbacks cb;
  cb.onFrame = [&](const uint8_t*, int32_t, bool, uint64_t, int32_t, int32_t) { ++frames; };
  cb.onLog = [](std::string_view) {};
  const char* preset = std::getenv("VORMEL_BENCH_PRESET");  // e.g. ultrafast
  auto backend = vormel::capture::X11Backend::create(cb, {display, preset ? preset : ""});
  if (!backend) {
    std::printf("x11 back end: %s\n", backend.error().message().c_str());
    return;
  }
  std::jthread mover;
  if (moving) mover = std::jthread([&](std::stop_token st) { motion(display, st); });
  (*backend)->pipelineStart(0, 60, 10000, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t f0 = frames.load();
  const double c0 = cpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(RUSAGE_SELF) - c0;
  const uint64_t n = frames.load() - f0;
  (*backend)->pipelineStop();
  mover = std::jthread();
  std::printf("vormel  %-7s fps %6.1f  cpu/frame %6.2f ms  cpu %5.1f%% of a core\n",
              moving ? "motion" : "static", n / wall, n ? cpu * 1000 / n : 0.0, cpu / wall * 100);
}

void runFfmpeg(const std::string& display, bool moving, double seconds) {
  std::jthread mover;
  if (moving) mover = std::jthread([&](std::stop_token st) { motion(display, st); });
  const double c0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  std::string cmd = "ffmpeg -loglevel error -f x11grab -framerate 60 -video_size 1920x1080 -i " + display +
                    " -t " + std::to_string(seconds) +
                    " -c:v libx264 -preset ultrafast -tune zerolatency -f null - 2>/dev/null";
  int rc = std::system(cmd.c_str());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
  mover = std::jthread();
  const double frames = 60 * seconds;
  std::printf("ffmpeg  %-7s rc %d  cpu/frame %6.2f ms (at 60 fps)  cpu %5.1f%% of a core\n",
              moving ? "motion" : "static", rc, cpu * 1000 / frames, cpu / wall * 100);
}

}  // namespace

int main() {
  auto xvfb = vormel::testing::Xvfb::start(1920, 1080);
  if (!xvfb) {
    std::printf("Xvfb not available\n");
    return 0;
  }
  for (bool moving : {true, false}) {
    runVormel(xvfb->display(), moving, 5);
    runFfmpeg(xvfb->display(), moving, 5);
  }
  return 0;
}
#else
int main() {
  std::printf("x11_capture_bench: built without the X11 back end\n");
  return 0;
}
#endif
