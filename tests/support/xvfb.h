// A real X server for tests: starts `Xvfb :N -screen 0 WxHx24` on a free
// display number (the server picks it and reports it through -displayfd) and
// kills it on destruction. Xvfb offers one screen size only; a test that
// resizes the screen runs Xephyr (resizable through RandR) inside an Xvfb.
//
// VORMEL_REQUIRE_XVFB(server, w, h) starts one or, when Xvfb is not
// installed, skips the test, except under CI=true where a missing X server is
// a failure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vormel::testing {

class Xvfb {
 public:
  // nullptr when Xvfb is missing or did not come up within 10 seconds.
  static std::unique_ptr<Xvfb> start(int width, int height) { return startOn("", width, height); }

  // An Xvfb on display `display` (":N"), for a server that must come back
  // where an earlier one was; empty lets the server choose.
  static std::unique_ptr<Xvfb> startOn(const std::string& display, int width, int height) {
    if (!installed()) return nullptr;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                                     "+extension", "RANDR", "+extension", "Composite"};
    if (!display.empty()) args.push_back(display);
    return launch(std::move(args), "");
  }

  // A resizable Xephyr server of width x height shown on `host`; nullptr when
  // Xephyr is missing or did not come up.
  static std::unique_ptr<Xvfb> startNested(const Xvfb& host, int width, int height) {
    if (std::system("command -v Xephyr >/dev/null 2>&1") != 0) return nullptr;
    std::string screen = std::to_string(width) + "x" + std::to_string(height);
    return launch({"Xephyr", "-screen", screen, "-resizeable", "-nolisten", "tcp", "-noreset"},
                  host.display());
  }

  // An Xvfb on a display number that servers choosing their own (start)
  // do not take: for a test that kills its server and starts another where
  // it was, so that no other test's server takes the freed number between.
  static std::unique_ptr<Xvfb> startAside(int width, int height) {
    if (!installed()) return nullptr;
    const int base = 200 + static_cast<int>(getpid() % 500) * 4;
    for (int n = base; n < base + 64; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      if (auto x = startOn(":" + std::to_string(n), width, height)) return x;
    }
    return nullptr;
  }

  static bool installed() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }
  static bool required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
  }

  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // Ends the server at once, as a crash would (its clients see the
  // connection break), and waits until it is gone.
  void crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}

  // Runs the server (args[0] from PATH) with -displayfd and waits for its
  // display number; `hostDisplay`, when set, is the server's DISPLAY.
  static std::unique_ptr<Xvfb> launch(std::vector<std::string> args, const std::string& hostDisplay) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      int fd = dup(fds[1]);  // without O_CLOEXEC, for the server
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      if (!hostDisplay.empty()) setenv("DISPLAY", hostDisplay.c_str(), 1);
      args.insert(args.begin() + 1, {"-displayfd", std::to_string(fd)});
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    auto x = std::unique_ptr<Xvfb>(new Xvfb(pid));
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof(buf));
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) return nullptr;
    x->display_ = ":" + number;
    return x;
  }

  pid_t pid_;
  std::string display_;
};

}  // namespace vormel::testing

#define VORMEL_REQUIRE_XVFB(var, w, h)                                            \
  auto var = ::vormel::testing::Xvfb::start(w, h);                                \
  if (!var) {                                                                     \
    if (::vormel::testing::Xvfb::required()) FAIL() << "Xvfb did not start";      \
    GTEST_SKIP() << "Xvfb is not installed";                                      \
  }

// The same with a server on a display of its own (Xvfb::startAside).
#define VORMEL_REQUIRE_XVFB_ASIDE(var, w, h)                                      \
  auto var = ::vormel::testing::Xvfb::startAside(w, h);                           \
  if (!var) {                                                                     \
    if (::vormel::testing::Xvfb::required()) FAIL() << "Xvfb did not start";      \
    GTEST_SKIP() << "Xvfb is not installed";                                      \
  }
