// Runs a real vormel host process on loopback for integration tests: its own
// settings, log and cache folders under a temporary directory, a free port,
// and its standard error captured for log assertions.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace vormel::testing {

class HostProcess {
 public:
  struct Options {
    std::string password;      // written to the settings before start
    bool writeIni = true;
    std::string extraIni;      // more settings text after [auth] (sections of its own)
    std::string layoutJson;    // synthetic displays and windows
    std::vector<std::string> extraArgs;
    std::string backend = "synthetic";
    std::vector<std::string> env;  // NAME=value, added to the host's environment (replacing the same name)
  };

  explicit HostProcess(Options opts) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "config" / "vormel");
    if (opts.writeIni) {
      std::ofstream(dir_ / "config" / "vormel" / "vormel.ini") << "[auth]\npassword = " << opts.password << "\n" << opts.extraIni;
    }
    if (!opts.layoutJson.empty()) std::ofstream(layoutPath()) << opts.layoutJson;
    // The host binds any free port and names it in its log.
    std::vector<std::string> args = {VORMEL_BIN, "--addr", "127.0.0.1:0", "--backend", opts.backend};
    args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
    // A variable named in opts.env replaces the inherited one and the
    // defaults below: with two entries of one name, programs disagree on
    // which counts.
    auto overridden = [&](std::string_view entry) {
      std::string_view name = entry.substr(0, entry.find('='));
      for (auto& o : opts.env) {
        if (std::string_view(o).substr(0, o.find('=')) == name) return true;
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("XDG_") || v.starts_with("VORMEL_SYNTHETIC_LAYOUT=") || overridden(v)) continue;
      env.emplace_back(v);
    }
    for (std::string d : {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "XDG_STATE_HOME=" + (dir_ / "state").string(),
                          "XDG_CACHE_HOME=" + cacheDir(), "VORMEL_SYNTHETIC_LAYOUT=" + layoutPath()}) {
      if (!overridden(d)) env.push_back(std::move(d));
    }
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, VORMEL_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    waitListening();
  }

  ~HostProcess() {
    stop();
  }

  // SIGTERM and wait; returns the exit status (or -1).
  int stop() {
    if (pid_ <= 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // The limit only bounds a host that hangs: a sanitizer build on a
    // loaded machine may take several seconds to shut down.
    for (int i = 0; i < 1200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitStatus_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return -1;
  }

  // Freezes the host (SIGSTOP) or lets it go on (SIGCONT): a peer that
  // stays connected and says nothing.
  void pause() { if (pid_ > 0) ::kill(pid_, SIGSTOP); }
  void unpause() { if (pid_ > 0) ::kill(pid_, SIGCONT); }

  // Kills the host at once (SIGKILL), as a crash or power loss would.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  std::string layoutPath() const { return (dir_ / "layout.json").string(); }
  std::string stderrPath() const { return (dir_ / "stderr.log").string(); }
  std::string configDir() const { return (dir_ / "config" / "vormel").string(); }
  std::string stateDir() const { return (dir_ / "state" / "vormel").string(); }
  // XDG_CACHE_HOME of the host unless opts.env names one; not created.
  std::string cacheDir() const { return (dir_ / "cache").string(); }

  std::string logText() const {
    std::ifstream in(stderrPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits up to `timeout` for a log line containing text.
  bool waitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (logText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // Waits for the log line that names the bound port.
  void waitListening() {
    const std::string marker = "listening on 127.0.0.1:";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::string log = logText();
      if (auto at = log.find(marker); at != std::string::npos) {
        auto end = log.find('\n', at);
        if (end != std::string::npos) {
          port_ = std::stoi(log.substr(at + marker.size(), end - at - marker.size()));
          return;
        }
      }
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TempDir tmp_{"vormel-it"};  // removed after the destructor stopped the process
  std::filesystem::path dir_ = tmp_.path();
  int port_ = 0;
  pid_t pid_ = 0;
  int exitStatus_ = -1;
};

#ifdef VORMEL_CLIENT_BIN
// Runs vormel-client against host with the password in its environment and
// returns its standard output (with standard error when mergeStderr).
inline std::string runClient(const HostProcess& host, const std::string& password, const std::string& args,
                             int* status, bool mergeStderr = false) {
  std::string cmd = "VORMEL_PW='" + password + "' " VORMEL_CLIENT_BIN " --host " + host.addr() +
                    " --password-env VORMEL_PW " + args + " </dev/null " + (mergeStderr ? "2>&1" : "2>/dev/null");
  return runCommand(cmd, status);
}
#endif

}  // namespace vormel::testing
