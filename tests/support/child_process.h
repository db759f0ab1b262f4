// A helper program run by a test (redis-server, turnserver, vormel-relay):
// spawned with its output in a log file, ended by its owner (SIGTERM, then
// waited for; or SIGKILL when a test wants a crash), and always reaped.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vormel::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::string& program, std::vector<std::string> args, std::string logPath)
      : log_(std::move(logPath)) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, 0)), log_(std::move(o.log_)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, 0);
      log_ = std::move(o.log_);
    }
    return *this;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // True while the process has not exited (reaps it when it has).
  bool alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = 0;
      return false;
    }
    return true;
  }
  // Sends sig and waits for the exit; the exit status, or -1.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
    return st;
  }
  // Waits for an exit the test has caused another way (with a limit, then SIGKILL).
  int wait(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      int st = 0;
      if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return stop(SIGKILL);
  }
  const std::string& logPath() const { return log_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = 0;
  std::string log_;
};

// A loopback port free for TCP (and UDP when both) just now. The caller
// binds it soon and retries with another on a clash.
inline uint16_t freeLoopbackPort(bool udpToo = false) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    if (port == 0) continue;
    if (!udpToo) return port;
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    if (ok) return port;
  }
  return 0;
}

// Waits until fn() holds, polling.
template <class Fn>
bool waitFor(Fn fn, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fn();
}

}  // namespace vormel::testing
