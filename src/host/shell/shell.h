// Remote shells: the process-wide registry of terminals, each a shell
// program on a pseudo-terminal, and the routes of the "shell-" control
// messages.
//
// Threads and locks:
// - Each terminal's output reader (inside its PtyProc) is the only writer of
//   the terminal's ring buffer (scanMarkers writes it and moves the phase
//   and counters under Terminal::mu, then wakes the waiters of `changed`).
// - Each terminal has a waiter thread that sets `running` false when the
//   shell exits.
// - Requests run on the session's tasks or its reader; several may run for
//   one terminal at once. A session reaches the registry through its
//   ShellSessionState, set by the shell feature's start before the reader
//   runs and read-only afterwards.
// - Registry::mu_ guards terms_, the grace timer and the generation; it is
//   never held while a terminal is killed. Terminal::mu may be held around a
//   use of the ring buffer (RingBuf has its own lock); never the other way
//   round.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "host/router.h"
#include "host/shell/shell_ringbuf.h"

namespace vormel::host {

class SessionPort;

inline constexpr size_t kTerminalBufferSize = 262144;
// The most of a command's preamble (prompt and echo) that is kept.
inline constexpr size_t kMaxPreamble = 65536;
inline constexpr std::chrono::seconds kShellGrace{300};

// Bounds on what a viewer's shell request may ask for, applied before any
// arithmetic: waits are clamped, longer texts are refused.
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{5000};
inline constexpr std::chrono::milliseconds kMaxWait{std::chrono::hours(1)};
inline constexpr size_t kMaxShellText = size_t{1} << 20;  // "cmd", "text"
inline constexpr size_t kMaxShellPath = 4096;             // "shell"
// Shell requests of one session that may wait at once (open, exec, read,
// input); each holds a thread while it waits, so more are answered with
// an error at once.
inline constexpr int kMaxWaitingShellRequests = 16;

// "timeout_ms" of "shell-read" as a wait: kDefaultReadTimeout when 0 or
// less, at most kMaxWait.
std::chrono::milliseconds readTimeout(int64_t timeoutMs);

using Deadline = std::chrono::steady_clock::time_point;

// A shell process on a pseudo-terminal. Kill and Wait may each be called
// from any thread; Kill is idempotent.
class PtyProc {
 public:
  virtual ~PtyProc() = default;
  // Writes all of `bytes`. The terminal's input queue is small: when the
  // program on it does not read, the write waits for room until `deadline`
  // passes, `stop` is requested or interrupt() is called, and then fails
  // (what was already queued stays queued).
  virtual Status write(std::string_view bytes, Deadline deadline, std::stop_token stop) = 0;
  // Ctrl+C: writes under way give up, input the program has not read yet is
  // discarded (as the terminal itself does on Ctrl+C), then one 0x03 is
  // typed, which gets in even when the program had stopped reading.
  virtual Status interrupt(Deadline deadline) { return write("\x03", deadline, {}); }
  // SIGKILL to the shell's process group; later writes fail.
  virtual void kill() = 0;
  // Waits for the shell to end: its exit status, -1 when a signal ended it,
  // 0 when waiting failed.
  virtual int wait() = 0;
  virtual pid_t pgid() const = 0;
};

// Receives each piece of terminal output (at most 8 KiB), on the PtyProc's
// reader thread. It must stay valid until the PtyProc is destroyed.
using OutputSink = std::function<void(std::string_view)>;

struct Spawned {
  std::unique_ptr<PtyProc> pty;
  std::string shell;  // the program actually started
};
using SpawnFn = std::function<Result<Spawned>(const std::string& shell, OutputSink sink)>;

struct TermInfo {
  std::string id;
  std::string shell;
  bool running = false;
};

class Terminal {
 public:
  Terminal();
  ~Terminal();  // kills the shell and joins its threads
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Where output goes, by what the terminal is doing. A wrapped command's
  // own output is what lies between its start and completion markers; the
  // rest is the shell's: its prompt and the echo of the line typed.
  enum class Phase : uint8_t {
    kRaw,            // nothing wrapped under way (a fresh shell, text typed): output is stored as it is
    kAwaitingStart,  // a wrapped line was sent: its echo and the prompt go to `preamble`, not to buf
    kCommand,        // after the start marker: the command's output is stored
    kPrompt,         // after the completion marker: the prompt that follows is dropped
  };
  // Where a wait began: the completion count and the output heard then.
  struct Since {
    int64_t doneCount = 0;
    uint64_t heard = 0;
  };

  // The output path: filters, cuts markers (updating the counters) and
  // stores the piece.
  void onOutput(std::string_view piece);
  // Cuts the markers out of a filtered piece and stores what belongs in buf
  // as the phase says, moving the phase at each marker; the counters move
  // with the buffer under mu, so that a waiter woken by a new marker finds
  // everything the command printed before it.
  void scanMarkers(std::string_view filtered);
  Since since();
  // Wakes waiters until the deadline or until something changed (output, a
  // marker, the shell's end); spurious wakes are allowed.
  void waitChange(std::chrono::steady_clock::time_point until);

  std::string id;
  std::string shell;
  std::unique_ptr<PtyProc> pty;
  RingBuf buf{kTerminalBufferSize};

