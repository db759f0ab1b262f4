#include "host/shell/shell_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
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

// The text after the sign of a "+" line: the group id, then optionally the
// start and the boot id. Anything unexpected after a valid id leaves the
// record without an identity, which the sweep treats as unknown.
bool parseRecord(std::string_view s, ShellRecord& rec) {
  size_t sp = s.find(' ');
  if (!parsePid(s.substr(0, sp), rec.pgid)) return false;
  if (sp == std::string_view::npos) return true;
  std::string_view rest = s.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return true;
  uint64_t start = 0;
  std::string_view startText = rest.substr(0, sp2);
  auto [p, ec] = std::from_chars(startText.data(), startText.data() + startText.size(), start);
  std::string_view boot = rest.substr(sp2 + 1);
  bool bootOk = !boot.empty() && boot.size() <= 64 &&
                boot.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
  if (ec != std::errc() || p != startText.data() + startText.size() || start == 0 || !bootOk) return true;
  rec.startTicks = start;
  rec.bootId = std::string(boot);
  return true;
}

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  pid_t session = 0;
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
  long long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  std::string skip;
  for (int field = 7; field < 22 && rest; ++field) rest >> skip;  // fields 7..21
  rest >> st.startTicks;
  if (!rest || state.empty()) return false;
  st.state = state[0];
  st.pgrp = static_cast<pid_t>(pgrp);
  st.session = static_cast<pid_t>(session);
  return true;
}

std::string currentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (parsePid(e->d_name, pid)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// SIGKILL to pid when it is still the process that was listed: the pidfd
// pins the process, so an id reused after the check is never signalled.
bool killMember(pid_t pid, const ShellRecord& rec) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  ProcStat st;
  bool same = readProcStat(pid, st) && st.session == rec.pgid && st.startTicks >= rec.startTicks;
  bool sent = same && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

}  // namespace

std::optional<ShellRecord> processRecord(pid_t pid) {
  ProcStat st;
  if (pid <= 0 || !readProcStat(pid, st) || st.startTicks == 0) return std::nullopt;
  ShellRecord rec{pid, st.startTicks, currentBootId()};
  if (!rec.hasIdentity()) return std::nullopt;
  return rec;
}

void SweepState::append(const std::string& line) {
  std::lock_guard lock(mu_);
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {
    // A fresh account may have no cache folder yet; without the journal a
    // crashed worker's shells would never be swept.
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0 && makeDirs(path_.substr(0, slash), 0700)) {
      fd = ::open(path_.c_str(), flags, 0600);
    }
  }
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void SweepState::add(pid_t pgid) {
  if (auto rec = processRecord(pgid)) return add(*rec);
  append("+" + std::to_string(pgid) + "\n");
}

void SweepState::add(const ShellRecord& rec) {
  std::string line = "+" + std::to_string(rec.pgid);
  if (rec.hasIdentity()) line += " " + std::to_string(rec.startTicks) + " " + rec.bootId;
  append(line + "\n");
}

void SweepState::remove(pid_t pgid) { append("-" + std::to_string(pgid) + "\n"); }

std::vector<ShellRecord> SweepState::staleTargets() {
  std::lock_guard lock(mu_);
  return staleTargetsLocked();
}

std::vector<ShellRecord> SweepState::staleTargetsLocked() {
  std::ifstream in(path_);
  if (!in) return {};
  std::vector<ShellRecord> order;
  std::map<pid_t, bool> live;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 65536 || line.size() < 2) continue;
    ShellRecord rec;
    if (line[0] == '+') {
      if (!parseRecord(std::string_view(line).substr(1), rec)) continue;
      if (!live[rec.pgid]) order.push_back(rec);
      live[rec.pgid] = true;
    } else if (line[0] == '-') {
      if (!parsePid(std::string_view(line).substr(1), rec.pgid)) continue;
      live[rec.pgid] = false;
    }
  }
  std::vector<ShellRecord> out;
  for (auto& rec : order) {
    if (live[rec.pgid]) out.push_back(rec);
  }
  return out;
}

void SweepState::sweep(const std::function<void(const ShellRecord&)>& kill) {
  for (const ShellRecord& rec : staleTargets()) kill(rec);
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

std::vector<pid_t> sessionMembers(const ShellRecord& rec) {
  if (rec.pgid <= 0 || !rec.hasIdentity() || rec.bootId != currentBootId()) return {};
  // While any process is in the session its id cannot be given to another
  // process, so the session is ours unless its leader is a different
  // process now (the id was freed and reused).
  ProcStat leader;
  if (readProcStat(rec.pgid, leader) && leader.startTicks != rec.startTicks) return {};
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    ProcStat st;
    if (!readProcStat(pid, st) || st.session != rec.pgid || st.state == 'Z') continue;
    // Everything in the session was started after its leader.
    if (st.startTicks < rec.startTicks) continue;
    out.push_back(pid);
  }
  return out;
}

int killSession(const ShellRecord& rec) {
  // Distinct processes: a killed member that has not died yet (a busy
  // machine) is listed, and signalled, again in the next round.
  std::set<pid_t> killed;
  // A member may fork between the listing and its kill; list again until the
  // session is empty. Killed members linger as zombies, which are skipped.
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> members = sessionMembers(rec);
    if (members.empty()) break;
    for (pid_t pid : members) {
      if (killMember(pid, rec)) killed.insert(pid);
    }
  }
  return static_cast<int>(killed.size());
}

void sweepStaleShells() {
  shellSweep().sweep([](const ShellRecord& rec) {
    if (!rec.hasIdentity()) {
      VLOG("[SHELL] sweep: group {} was recorded without its start, left alone", rec.pgid);
      return;
    }
    int n = killSession(rec);
    if (n > 0) {
      VLOG("[SHELL] sweep: killed {} process(es) left of stale shell group {}", n, rec.pgid);
    } else {
      VLOG("[SHELL] sweep: group {} is no longer one of our shells, left alone", rec.pgid);
    }
  });
}

}  // namespace vormel::host
