// Time from an input message to the X event: a real host on Xvfb with the
// X11 back end, a viewer sending "mouse" moves over its secure session, and
// an X client stamping the MotionNotify each move produces. Prints the
// median and 99th percentile.
#include <cstdio>
#include <filesystem>
#include <string>

namespace {
// The host binary built beside this benchmark.
const char* benchVormelBin() {
  static const std::string path =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vormel").string();
  return path.c_str();
}
}  // namespace
#define VORMEL_BIN benchVormelBin()

#ifdef VORMEL_HAVE_X11
#include "support/host_process.h"
#include "support/viewer.h"
#include "support/xvfb.h"
// Xlib last: its macros clash with our names.
#include "support/x_observer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  auto xvfb = vormel::testing::Xvfb::start(1280, 720);
  if (!xvfb) {
    std::printf("Xvfb not available\n");
    return 0;
  }
  vormel::testing::HostProcess::Options o;
  o.password = "pw";
  o.backend = "x11";
  o.env = {"DISPLAY=" + xvfb->display()};
  vormel::testing::HostProcess host(o);
  vormel::testing::TestViewer v(host, "pw");
  if (!v.connected()) {
    std::printf("connect: %s\n", v.error.c_str());
    return 1;
  }
  v.nextJSON("config");

  constexpr int kMoves = 400;
  std::vector<Clock::time_point> sent(kMoves), seen(kMoves);
  std::atomic<int> received{0};
  vormel::testing::XObserver obs(xvfb->display(), 1280, 720);
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested() && received.load() < kMoves) {
      obs.waitFor(
          [&](const XEvent& e) {
            if (e.type != MotionNotify) return false;
            // Move i goes to x = 100 + i.
            const int i = e.xmotion.x_root - 100;
            if (i >= 0 && i < kMoves && seen[static_cast<size_t>(i)] == Clock::time_point{}) {
              seen[static_cast<size_t>(i)] = Clock::now();
              received.fetch_add(1);
            }
            return false;
          },
          std::chrono::milliseconds(50));
      obs.seen.clear();
    }
  });
  for (int i = 0; i < kMoves; ++i) {
    sent[static_cast<size_t>(i)] = Clock::now();
    v.send({{"type", "mouse"}, {"x", 100 + i}, {"y", 100 + (i % 2)}, {"btn", 0}, {"action", "move"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  v.sync(1);
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (received.load() < kMoves && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  watcher.request_stop();
  watcher.join();

  std::vector<double> ms;
  for (int i = 0; i < kMoves; ++i) {
    if (seen[static_cast<size_t>(i)] == Clock::time_point{}) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(seen[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)]).count());
  }
  std::printf("input message to X event: %zu of %d moves seen, p50 %.2f ms, p99 %.2f ms\n", ms.size(), kMoves,
              percentile(ms, 0.5), percentile(ms, 0.99));
  return 0;
}
#else
int main() {
  std::printf("x11_input_bench: built without the X11 back end\n");
  return 0;
}
#endif
