// Runs the host's listener inside the test process on the synthetic desktop,
// so that tests can shorten the session timings and the admission limits,
// and wait for log lines as they are written (no polling of a log file).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/config.h"
#include "host/context.h"
#include "host/listener.h"
#include "host/services.h"
#include "host/session.h"
#include "platform/desktop.h"
#include "support/raw_peer.h"

namespace vormel::testing {

class InProcessHost {
 public:
  struct Options {
    std::string password;
    std::string layoutJson = R"({"displays":[{"id":1,"w":320,"h":240}],"windows":[]})";
    net::AdmissionLimits limits;
    host::SessionTimings timings;
    host::AuthThrottle::Limits throttle;
    host::ICESource relayICE;
    bool allowV1 = false;  // [auth] allow_v1
  };

  explicit InProcessHost(Options opts) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("vormel-ip-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vormel.ini") << "[auth]\npassword = " << opts.password << "\n"
                                       << (opts.allowV1 ? "allow_v1 = true\n" : "");
    std::ofstream(dir_ / "layout.json") << opts.layoutJson;
    ::setenv("VORMEL_SYNTHETIC_LAYOUT", (dir_ / "layout.json").c_str(), 1);
    log::setHook([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
      cv_.notify_all();
    });
    host_.settings = host::Settings((dir_ / "vormel.ini").string());
    host_.sessionTimings = opts.timings;
    host_.admission = opts.limits;
    // Known sources beside the settings, as the worker keeps them.
    host_.authThrottle = std::make_shared<host::AuthThrottle>(steadyClock(), opts.throttle,
                                                              host::knownSourcesPath(host_.settings.path()));
    host_.relayICE = std::move(opts.relayICE);
    if (auto desktop = platform::createDesktop("synthetic")) host_.desktop = std::move(*desktop);
    // The process-wide timers, as the worker has them.
    host_.services = std::make_shared<host::Services>(host_.desktop, host_.clock);
    server_ = std::jthread([this](std::stop_token stop) {
      if (auto st = host::start(host_, "127.0.0.1:0", stop); !st) VLOG("server.Start exited: {}", st.error().message());
    });
    const std::string marker = "listening on 127.0.0.1:";
    if (waitLog(marker, std::chrono::seconds(30))) {
      std::lock_guard lock(mu_);
      for (const auto& l : lines_) {
        if (auto at = l.find(marker); at != std::string::npos) port_ = std::stoi(l.substr(at + marker.size()));
      }
    }
  }

  ~InProcessHost() {
    server_.request_stop();
    server_.join();
    host_.services->stop();
    log::setHook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  uint16_t port() const { return port_; }
  const host::HostContext& context() const { return host_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // How many logged messages contain text.
  int count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until at least `times` logged messages contain text; the limit only
  // bounds a failing test.
  bool waitLog(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20), int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      int n = 0;
      for (const auto& l : lines_) n += l.find(text) != std::string::npos;
      return n >= times;
    });
  }
  std::string logText() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // under mu_
  uint16_t port_ = 0;
  host::HostContext host_;
  std::jthread server_;
};

// Waits for the peer to close fd (end of stream or reset), discarding what
// arrives before; false when it is still open at the limit.
inline bool waitClosedByPeer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

}  // namespace vormel::testing
