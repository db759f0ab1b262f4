// A real headless GNOME compositor for tests: a private runtime directory
// (XDG_RUNTIME_DIR, mode 0700) and session bus (a dbus-daemon of its own),
// then pipewire, wireplumber and `mutter --headless --wayland --no-x11
// --virtual-monitor WxH` in that environment. start() returns once Mutter
// owns org.gnome.Mutter.RemoteDesktop, ScreenCast and DisplayConfig on the
// bus; the destructor ends the processes in reverse order and removes the
// directory. Every child dies with the test process (PR_SET_PDEATHSIG).
//
// The environment a client of this desktop needs is env() (runtime dir,
// WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE=wayland);
// applyEnv() sets it in the test process itself, for in-process back ends
// and for children started after it.
//
// VORMEL_REQUIRE_MUTTER(fixture, w, h) starts one or, when mutter, pipewire,
// wireplumber or dbus-daemon is not installed, skips the test, except under
// CI=true where a missing component is a failure.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vormel::testing {

class MutterFixture {
 public:
  // nullptr when a component is missing or the desktop did not come up in
  // 30 seconds (reason() of the last attempt says which).
  static std::unique_ptr<MutterFixture> start(int width = 1280, int height = 720) {
    lastReason() = "";
    for (const char* tool : {"mutter", "pipewire", "wireplumber", "dbus-daemon", "gdbus"}) {
      if (!has(tool)) {
        lastReason() = std::string(tool) + " is not installed";
        return nullptr;
      }
    }
    auto f = std::unique_ptr<MutterFixture>(new MutterFixture());
    if (!f->launch(width, height)) return nullptr;
    return f;
  }

