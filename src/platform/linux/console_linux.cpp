/*
 * Finds the uid of the graphical console user, builds a worker's environment, starts and reaps the
 * worker, and turns a root process into that user. The supervisor's side goes from
 * activeSeatSession through consoleUIDOf to WorkerLauncher::launch, which fills in
 * workerEnvironment when a worker without a command is given no environment. Each started worker
 * gets a waiter thread that posts its exit text to the inbox. dropPrivileges ends by replacing the
 * process image, so it comes back only with an error. Without systemd support no session is
 * reported and consoleUID gives -1.
 */
#include "platform/linux/console_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>

#include "base/log.h"
#include "base/subprocess.h"
#include "base/task.h"

#ifdef VORMEL_HAVE_SYSTEMD
#include <systemd/sd-login.h>
#endif

extern char** environ;

namespace vormel::platform {
namespace {

bool graphicalType(const std::string& type) { return type == "x11" || type == "wayland" || type == "mir"; }

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Relative and empty paths are refused before the file system is asked. stat follows symbolic
// links, so it is the owner of the target that counts.
bool ownedDir(const std::string& path, uid_t uid) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid;
}

// The whole of a small /proc file, at most `limit` bytes.
std::string readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  // The size of a /proc file is not known beforehand, so it is read until end of file; the last
  // read is cut so that out never exceeds limit. A read error ends the loop too and keeps what was
  // read so far.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

#ifdef VORMEL_HAVE_SYSTEMD
// Takes over a string that sd-login allocated: copies it and frees it. Null becomes "".
std::string takeString(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

// The session variables of the first process of `session` (owned by uid)
// that has a DISPLAY or WAYLAND_DISPLAY in its environment.
std::map<std::string, std::string> variablesOfSession(const std::string& session, uid_t uid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return {};
  std::map<std::string, std::string> found;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only wholly numeric names are processes: "123" passes, "self" converts to 0, and "12x"
    // leaves end at the 'x'.
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    // The cheap owner check comes before the session lookup. A process may exit at any point of
    // the scan; each failing call just moves on to the next entry.
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != uid) continue;
    char* s = nullptr;
    if (sd_pid_get_session(static_cast<pid_t>(pid), &s) < 0) continue;
    if (takeString(s) != session) continue;
    auto vars = sessionVariablesFrom(readSmallFile(fmt::format("/proc/{}/environ", pid), 1 << 20));
    // The variables are taken from one process as a set, not merged from several, so display and
    // authority belong together.
    if (vars.contains("DISPLAY") || vars.contains("WAYLAND_DISPLAY")) {
      found = std::move(vars);
      break;
    }
  }
  ::closedir(dir);
  return found;
}
#endif

}  // namespace

int64_t consoleUIDOf(const std::optional<SeatSession>& active) {
  // Uid 0 is turned away here as well, so a root login on the console never counts as the console
  // user.
  if (!active || active->uid <= 0) return -1;
  if (active->sessionClass != "user" || !graphicalType(active->type) || active->state != "active") return -1;
  return active->uid;
}

std::optional<SeatSession> activeSeatSession(const std::string& seat) {
#ifdef VORMEL_HAVE_SYSTEMD
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active(seat.c_str(), &session, &uid) < 0 || session == nullptr) return std::nullopt;
  SeatSession s;
  s.id = takeString(session);
  s.uid = uid;
  // A getter that fails leaves its field empty, which consoleUIDOf then rejects. v is reset before
  // each call because takeString has freed what it pointed to.
  char* v = nullptr;
  if (sd_session_get_class(s.id.c_str(), &v) >= 0) s.sessionClass = takeString(v);
  v = nullptr;
  if (sd_session_get_type(s.id.c_str(), &v) >= 0) s.type = takeString(v);
  v = nullptr;
  if (sd_session_get_state(s.id.c_str(), &v) >= 0) s.state = takeString(v);
  return s;
#else
  (void)seat;
  return std::nullopt;
#endif
}

int64_t consoleUID() { return consoleUIDOf(activeSeatSession()); }

// "DISPLAY=:0\0FOO=1\0" gives just DISPLAY with ":0". When a name occurs twice, the later accepted
// value wins.
std::map<std::string, std::string> sessionVariablesFrom(std::string_view env) {
  std::map<std::string, std::string> out;
  while (!env.empty()) {
    size_t end = env.find('\0');
    std::string_view entry = env.substr(0, end);
    // A last entry without a closing NUL is still parsed; emptying env then ends the loop.
    env = end == std::string_view::npos ? std::string_view{} : env.substr(end + 1);
    // The first '=' splits, so a value may hold more of them, as "unix:path=/run/user/1000/bus"
    // does.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    bool wanted = false;
    for (auto n : kSessionVariables) wanted = wanted || n == name;
    if (!wanted || value.size() > kSessionValueLimit || value.find_first_of("\r\n") != std::string_view::npos) {
      continue;
    }
    out[std::string(name)] = std::string(value);
  }
  return out;
}

