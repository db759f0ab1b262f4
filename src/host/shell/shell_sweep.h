// The journal of shell process groups, and the start-up sweep that kills
// the shells a crashed worker left behind.
//
// Journal: "+<pgid> <start> <boot id>" when a shell's group starts, "-<pgid>"
// when it ends or is killed, one line each, appended with mode 0600; the
// sweep empties it. <start> is the shell's start in clock ticks after boot
// and <boot id> the kernel's boot id: together with the group id they name
// one process, whatever happened to it since. Lines of older versions carry
// the group id alone. All journal access within the process is serialised
// by mu_.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vormel::host {

// One shell as the journal names it. The shell leads its own session and
// process group, so all three ids are the same number.
struct ShellRecord {
  pid_t pgid = 0;
  uint64_t startTicks = 0;  // 0 when the line has no identity
  std::string bootId;       // "" when the line has no identity

  bool hasIdentity() const { return startTicks != 0 && !bootId.empty(); }
  bool operator==(const ShellRecord&) const = default;
};

// The identity of a running process: its start and the current boot id;
// nullopt when it cannot be read.
std::optional<ShellRecord> processRecord(pid_t pid);

class SweepState {
 public:
  explicit SweepState(std::string path) : path_(std::move(path)) {}

  // Records the shell with its identity (the group id alone when the
  // process cannot be read).
  void add(pid_t pgid);
  void add(const ShellRecord& rec);
  void remove(pid_t pgid);
  // Groups still live at the end of the journal, in order of first start.
  std::vector<ShellRecord> staleTargets();
  // Calls kill for every stale target, then truncates the journal.
  void sweep(const std::function<void(const ShellRecord&)>& kill);
  const std::string& path() const { return path_; }

 private:
  void append(const std::string& line);
  std::vector<ShellRecord> staleTargetsLocked();
  std::mutex mu_;
  const std::string path_;
};

// cacheDir(), else $TMPDIR, else /tmp, then "/vormel-shell-pids"; computed
// from the environment of the call.
std::string shellStatePath();
// The process's journal (path computed at first use).
SweepState& shellSweep();

// The processes still in the session that `rec` names, when that session is
// still the one the host started: the record has an identity from this boot,
// and the leader, if it still runs, is the recorded process. A job that
// ignored the hang-up of its terminal stays in the session after the shell
// died and is listed; a process that merely reused the id is not. Zombies
// are left out. Empty when the record is not ours (or the session is gone).
std::vector<pid_t> sessionMembers(const ShellRecord& rec);

// Sends SIGKILL to every member of the recorded session until none is left
// (members may fork meanwhile). Returns how many processes were signalled.
int killSession(const ShellRecord& rec);

// The start-up sweep: kills what is left of each stale shell's session and
// empties the journal. Lines without an identity are left alone: an id alone
// cannot tell our shell from a process that reused it. Runs at the start of
// the worker, the role that hosts shells.
void sweepStaleShells();

}  // namespace vormel::host
