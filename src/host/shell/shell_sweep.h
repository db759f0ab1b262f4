// The journal of shell process groups, and the start-up sweep that kills
// the groups a crashed worker left behind.
//
// Journal: "+<pgid>" when a shell's group starts, "-<pgid>" when it ends or
// is killed, one line each, appended with mode 0600; the sweep empties it.
// All journal access within the process is serialised by mu_.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vormel::host {

class SweepState {
 public:
  explicit SweepState(std::string path) : path_(std::move(path)) {}

  void add(pid_t pgid);
  void remove(pid_t pgid);
  // Groups still live at the end of the journal, in order of first start.
  std::vector<pid_t> staleTargets();
  // Calls kill for every stale target, then truncates the journal.
  void sweep(const std::function<void(pid_t)>& kill);
  const std::string& path() const { return path_; }

 private:
  void append(char sign, pid_t pgid);
  std::vector<pid_t> staleTargetsLocked();
  std::mutex mu_;
  const std::string path_;
};

// cacheDir(), else $TMPDIR, else /tmp, then "/vormel-shell-pids"; computed
// from the environment of the call.
std::string shellStatePath();
// The process's journal (path computed at first use).
SweepState& shellSweep();

// SIGKILL to the whole process group.
void sweepKill(pid_t pgid);

// True when pgid still names one of our shells rather than a process that
// reused the id: the group leader exists, leads its own session and group,
// has a pseudo-terminal as controlling terminal, and started no later than
// `journalWritten` (the journal's last modification).
bool stillOurShell(pid_t pgid, std::chrono::system_clock::time_point journalWritten);

// The start-up sweep: kills the stale groups that still pass stillOurShell
// and empties the journal. Called once at every start of the program.
void sweepStaleShells();

}  // namespace vormel::host
