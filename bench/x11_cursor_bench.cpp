// Pointer-only motion over a still X screen: a real host (vormel, X11 back
// end, built beside this program) on an Xvfb at 1920x1080 and one viewer
// reading everything, while this program moves the X pointer in a circle
// 120 times a second over a still, textured screen (like text and icons,
// which a flat colour would flatter). Two phases: a viewer that leaves the
// pointer in the pictures (what vormel-client and older pages get), and one
// that announces it draws the pointer ("cursor-mode"); three interleaved
// rounds, medians printed. Per phase: the host's CPU time per second as a
// share of one core (Xvfb's own not counted), what reached the viewer in
// kbit/s, pictures and pointer messages a second.
#include <cstdio>

#ifdef VORMEL_HAVE_X11
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc_cpu.h"
#include "support/host_process.h"
#include "support/viewer.h"
#include "support/xvfb.h"
// Xlib last: its macros (Status, None) clash with our names.
#include <X11/Xlib.h>

#undef Status

using namespace vormel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kSettle = 2s;
constexpr auto kPhase = 10s;
constexpr int kMovesPerSecond = 120;
constexpr int kRounds = 3;

using vormel::bench::cpuSeconds;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Counts {
  uint64_t bytes = 0, pictures = 0, positions = 0, shapes = 0;
};

// Reads what the host sends until `until`.
Counts readUntil(testing::TestViewer& v, Clock::time_point until) {
  Counts c;
  while (Clock::now() < until) {
    v.ch->setReadDeadline(until);
    auto m = v.ch->readMessage();
    if (!m) break;
    c.bytes += m->data.size();
    if (m->type == net::kBinaryMessage) {
      ++c.pictures;
    } else {
      const std::string_view text(reinterpret_cast<const char*>(m->data.data()), m->data.size());
      if (text.find("\"cursor-pos\"") != std::string_view::npos) ++c.positions;
      if (text.find("\"cursor-shape\"") != std::string_view::npos) ++c.shapes;
    }
  }
  return c;
}

}  // namespace

int main() {
  auto x = testing::Xvfb::start(1920, 1080);
  if (!x) {
    std::fprintf(stderr, "x11_cursor_bench: Xvfb did not start\n");
    return 1;
  }
  ::Display* dpy = XOpenDisplay(x->display().c_str());
  if (dpy == nullptr) return 1;
  // A still screen with texture: blocks of colour crossed by thin lines.
  {
    const int w = 1920, h = 1080;
    ::Window root = DefaultRootWindow(dpy);
    Pixmap pm = XCreatePixmap(dpy, root, w, h, static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
    GC gc = XCreateGC(dpy, pm, 0, nullptr);
    uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int y = 0; y < h; y += 12) {
      for (int x = 0; x < w; x += 40) {
        XSetForeground(dpy, gc, rnd() >> 8);
        XFillRectangle(dpy, pm, gc, x, y, 40, 12);
        XSetForeground(dpy, gc, (rnd() >> 8) ^ 0xFFFFFF);
        for (int i = 0; i < 4; ++i)
          XDrawLine(dpy, pm, gc, x + static_cast<int>(rnd() % 40), y, x + static_cast<int>(rnd() % 40),
                    y + 11);
      }
    }
    XSetWindowBackgroundPixmap(dpy, root, pm);
    XClearWindow(dpy, root);
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pm);
    XSync(dpy, False);
  }

  testing::HostProcess::Options o;
  o.password = "pw";
  o.backend = "x11";
  o.env = {"DISPLAY=" + x->display()};
  testing::HostProcess host(o);

  std::printf(
      "x11_cursor_bench: 1920x1080 Xvfb, textured still screen, pointer moved %d times a second, %.0f s per "
      "phase, medians of %d interleaved rounds\n",
      kMovesPerSecond, std::chrono::duration<double>(kPhase).count(), kRounds);
  std::printf("%-34s %12s %10s %10s %12s %8s\n", "phase", "host CPU %", "kbit/s", "pictures/s", "positions/s",
              "shapes");
  struct Figures {
    std::vector<double> cpu, kbps, pictures, positions, shapes;
  } figures[2];
  auto phase = [&](const char* name, bool drawsCursor) {
    testing::TestViewer v(host, "pw");
    if (!v.connected() || (drawsCursor && !v.send({{"type", "cursor-mode"}, {"draw", true}})) ||
        !v.nextFrame(20s)) {
      std::fprintf(stderr, "x11_cursor_bench: %s: no picture: %s\n", name, v.error.c_str());
      return false;
    }
    std::atomic<bool> moving{true};
    std::jthread mover([&] {
      auto next = Clock::now();
      for (int i = 0; moving.load(); ++i) {
        const double a = i * 2 * M_PI / kMovesPerSecond;  // one turn a second
        XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 960 + static_cast<int>(300 * std::cos(a)),
                     540 + static_cast<int>(300 * std::sin(a)));
        XFlush(dpy);
        next += std::chrono::microseconds(1000000 / kMovesPerSecond);
        std::this_thread::sleep_until(next);
      }
    });
    readUntil(v, Clock::now() + kSettle);
    const double cpu0 = cpuSeconds(host.pid());
    const auto t0 = Clock::now();
    const Counts c = readUntil(v, t0 + kPhase);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(host.pid()) - cpu0;
    moving.store(false);
    mover.join();
    Figures& f = figures[drawsCursor ? 1 : 0];
    f.cpu.push_back(100 * cpu / secs);
    f.kbps.push_back(c.bytes * 8 / secs / 1000);
    f.pictures.push_back(c.pictures / secs);
    f.positions.push_back(c.positions / secs);
    f.shapes.push_back(static_cast<double>(c.shapes));
    return true;
  };
  for (int round = 0; round < kRounds; ++round) {
    if (!phase("pointer in the pictures", false)) return 1;
    if (!phase("pointer drawn by the viewer", true)) return 1;
  }
  for (int i = 0; i < 2; ++i) {
    const Figures& f = figures[i];
    std::printf("%-34s %12.1f %10.0f %10.1f %12.1f %8.0f\n",
                i == 0 ? "pointer in the pictures" : "pointer drawn by the viewer", median(f.cpu),
                median(f.kbps), median(f.pictures), median(f.positions), median(f.shapes));
  }
  XCloseDisplay(dpy);
  return 0;
}

#else
int main() {
  std::fprintf(stderr, "x11_cursor_bench: built without X11\n");
  return 1;
}
#endif
