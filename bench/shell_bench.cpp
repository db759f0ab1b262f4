// Remote shell figures on real bash shells: the reply time of a quick
// command, output streamed through reads, and many shells at once.
//
// The quick command is timed twice: on the host's shell registry itself, and
// through a real host and a live viewer connection (the page's path: the
// request decrypted on the session's reader, run on its task, the answer
// queued for the writer), which shows what the session path adds.
//
//   shell_bench [megabytes=100] [shells=50] [connection runs=200]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "host/shell/shell.h"
#include "platform/linux/pty.h"
#include "support/host_process.h"
#include "support/viewer.h"

using namespace std::chrono_literals;
using vormel::host::Registry;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs until the command's marker, reading on when it outlasts a reply.
bool runToEnd(Registry& reg, const std::string& id, const std::string& cmd, size_t* bytes = nullptr) {
  auto r = reg.exec(id, cmd, 2s, 30s);
  if (!r) return false;
  size_t n = r->output.size();
  while (r->running) {
    r = reg.read(id, 5s);
    if (!r) return false;
    n += r->output.size();
  }
  if (bytes != nullptr) *bytes = n;
  return r->exit.has_value();
}

// The quick command through a viewer connection to a real host: the median
// and p90 of `runs` round trips, or a note of what failed.
void execThroughConnection(int runs) {
  using vormel::testing::HostProcess;
  using vormel::testing::TestViewer;
  const std::string password = "shell-bench-password";
  // The live session also streams the synthetic display, which always
  // moves: a small one keeps its encoding out of the figure.
  HostProcess host({.password = password, .layoutJson = R"({"displays":[{"id":1,"w":160,"h":120}],"windows":[]})"});
  TestViewer v(host, password);
  if (!v.connected()) {
    std::printf("exec true through a viewer connection: no session\n");
    return;
  }
  v.send({{"type", "shell-open"}, {"req", "open"}, {"shell", "/bin/bash"}});
  auto opened = v.nextOf({"shell-opened", "shell-error"}, 20s);
  if (!opened || opened->value("type", "") != "shell-opened") {
    std::printf("exec true through a viewer connection: the shell did not open\n");
    return;
  }
  const std::string id = opened->value("id", "");
  std::vector<double> lat;
  for (int i = 0; i <= runs; ++i) {
    const std::string req = "r" + std::to_string(i);
    auto t0 = Clock::now();
    v.send({{"type", "shell-exec"}, {"req", req}, {"id", id}, {"cmd", "true"}});
    auto r = v.nextJSONWhere([&](const TestViewer::Json& j) { return j.value("req", "") == req; }, 30s);
    if (!r || r->value("type", "") != "shell-exec-result") {
      std::printf("exec true through a viewer connection: no answer to run %d\n", i);
      return;
    }
    if (i > 0) lat.push_back(ms(Clock::now() - t0));  // the first warms the shell up
  }
  std::sort(lat.begin(), lat.end());
  std::printf("exec true through a viewer connection: median %.2f ms, p90 %.2f ms, max %.2f ms (%d runs)\n",
              lat[lat.size() / 2], lat[lat.size() * 9 / 10], lat.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
  long megabytes = argc > 1 ? std::atol(argv[1]) : 100;
  int shells = argc > 2 ? std::atoi(argv[2]) : 50;
  int runs = argc > 3 ? std::max(std::atoi(argv[3]), 2) : 200;
  // Shells start without personal start-up files; the journal goes to a
  // scratch cache folder.
  auto home = std::filesystem::temp_directory_path() / ("vormel-shell-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::ofstream(home / ".bashrc") << "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", home.c_str(), 1);

  Registry reg(vormel::platform::newPty);
  auto o = reg.open("/bin/bash");
  if (!o) {
    std::fprintf(stderr, "open: %s\n", o.error().message().c_str());
    return 1;
  }
  runToEnd(reg, o->id, "true");

  // 1. A quick command: it ends on its marker, not on the quiet period.
  std::vector<double> lat;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    auto r = reg.exec(o->id, "true", 2s, 30s);
    lat.push_back(ms(Clock::now() - t0));
    if (!r || r->exit != 0) std::fprintf(stderr, "quick command without marker\n");
  }
  std::sort(lat.begin(), lat.end());
  std::printf("exec true: median %.1f ms, p90 %.1f ms, max %.1f ms (50 runs)\n", lat[25], lat[45], lat.back());

  // 2. Bulk output through exec + read (50-byte lines).
  const long long want = megabytes * 1000 * 1000;
  size_t got = 0;
  auto t0 = Clock::now();
  bool ok = runToEnd(reg, o->id,
                     "yes 0123456789012345678901234567890123456789012345678 | head -c " + std::to_string(want), &got);
  double secs = ms(Clock::now() - t0) / 1000;
  std::printf("%ld MB output: %.2f s, %.1f MB/s produced, %zu bytes received (%.1f%%; the rest fell out of the "
              "256 KiB window), marker %s\n",
              megabytes, secs, want / 1e6 / secs, got, 100.0 * static_cast<double>(got) / static_cast<double>(want),
              ok ? "seen" : "missing");
  reg.killAll();

  // 3. Many shells at once: open, one command in each concurrently, close.
  t0 = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < shells; ++i) {
    auto s = reg.open("/bin/bash");
    if (!s) {
      std::fprintf(stderr, "open %d: %s\n", i, s.error().message().c_str());
      break;
    }
    ids.push_back(s->id);
  }
  double openMs = ms(Clock::now() - t0);
  std::atomic<int> good{0};
  t0 = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (auto& id : ids) ts.emplace_back([&, id] { good += runToEnd(reg, id, "echo $$ >/dev/null") ? 1 : 0; });
  }
  double runMs = ms(Clock::now() - t0);
  std::printf("%d shells: opened in %.0f ms, one command in each concurrently in %.0f ms, %d with exit status\n",
              static_cast<int>(ids.size()), openMs, runMs, good.load());
  reg.killAll();

  // 4. The quick command through a real host and a viewer connection.
  execThroughConnection(runs);
  std::filesystem::remove_all(home);
  return 0;
}
