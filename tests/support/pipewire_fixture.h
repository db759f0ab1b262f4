// A private sound server for tests: its own D-Bus session, pipewire,
// wireplumber and pipewire-pulse in a temporary XDG_RUNTIME_DIR, with a null
// sink "vormel_test_sink" as the default output. The test process's
// environment points at it while the fixture lives (XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders), so every program the
// test starts (the host, vormel-client, pw-play, pw-record, pactl) uses it
// and never the machine's.
//
// start() is null when the programs are not installed; tests then skip,
// except under CI=true, where they fail (required()).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace vormel::testing {

class PipeWireServer {
 public:
  static constexpr const char* kSink = "vormel_test_sink";

  static bool installed() {
    return std::system("{ command -v pipewire && command -v wireplumber && command -v pipewire-pulse && "
                       "command -v pactl && command -v pw-play && command -v pw-record && command -v pw-link && "
                       "command -v dbus-daemon && command -v sox; } >/dev/null 2>&1") == 0;
  }
  static bool required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
  }

  // Null when the programs are not installed, or (with *why set) when the
  // servers did not come up.
  static std::unique_ptr<PipeWireServer> start(std::string* why = nullptr) {
    if (!installed()) return nullptr;
    auto s = std::unique_ptr<PipeWireServer>(new PipeWireServer());
    if (!s->up()) {
      if (why != nullptr) *why = s->why_;
      return nullptr;
    }
    return s;
  }

  ~PipeWireServer() {
    // Clients first, the server last; then the environment as it was.
    pulse_.stop();
    wireplumber_.stop();
    pipewire_.stop();
    dbus_.stop();
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  const std::string& dir() const { return dir_.path(); }

  // Runs a command line in the server's environment; its standard output.
  std::string run(const std::string& cmd, int* status = nullptr) const {
    int st = 0;
    auto out = runCommand(cmd, &st);
    if (status != nullptr) *status = st;
    return out;
  }

  // Waits (up to `limit`) until `cmd` prints something containing `want`.
  bool waitFor(const std::string& cmd, const std::string& want,
               std::chrono::seconds limit = std::chrono::seconds(20)) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (run(cmd).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The names of the nodes the server has now.
  std::string nodes() const { return run("pw-cli ls Node 2>/dev/null"); }

 private:
  PipeWireServer() = default;

  void setEnv(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  static bool waitPath(const std::filesystem::path& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (std::filesystem::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool up() {
    namespace fs = std::filesystem;
    const fs::path d = dir_.path();
    for (const char* sub : {"run", "home", "config", "state", "data"}) fs::create_directories(d / sub);
    ::chmod((d / "run").c_str(), 0700);
    setEnv("XDG_RUNTIME_DIR", (d / "run").string());
    setEnv("HOME", (d / "home").string());
    setEnv("XDG_CONFIG_HOME", (d / "config").string());
    setEnv("XDG_STATE_HOME", (d / "state").string());
    setEnv("XDG_DATA_HOME", (d / "data").string());
    setEnv("PIPEWIRE_RUNTIME_DIR", (d / "run").string());
    setEnv("PULSE_RUNTIME_PATH", (d / "run" / "pulse").string());
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PULSE_SERVER");
    const fs::path bus = d / "run" / "bus";
    setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());
    dbus_ = ChildProcess("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()},
                         (d / "dbus.log").string());
    if (!waitPath(bus)) return failed("dbus-daemon made no socket");
    pipewire_ = ChildProcess("pipewire", {}, (d / "pipewire.log").string());
    if (!waitPath(d / "run" / "pipewire-0")) return failed("pipewire made no socket");
    wireplumber_ = ChildProcess("wireplumber", {}, (d / "wireplumber.log").string());
    pulse_ = ChildProcess("pipewire-pulse", {}, (d / "pipewire-pulse.log").string());
    if (!waitPath(d / "run" / "pulse" / "native")) return failed("pipewire-pulse made no socket");
    int st = 0;
    run(std::string("pactl load-module module-null-sink sink_name=") + kSink +
            " sink_properties=device.description=VormelTestSink >/dev/null 2>&1",
        &st);
    if (st != 0) return failed("pactl could not load the null sink");
    run(std::string("pactl set-default-sink ") + kSink + " 2>&1", &st);
    if (!waitFor("pactl get-default-sink 2>/dev/null", kSink)) return failed("the null sink is not the default output");
    return true;
  }

  bool failed(const std::string& what) {
    why_ = what + "\npipewire: " + pipewire_.log() + "\nwireplumber: " + wireplumber_.log() +
          "\npipewire-pulse: " + pulse_.log() + "\ndbus: " + dbus_.log();
    return false;
  }

  TempDir dir_{"pw"};
  std::string why_;
  std::map<std::string, std::optional<std::string>> saved_;
  ChildProcess dbus_, pipewire_, wireplumber_, pulse_;
};

}  // namespace vormel::testing