  std::mutex mu;
  int64_t reader = 0;       // under mu
  bool running = true;      // under mu
  int64_t doneCount = 0;    // under mu
  // Buffer offset where the newest marker stood: a command's output ends
  // there; what follows (the next prompt) belongs to the next command.
  int64_t markerAt = 0;     // under mu
  int lastExit = 0;         // under mu
  std::string scanCarry;    // under mu
  bool dirty = false;       // under mu
  bool markerCapable = true;
  bool busy = false;        // under mu
  uint64_t changes = 0;     // under mu: counts output pieces, markers and the end
  Phase phase = Phase::kRaw;  // under mu
  // Under mu: the output before the current command's start marker (the
  // newest kMaxPreamble bytes), and the line sent; for the prompt checks
  // when no start marker comes (the line did not parse, or is unfinished).
  std::string preamble;
  std::string sentLine;
  uint64_t heard = 0;       // under mu: bytes of output seen, stored or not
  std::condition_variable changed;  // notified when changes moves

  std::jthread waiter;  // waits for the shell and clears running
};

// What a command, read or input request returns.
struct ShellOutput {
  std::string output;
  bool running = false;
  std::optional<int> exit;
  std::string via;  // "marker", "cap" or "quiesce"; for the log
  // The wait ended because the requesting session is ending: the output is
  // whatever had arrived, and says nothing about the terminal's state.
  bool stopped = false;
};

inline constexpr ErrorTag kNoSuchTerminal{"no such terminal"};
inline constexpr ErrorTag kTerminalBusy{"terminal busy"};

class Registry {
 public:
  // The grace timer runs on `clock`.
  explicit Registry(SpawnFn spawn, std::shared_ptr<vormel::Clock> clock = steadyClock());
  ~Registry();  // cancels the grace timer and kills every terminal
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  struct Opened {
    std::string id;
    std::string shell;
  };
  Result<Opened> open(const std::string& shell);
  std::shared_ptr<Terminal> get(const std::string& id);
  std::vector<TermInfo> list();
  Status close(const std::string& id);
  void killAll();

  using Duration = std::chrono::milliseconds;
  // `stop` ends a wait early (the requesting session is going away); the
  // command keeps running in the shell.
  Result<ShellOutput> exec(const std::string& id, const std::string& cmd, Duration quiesce, Duration wallCap,
                           std::stop_token stop = {});
  Result<ShellOutput> read(const std::string& id, Duration timeout, std::stop_token stop = {});
  Result<ShellOutput> input(const std::string& id, const std::string& text, bool ctrlC, bool enter,
                            Duration quiesce, Duration wallCap, std::stop_token stop = {});
  // Waits for the terminal's output since `since`: output heard but not
  // stored (a command's echo) counts as activity for the quiet period.
  ShellOutput collect(Terminal& t, Duration quiesce, Duration wallCap, Terminal::Since since,
                      std::stop_token stop = {});

  void recoverIfDirty(Terminal& t);
  void waitMarker(Terminal& t, int64_t startCount, Duration timeout);

  // Grace period. A session's start calls cancelGrace, which stops a pending
  // timer and returns the session's generation; its end calls armGrace with
  // that generation. Arming for a generation older than the newest start is
  // ignored, so a replaced session whose teardown runs after its successor
  // started never schedules the successor's shells for killing.
  uint64_t cancelGrace();
  void armGrace(Duration d, uint64_t generation);
  bool graceArmed();
  // At the owner's shutdown: the timer is stopped (requestStop) and joined
  // (join) without killing; later arms are ignored.
  void requestStop();
  void join();

 private:
  SpawnFn spawn_;
  const std::shared_ptr<vormel::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Terminal>> terms_;  // under mu_
  std::jthread grace_;                                       // under mu_
  uint64_t generation_ = 0;                                  // under mu_
  bool stopping_ = false;                                    // under mu_
};


// The shell feature's state in a session: the process-wide registry and the
// generation this session's start got from it. Set by startShellFeature
// before the reader starts; read-only afterwards.
struct ShellSessionState {
  std::shared_ptr<Registry> shells;  // null when no services are installed
  uint64_t generation = 0;
  bool armsGrace = true;  // this session's end arms the clean-up timer
  std::atomic<int> waiting{0};  // requests started and not yet answered
};

// The feature's start: a pending shell clean-up from an earlier session is
// called off, and this session takes the registry's new generation.
// With ownsGrace false (a tools session while a viewer is live) the pending
// clean-up and its arming are left to others.
void startShellFeature(SessionPort& s, bool ownsGrace = true);
// The feature's stop: the shells outlive the session for kShellGrace. A
// session replaced by a newer one leaves them to it (armGrace ignores an
// older generation).
void stopShellFeature(SessionPort& s);

// A newer session takes this one's place: the registry's generation moves
// on before this session can tear down, so its teardown finds itself
// replaced and leaves the shells, which the newer session keeps, without a
// pending kill.
void shellSessionReplaced(SessionPort& s);

// The shell feature's message types and their handlers: the four requests
// that wait for a terminal start a session task, the other three answer
// inline.
std::span<const RouteEntry> shellRoutes();

}  // namespace vormel::host
