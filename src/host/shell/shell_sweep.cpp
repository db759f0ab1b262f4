#include "host/shell/shell_sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "base/paths.h"

namespace vormel::host {
namespace {

bool parsePid(std::string_view s, pid_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > INT32_MAX) return false;
  out = static_cast<pid_t>(v);
  return true;
}

struct ProcStat {
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned ttyNr = 0;
  unsigned long long startTicks = 0;
};

bool readProcStat(pid_t pid, ProcStat& st) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may contain anything; fields
  // resume after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long long ppid = 0, pgrp = 0, session = 0, tty = 0;
  rest >> state >> ppid >> pgrp >> session >> tty;
  std::string skip;
  for (int field = 8; field < 22 && rest; ++field) rest >> skip;  // fields 8..21
  rest >> st.startTicks;
  if (!rest) return false;
  st.pgrp = static_cast<pid_t>(pgrp);
  st.session = static_cast<pid_t>(session);
  st.ttyNr = static_cast<unsigned>(tty);
  return true;
}

// Boot time in seconds since the epoch, from /proc/stat.
long long bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Unix 98 pseudo-terminal slaves have majors 136 to 143.
bool isPtyDevice(unsigned ttyNr) {
  unsigned maj = (ttyNr >> 8) & 0xfff;
  return ttyNr != 0 && maj >= 136 && maj <= 143;
}

}  // namespace

void SweepState::append(char sign, pid_t pgid) {
  std::lock_guard lock(mu_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string line = sign + std::to_string(pgid) + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void SweepState::add(pid_t pgid) { append('+', pgid); }
void SweepState::remove(pid_t pgid) { append('-', pgid); }

std::vector<pid_t> SweepState::staleTargets() {
  std::lock_guard lock(mu_);
  return staleTargetsLocked();
}

std::vector<pid_t> SweepState::staleTargetsLocked() {
  std::ifstream in(path_);
  if (!in) return {};
  std::vector<pid_t> order;
  std::map<pid_t, bool> live;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 65536 || line.size() < 2) continue;
    pid_t id = 0;
    if (!parsePid(std::string_view(line).substr(1), id)) continue;
    if (line[0] == '+') {
      if (!live[id]) order.push_back(id);
      live[id] = true;
    } else if (line[0] == '-') {
      live[id] = false;
    }
  }
  std::vector<pid_t> out;
  for (pid_t id : order) {
    if (live[id]) out.push_back(id);
  }
  return out;
}

void SweepState::sweep(const std::function<void(pid_t)>& kill) {
  for (pid_t id : staleTargets()) kill(id);
  std::lock_guard lock(mu_);
  while (::truncate(path_.c_str(), 0) != 0 && errno == EINTR) {
  }
}

std::string shellStatePath() {
  std::string dir = cacheDir();
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  return dir + "/vormel-shell-pids";
}

SweepState& shellSweep() {
  static SweepState state(shellStatePath());
  return state;
}

void sweepKill(pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

bool stillOurShell(pid_t pgid, std::chrono::system_clock::time_point journalWritten) {
  ProcStat st;
  if (pgid <= 0 || !readProcStat(pgid, st)) return false;
  if (st.pgrp != pgid || st.session != pgid || !isPtyDevice(st.ttyNr)) return false;
  long long boot = bootTime();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0) return false;
  auto started = std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
                 std::chrono::milliseconds(static_cast<long long>(st.startTicks) * 1000 / hz);
  // Boot time has whole-second precision; allow for it.
  return started <= journalWritten + std::chrono::seconds(1);
}

void sweepStaleShells() {
  SweepState& s = shellSweep();
  struct stat sb {};
  if (::stat(s.path().c_str(), &sb) != 0) return;  // no journal: nothing to sweep
  auto written = std::chrono::system_clock::time_point(std::chrono::seconds(sb.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(sb.st_mtim.tv_nsec));
  s.sweep([&](pid_t pgid) {
    if (stillOurShell(pgid, written)) {
      VLOG("[SHELL] sweep: killing stale shell group {}", pgid);
      sweepKill(pgid);
    } else {
      VLOG("[SHELL] sweep: group {} is no longer one of our shells, left alone", pgid);
    }
  });
}

}  // namespace vormel::host
