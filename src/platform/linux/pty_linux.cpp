// Shells on Linux pseudo-terminals: posix_openpt, a child in its own session
// with the terminal as its controlling terminal, and a reader thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "host/shell/shell_sweep.h"
#include "platform/linux/pty.h"

extern char** environ;

namespace vormel::platform {

using host::Deadline;
using host::OutputSink;
using host::PtyProc;
using host::Spawned;

namespace {

class LinuxPty : public PtyProc {
 public:
  LinuxPty(pid_t pid, int master, OutputSink sink) : pid_(pid), pgid_(pid), master_(master) {
    reader_ = std::jthread(guarded(
        "pty reader", [this, sink = std::move(sink)](std::stop_token stop) { readLoop(stop, sink); }));
  }

  ~LinuxPty() override {
    kill();
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
    ::close(master_);
    // A shell nobody waited for is reaped here so it leaves no zombie.
    std::lock_guard lock(mu_);
    if (!reaped_) {
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      host::shellSweep().remove(pgid_);
    }
  }

  Status write(std::string_view bytes, Deadline deadline, std::stop_token stop) override {
    const uint64_t interrupts = interrupts_.load();
    std::unique_lock lock(writeMu_, std::defer_lock);
    if (auto st = lockWriter(lock, deadline, stop, interrupts); !st) return st;
    return writeLocked(bytes, deadline, stop, interrupts);
  }

  Status interrupt(Deadline deadline) override {
    // Writes under way see the new count and give up, so Ctrl+C never
    // queues behind input the program is not reading.
    const uint64_t interrupts = interrupts_.fetch_add(1) + 1;
    std::unique_lock lock(writeMu_, std::defer_lock);
    if (auto st = lockWriter(lock, deadline, {}, interrupts); !st) return st;
    // Input the program has not read is discarded first, as the terminal
    // itself does on Ctrl+C. When the queue is full this is also the only way
    // in for the 0x03: a byte written then may be accepted by the pseudo-
    // terminal and still wait behind the full queue, never seen. Only the
    // terminal's own side can empty the queue.
    int peer = ::ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer >= 0) {
      ::tcflush(peer, TCIFLUSH);
      ::close(peer);
    }
    return writeLocked("\x03", deadline, {}, interrupts);
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (killed_) return;
    killed_ = true;
    // The leader is reaped only under mu_, so until then its id (and the
    // group's) cannot have been reused by another process.
    if (!reaped_ && pgid_ > 0) ::kill(-pgid_, SIGKILL);
    host::shellSweep().remove(pgid_);
  }

  int wait() override {
    // Wait without reaping, then reap under mu_ (see kill).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return 0;
    }
    std::lock_guard lock(mu_);
    if (reaped_) return 0;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    host::shellSweep().remove(pgid_);
    if (r < 0) return 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }

  pid_t pgid() const override { return pgid_; }

 private:
  bool closed() {
    std::lock_guard l(mu_);
    return killed_;
  }

  // Why a write waiting for room gives up, or nullptr to keep waiting.
  const char* giveUp(Deadline deadline, const std::stop_token& stop, uint64_t interrupts) {
    if (stop.stop_requested()) return "stopped";
    if (interrupts_.load() != interrupts) return "interrupted by Ctrl+C";
    if (std::chrono::steady_clock::now() >= deadline) return "timed out: the program is not reading its input";
    return nullptr;
  }

  Status lockWriter(std::unique_lock<std::timed_mutex>& lock, Deadline deadline, const std::stop_token& stop,
                    uint64_t interrupts) {
    while (!lock.try_lock_for(kWaitSlice)) {
      if (const char* why = giveUp(deadline, stop, interrupts)) {
        return fail(Error(std::string("write to terminal: ") + why + " (waiting for an earlier write)"));
      }
    }
    return {};
  }

  // Under writeMu_. The terminal side is non-blocking: a full input queue
  // turns into waits of at most kWaitSlice, between which the stop request,
  // Ctrl+C and the deadline are checked.
  Status writeLocked(std::string_view bytes, Deadline deadline, const std::stop_token& stop, uint64_t interrupts) {
    const size_t total = bytes.size();
    while (!bytes.empty()) {
      if (closed()) return fail(Error("write to terminal: terminal closed"));
      ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(posixError("write to terminal", errno));
      if (const char* why = giveUp(deadline, stop, interrupts)) {
        return fail(Error(fmt::format("write to terminal: {} ({} of {} bytes written)", why, total - bytes.size(),
                                      total)));
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kWaitSlice).count()));
    }
    return {};
  }

  void readLoop(std::stop_token stop, const OutputSink& sink) {
    char buf[8192];
    while (!stop.stop_requested()) {
      pollfd p{master_, POLLIN, 0};
      int pr = ::poll(&p, 1, 100);
      if (pr < 0 && errno != EINTR) return;
      if (pr <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // EIO: the shell and everything on the terminal is gone
      sink(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  const pid_t pid_;
  const pid_t pgid_;
  const int master_;
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  std::timed_mutex writeMu_;             // one write at a time, bytes in order
  std::atomic<uint64_t> interrupts_{0};  // interrupt() calls so far
  std::mutex mu_;
  bool killed_ = false;  // under mu_
  bool reaped_ = false;  // under mu_
  std::jthread reader_;
};

// Searches PATH like execvp would; "" when not found.
std::string resolveProgram(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return ::access(prog.c_str(), X_OK) == 0 ? prog : "";
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

}  // namespace

Result<Spawned> newPty(const std::string& shell, OutputSink sink) {
  std::string prog = shell;
  if (prog.empty()) {
    const char* env = std::getenv("SHELL");
    prog = env != nullptr ? env : "";
  }
  if (prog.empty()) prog = "/bin/bash";
  std::string exe = resolveProgram(prog);
  if (exe.empty()) return fail(posixError("start " + prog, ENOENT));

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(posixError("open pseudo-terminal", errno));
  // Non-blocking, so that a write to a program that does not read its input
  // can give up (see LinuxPty::writeLocked).
  if (int fl = ::fcntl(master, F_GETFL); fl < 0 || ::fcntl(master, F_SETFL, fl | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(master);
    return fail(posixError("open pseudo-terminal", e));
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    int e = errno;
    ::close(master);
    return fail(posixError("open pseudo-terminal", e));
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int e = errno;
    ::close(master);
    return fail(posixError("open pseudo-terminal", e));
  }
  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    return fail(posixError("pipe", e));
  }
  std::string arg0 = prog;
  char* argv[] = {arg0.data(), const_cast<char*>("-i"), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    ::close(sync[0]);
    ::close(sync[1]);
    return fail(posixError("start " + prog, e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
        dup2(slave, 2) < 0) {
      int e = errno;
      [[maybe_unused]] auto n = ::write(sync[1], &e, sizeof e);
      _exit(127);
    }
    execve(exe.c_str(), argv, environ);
    int e = errno;
    [[maybe_unused]] auto n = ::write(sync[1], &e, sizeof e);
    _exit(127);
  }
  ::close(slave);
  ::close(sync[1]);
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(sync[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(sync[0]);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return fail(posixError("start " + prog, childErr));
  }
  // The child leads its own session and process group, so its group id is
  // its process id.
  pid_t pgid = ::getpgid(pid);
  if (pgid <= 0) pgid = pid;
  host::shellSweep().add(pgid);
  Spawned s;
  s.pty = std::make_unique<LinuxPty>(pid, master, std::move(sink));
  s.shell = prog;
  return s;
}

}  // namespace vormel::platform