  static bool required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
  }
  static std::string& lastReason() {
    static std::string reason;
    return reason;
  }

  ~MutterFixture() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) end(it->pid);
  }
  MutterFixture(const MutterFixture&) = delete;
  MutterFixture& operator=(const MutterFixture&) = delete;

  const std::string& runtimeDir() const { return runtime_; }
  const std::string& busAddress() const { return bus_; }
  std::string waylandDisplay() const { return "wayland-0"; }
  // The directory of the fixture's logs (pipewire.log, wireplumber.log,
  // mutter.log, dbus.log) and scratch files.
  const std::string& dir() const { return dir_.path(); }
  std::string log(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // What a client of this desktop has in its environment.
  std::map<std::string, std::string> env() const {
    return {{"XDG_RUNTIME_DIR", runtime_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"WAYLAND_DISPLAY", waylandDisplay()},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CONFIG_HOME", dir_ / "config"},
            {"XDG_CACHE_HOME", dir_ / "cache"},
            {"XDG_STATE_HOME", dir_ / "state"},
            {"GSETTINGS_BACKEND", "memory"}};
  }
  // Sets env() in this process and drops DISPLAY, so that what the test
  // starts afterwards sees this desktop only.
  void applyEnv() const {
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  // A shell prefix that runs a command line in this desktop's environment.
  std::string shellEnv() const {
    std::string s = "env -u DISPLAY";
    for (const auto& [k, v] : env()) s += " " + k + "='" + v + "'";
    return s + " ";
  }

  // Runs `gdbus call` on the fixture's bus; its output, "" on failure.
  std::string gdbusCall(const std::string& dest, const std::string& path, const std::string& method,
                        const std::string& args = "") const {
    int st = 0;
    std::string out = runCommand(shellEnv() + "gdbus call --session --dest " + dest + " --object-path " +
                                     path + " --method " + method + " " + args + " 2>&1",
                                 &st);
    return st == 0 ? out : "";
  }

  // Ends the compositor (SIGTERM, waited for); pipewire and the bus stay.
  void stopCompositor() {
    for (auto& c : children_) {
      if (c.name != "mutter") continue;
      end(c.pid);
      c.pid = -1;
    }
  }

  // Whether the compositor still runs.
  bool alive() {
    for (auto& c : children_) {
      if (c.name != "mutter" || c.pid <= 0) continue;
      int st = 0;
      if (::waitpid(c.pid, &st, WNOHANG) == c.pid) c.pid = -1;
      return c.pid > 0;
    }
    return false;
  }

 private:
  struct Child {
    std::string name;
    pid_t pid = -1;
  };

  MutterFixture() : dir_("vormel-mutter") {}

  static bool has(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
  }

  bool launch(int width, int height) {
    runtime_ = dir_ / "run";
    for (const char* sub : {"run", "config", "cache", "state"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    ::chmod(runtime_.c_str(), 0700);
    bus_ = "unix:path=" + runtime_ + "/bus";
    if (!spawn("dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_})) return false;
    if (!waitFor([&] { return std::filesystem::exists(runtime_ + "/bus"); }, "the session bus")) return false;
    if (!spawn("pipewire", {"pipewire"})) return false;
    if (!waitFor([&] { return std::filesystem::exists(runtime_ + "/pipewire-0"); }, "pipewire")) return false;
    if (!spawn("wireplumber", {"wireplumber"})) return false;
    const std::string monitor = std::to_string(width) + "x" + std::to_string(height);
    if (!spawn("mutter", {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor})) {
      return false;
    }
    for (const char* name : {"org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast",
                             "org.gnome.Mutter.DisplayConfig"}) {
      int st = 0;
      runCommand(shellEnv() + "gdbus wait --session --timeout 30 " + name + " >/dev/null 2>&1", &st);
      if (st != 0) {
        lastReason() = std::string(name) + " did not appear on the bus: " + log("mutter");
        return false;
      }
    }
    // The seat and the Wayland socket are up once the names are.
    return waitFor([&] { return std::filesystem::exists(runtime_ + "/" + waylandDisplay()); }, "wayland-0");
  }

  // Waits (at most 30 s) for ready(), watching that every child still runs.
  template <class F>
  bool waitFor(F ready, const char* what) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      for (auto& c : children_) {
        int st = 0;
        if (c.pid > 0 && ::waitpid(c.pid, &st, WNOHANG) == c.pid) {
          c.pid = -1;
          lastReason() = c.name + " exited: " + log(c.name);
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lastReason() = std::string(what) + " did not come up in 30 s";
    return false;
  }

  bool spawn(const std::string& name, std::vector<std::string> args) {
    const std::string logPath = dir_ / (name + ".log");
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "DBUS_SESSION_BUS_ADDRESS" ||
          key.starts_with("XDG_") || key == "GSETTINGS_BACKEND") {
        continue;
      }
      envs.push_back(kv);
    }
    for (const auto& [k, v] : env()) {
      if (k == "WAYLAND_DISPLAY") continue;  // mutter makes it; the others must not look for one
      envs.push_back(k + "=" + v);
    }
    std::vector<char*> argv, envp;  // made before the fork: the child only execs
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      lastReason() = "fork failed";
      return false;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setsid();
      ::execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    children_.push_back({name, pid});
    return true;
  }

  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid, &st, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }

  TempDir dir_;
  std::string runtime_;
  std::string bus_;
  std::vector<Child> children_;
};

}  // namespace vormel::testing

// Starts a MutterFixture into `fixture` (a std::unique_ptr<MutterFixture>),
// or skips the test when the desktop cannot run here (fails under CI=true).
#define VORMEL_REQUIRE_MUTTER(fixture, w, h)                                                       \
  do {                                                                                             \
    fixture = ::vormel::testing::MutterFixture::start(w, h);                                       \
    if (!fixture) {                                                                                \
      if (::vormel::testing::MutterFixture::required()) {                                          \
        FAIL() << "headless mutter is required under CI: "                                         \
               << ::vormel::testing::MutterFixture::lastReason();                                  \
      }                                                                                            \
      GTEST_SKIP() << "headless mutter unavailable: " << ::vormel::testing::MutterFixture::lastReason(); \
    }                                                                                              \
  } while (0)