std::vector<std::string> workerEnvironment(int64_t uid, const std::optional<SeatSession>& session) {
  // Filled from the general to the specific: a later source overwrites an earlier one under the
  // same name.
  std::map<std::string, std::string> vars;
  std::string path = envValue("PATH");
  vars["PATH"] = path.empty() ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" : path;
  if (auto lang = envValue("LANG"); !lang.empty()) vars["LANG"] = lang;
  std::string runtime = fmt::format("/run/user/{}", uid);
  if (ownedDir(runtime, static_cast<uid_t>(uid))) {
    vars["XDG_RUNTIME_DIR"] = runtime;
    struct stat st {};
    if (::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
    }
  }
#ifdef VORMEL_HAVE_SYSTEMD
  if (session) {
    char* display = nullptr;
    if (sd_session_get_display(session->id.c_str(), &display) >= 0 && display != nullptr) {
      vars["DISPLAY"] = takeString(display);
    }
    vars["XDG_SESSION_ID"] = session->id;
    if (!session->type.empty()) vars["XDG_SESSION_TYPE"] = session->type;
    // Comes last, so what a running process of the session holds overrides logind's display and
    // the defaults above.
    for (auto& [k, v] : variablesOfSession(session->id, static_cast<uid_t>(uid))) vars[k] = v;
  }
#else
  (void)session;
#endif
  std::vector<std::string> env;
  for (auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

WorkerLauncher::~WorkerLauncher() {
  std::lock_guard lock(mu_);
  // Destroying a jthread joins it. The waiter's own code does not take mu_, so holding the lock
  // here does not block it.
  waiters_.clear();  // joins
}

Result<WorkerProcess> WorkerLauncher::launch(const std::string& exe, const std::string& addr, int64_t uid,
                                             std::vector<std::string> env) {
  std::vector<std::string> argv;
  if (command_) {
    argv = command_(exe, addr, uid);
    if (env.empty()) {
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    }
  } else {
    argv = {exe, "--worker", "--uid", std::to_string(uid), "--addr", addr};
    if (env.empty()) env = workerEnvironment(uid, activeSeatSession());
  }
  if (argv.empty()) return fail("start worker: no command");
  // These arrays point into the strings of argv and env, so neither may change until the spawn
  // call returns.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The worker starts in a session of its own: a terminal's signals to the
  // supervisor are not the worker's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  // The empty mask keeps the worker from inheriting signals that the calling thread has blocked.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  int rc = command_ ? posix_spawnp(&pid, argv[0].c_str(), nullptr, &attr, args.data(), envp.data())
                    : posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // The spawn functions return the error number instead of setting errno.
  if (rc != 0) return fail(posixError("start " + argv[0], rc));
  std::lock_guard lock(mu_);
  waiters_.emplace_back(guarded("worker waiter", [this, pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    inbox_.workerExited(pid, exitText(status));
  }));
  return WorkerProcess{pid};
}

Status signalWorker(const WorkerProcess& worker, int sig) {
  if (::kill(worker.pid, sig) != 0) return fail(posixError("kill", errno));
  return {};
}

// On Linux, status 256 gives "exit status 1" and status 9 gives "signal: killed", the first letter
// lowered from the system's "Killed".
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

std::string selfExePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

Error dropPrivileges(int64_t uid, const std::string& exe, const std::vector<std::string>& argv) {
  if (uid <= 0) return Error(fmt::format("invalid worker uid {}", uid));
  // Without root the call passes only if the real and effective uid both are uid already; the
  // switch below is then skipped.
  if (geteuid() != 0 && (uid != getuid() || uid != geteuid())) {
    return Error(fmt::format("cannot assume uid {} from uid {}", uid, getuid()));
  }
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // The strings in pw lie in buf, which must outlive their last use below. An unknown uid is not
  // an error code: rc is 0 and res stays null.
  int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return Error::wrap("lookup worker user", posixError("getpwuid", rc));
  if (res == nullptr) return Error(fmt::format("lookup worker user: unknown userid {}", uid));
  if (exe.empty()) return Error("cannot find executable path");
  const std::string name = pw.pw_name != nullptr ? pw.pw_name : "";
  const gid_t gid = pw.pw_gid;
  // The order matters: setting groups and gid needs root, which setuid gives up for good by
  // changing the real, effective and saved uid together.
  if (geteuid() == 0) {
    if (::initgroups(name.c_str(), gid) != 0) return posixError("initgroups", errno);
    if (::setgid(gid) != 0) return posixError("setgid", errno);
    if (::setuid(static_cast<uid_t>(uid)) != 0) return posixError("setuid", errno);
  }
  setenv("HOME", pw.pw_dir != nullptr ? pw.pw_dir : "", 1);
  setenv("USER", name.c_str(), 1);
  setenv("LOGNAME", name.c_str(), 1);
  unsetenv("TMPDIR");
#ifdef __APPLE__
  // The per-user temporary directory as the system names it.
  if (auto r = runCommand({"/usr/bin/getconf", "DARWIN_USER_TEMP_DIR"}, nullptr, 4096); r && r->status == 0) {
    std::string dir = r->out;
    while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back()))) dir.pop_back();
    if (!dir.empty()) setenv("TMPDIR", dir.c_str(), 1);
  }
#else
  std::string runtime = envValue("XDG_RUNTIME_DIR");
  // An inherited value may belong to another user, so ownership decides; the fallback path is
  // checked in the same way below.
  if (!ownedDir(runtime, static_cast<uid_t>(uid))) runtime = fmt::format("/run/user/{}", uid);
  if (ownedDir(runtime, static_cast<uid_t>(uid))) {
    setenv("TMPDIR", runtime.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
#endif
  VLOG("re-executing worker as uid={} gid={}", getuid(), getgid());
  // execve wants a null-terminated array of non-const pointers but does not write to the strings.
  // It is given environ, so the variables set above reach the new image.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execve(exe.c_str(), args.data(), environ);
  return posixError("exec " + exe, errno);
}

}  // namespace vormel::platform
