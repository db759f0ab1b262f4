// The live viewer's pictures with and without watchers: a real host
// (vormel, synthetic back end at its default preset, built beside this
// program) and a live viewer reading every picture, alone, then beside two
// watchers that read, then beside one that reads and one that never reads
// again. Printed: pictures per second the live viewer and each watcher get,
// and the host's CPU time per second in each phase.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc_cpu.h"
#include "support/host_process.h"
#include "support/viewer.h"

using namespace vormel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kPhase = 10s;

using vormel::bench::cpuSeconds;

// Reads pictures for the phase; how many came.
long countFrames(testing::TestViewer& v, Clock::time_point until) {
  long n = 0;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms || !v.nextFrame(std::max(left, 1ms))) break;
    ++n;
  }
  return n;
}

}  // namespace

int main() {
  testing::HostProcess::Options o;
  o.password = "pw";
  o.extraIni = "[viewers]\nwatchers = 4\n";
  testing::HostProcess host(o);
  testing::TestViewer live(host, "pw");
  if (!live.connected() || !live.nextFrame(20s)) {
    std::fprintf(stderr, "watch_bench: no live picture: %s\n", live.error.c_str());
    return 1;
  }
  const double secs = std::chrono::duration<double>(kPhase).count();
  std::printf("watch_bench: synthetic host, %.0f s per phase\n", secs);
  std::printf("%-40s %12s %14s %12s\n", "phase", "live fps", "watchers fps", "host CPU %");

  auto phase = [&](const char* name, std::vector<testing::TestViewer*> readers) {
    const double cpu0 = cpuSeconds(host.pid());
    const auto until = Clock::now() + kPhase;
    std::vector<long> got(readers.size());
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < readers.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = countFrames(*readers[i], until); });
    }
    const long liveFrames = countFrames(live, until);
    threads.clear();
    const double cpu = cpuSeconds(host.pid()) - cpu0;
    std::string each;
    for (long g : got) each += (each.empty() ? "" : " / ") + std::to_string(static_cast<int>(g / secs));
    std::printf("%-40s %12.1f %14s %12.1f\n", name, liveFrames / secs, each.empty() ? "-" : each.c_str(),
                100 * cpu / secs);
  };

  phase("live viewer alone", {});
  testing::TestViewer w1(host, "pw", "/ws/watch"), w2(host, "pw", "/ws/watch");
  phase("beside two watchers", {&w1, &w2});
  // w2 stops reading from here on.
  phase("beside one watcher and one stalled", {&w1});
  return 0;
}
