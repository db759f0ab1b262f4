// The supervisor's Linux side: who is at the console (logind's active
// session on seat0), starting a worker inside that user's graphical session,
// and the worker's drop from root to that user.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/supervisor.h"

namespace vormel::platform {

// What logind reports about a seat's active session.
struct SeatSession {
  std::string id;
  int64_t uid = -1;
  std::string sessionClass;  // "user", "greeter", "lock-screen", ...
  std::string type;          // "x11", "wayland", "tty", ...
  std::string state;         // "active", "online", "closing"
};

// The console user for a seat's active session: its uid when it is an
// active graphical user session of an account other than root, else -1 (no
// session, the greeter, a text console).
int64_t consoleUIDOf(const std::optional<SeatSession>& active);
// seat0's active session as logind reports it, or none.
std::optional<SeatSession> activeSeatSession(const std::string& seat = "seat0");
// consoleUIDOf(activeSeatSession()).
int64_t consoleUID();

// Session variables a worker takes over from its user's graphical session.
// Only these names pass; everything else in the session (LD_PRELOAD and the
// like) stays out of a process that still runs as root until it drops.
inline constexpr std::string_view kSessionVariables[] = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_ID"};
inline constexpr size_t kSessionValueLimit = 4096;
// The session variables in a /proc/PID/environ block (NUL-separated
// NAME=value). Values longer than kSessionValueLimit or holding a line
// break are dropped.
std::map<std::string, std::string> sessionVariablesFrom(std::string_view block);

// The environment of a worker for uid in `session`: PATH and LANG of the
// supervisor, XDG_RUNTIME_DIR (/run/user/UID when it exists), the session
// bus in it, DISPLAY as logind knows it, and whatever a process of the
// session holds of kSessionVariables (its XAUTHORITY above all).
std::vector<std::string> workerEnvironment(int64_t uid, const std::optional<SeatSession>& session);

// Starts workers ("EXE --worker --uid UID --addr ADDR", standard output and
// error shared with the supervisor) and waits for each on a thread of its
// own, which posts the exit to the inbox. The destructor joins the waiters;
// every worker must have ended (the supervisor loop ends only then).
class WorkerLauncher {
 public:
  // The command of a worker; argv[0] is searched in PATH.
  using Command = std::function<std::vector<std::string>(const std::string& exe, const std::string& addr, int64_t uid)>;

  // Without a command the worker is EXE itself in the environment of the
  // console session; with one (macOS: "launchctl asuser") the command runs
  // in the supervisor's environment and places the worker.
  explicit WorkerLauncher(SupervisorInbox& inbox, Command command = {})
      : inbox_(inbox), command_(std::move(command)) {}
  ~WorkerLauncher();
  WorkerLauncher(const WorkerLauncher&) = delete;
  WorkerLauncher& operator=(const WorkerLauncher&) = delete;

  // env empty: the worker environment of uid's console session.
  Result<WorkerProcess> launch(const std::string& exe, const std::string& addr, int64_t uid,
                               std::vector<std::string> env = {});

 private:
  SupervisorInbox& inbox_;
  const Command command_;
  std::mutex mu_;
  std::vector<std::jthread> waiters_;  // under mu_
};

// kill(2) on the worker; the error's code is the errno (ESRCH: already gone).
Status signalWorker(const WorkerProcess& worker, int sig);

// A wait status as a line of the log: "exit status 1", "signal: killed".
std::string exitText(int status);

// The absolute path of the running executable (/proc/self/exe), or "".
std::string selfExePath();

// Becomes uid (supplementary groups of the account, its primary group, then
// the user), sets HOME, USER and LOGNAME from the account and TMPDIR (and
// XDG_RUNTIME_DIR) to the user's runtime directory: XDG_RUNTIME_DIR when it
// is a directory the user owns, else /run/user/UID when that is; without one
// TMPDIR is removed. Then replaces the process with exe and argv in the
// current environment. Returns only on failure, with the reason.
Error dropPrivileges(int64_t uid, const std::string& exe, const std::vector<std::string>& argv);

}  // namespace vormel::platform
