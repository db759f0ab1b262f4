/*
 * Writes the systemd unit or launchd property list that starts the supervisor, and drives
 * systemctl or launchctl to apply it. An install checks for root and an absolute executable path,
 * fills in the default address, replaces the definition file and only then starts the service from
 * it. Steps that may find nothing to act on have their status dropped; a failure of the others
 * ends the command with an error that names the step. There is no rollback, so a failed start
 * leaves the new definition on disk.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/linux/console_linux.h"

extern char** environ;

namespace vormel::platform {
namespace {

std::string addrOrDefault(const std::string& addr) { return addr.empty() ? std::string(kDefaultAddr) : addr; }

// Works in a single pass over the input, so the ampersand of an entity it has just added is not
// escaped again: R&D becomes R&amp;D.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Status mustRoot() {
  if (geteuid() != 0) return fail("must run as root (use sudo)");
  return {};
}

Status runCmd(const std::vector<std::string>& argv, bool showOutput) {
  if (argv.empty()) return fail("exec: no program");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that asks for input reads end of file at once and does not wait on the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!showOutput) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added: descriptor 1 already points at /dev/null when
    // it is copied to 2, so errors are discarded as well.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<char*> args;
  // The pointers borrow the strings in argv, so argv must stay unchanged until the spawn has
  // returned. The list has to end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return fail(posixError("exec: " + quote(argv[0]), rc));
  int status = 0;
  // A signal can interrupt the wait while the child still runs; giving up then would lose its exit
  // status and leave it unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(posixError("wait", errno));
  }
  // Death by a signal is a failure too, since WIFEXITED is then false.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(exitText(status));
}

// --- systemd -----------------------------------------------------------------

Result<std::string> systemdWord(std::string_view word) {
  // Quotes are added even around an empty word, so it still counts as one argument. For example, a
  // b%c$d becomes "a b%%c$$d".
  std::string out = "\"";
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    // Without the unsigned value, bytes of UTF-8 text from 0x80 up would be negative where char is
    // signed and be refused as control characters.
    if (u < 0x20 || u == 0x7f) return fail(fmt::format("{} holds a control character", quote(word)));
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

Result<std::string> systemdUnit(const std::string& exe, const std::string& addr) {
  // Both words are checked before any text is built, so a bad path or address fails the install
  // before a file is touched.
  auto e = systemdWord(exe);
  if (!e) return fail(e.error());
  auto a = systemdWord(addr);
  if (!a) return fail(a.error());
  return fmt::format(
      "[Unit]\n"
      "Description=Vormel remote-desktop host (supervisor of the console user's worker)\n"
      "Wants=network-online.target\n"
      "After=network-online.target systemd-logind.service\n"
      "\n"
      "[Service]\n"
      "ExecStart={} --daemon --addr {}\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      *e, *a);
}

Status installSystemdService(const std::string& exe, const std::string& addr, const SystemdService& svc) {
  if (auto st = mustRoot(); !st) return st;
  // The service manager does not start the program from the caller's directory, so a relative path
  // would not lead to it.
  if (exe.empty() || exe[0] != '/') return fail("Executable: cannot find executable path");
  const std::string a = addrOrDefault(addr);
  auto unit = systemdUnit(exe, a);
  if (!unit) return fail(Error::wrap("write unit", unit.error()));
  if (auto st = atomicReplace(svc.unitPath(), *unit, 0644); !st) return fail(Error::wrap("write unit", st.error()));
  // systemd keeps the units it has read in memory, so the reload must follow the write and come
  // before the service is started.
  if (auto st = runCmd({"systemctl", "daemon-reload"}, true); !st) return fail(Error::wrap("daemon-reload", st.error()));
  // A running instance still runs the old definition: stop it first. It
  // may not be installed or running at all.
  (void)runCmd({"systemctl", "disable", "--now", svc.unitName}, false);
  // With the old instance stopped, --now starts a new one from the new unit; enable alone would
  // only arrange the start at boot.
  if (auto st = runCmd({"systemctl", "enable", "--now", svc.unitName}, true); !st) {
    return fail(Error::wrap("enable", st.error()));
  }
  VLOG("installed at {}, listening on {}", svc.unitPath(), a);
  return {};
}

Status removeSystemdService(const SystemdService& svc) {
  // The service is disabled while its unit file is still there to be read; the reload after the
  // deletion makes systemd forget it.
  if (auto st = mustRoot(); !st) return st;
  (void)runCmd({"systemctl", "disable", "--now", svc.unitName}, false);
  ::unlink(svc.unitPath().c_str());
  (void)runCmd({"systemctl", "daemon-reload"}, false);
  VLOG("removed {}", svc.unitPath());
  return {};
}

Status restartSystemdService(const SystemdService& svc) {
  if (auto st = mustRoot(); !st) return st;
  if (auto st = runCmd({"systemctl", "restart", svc.unitName}, true); !st) {
    return fail(Error::wrap("restart", st.error()));
  }
  VLOG("kicked {}", svc.unitName);
  return {};
}

// --- launchd ------------------------------------------------------------------

std::string launchdPlist(const std::string& exe, const std::string& addr, const std::string& label) {
  // Each string in ProgramArguments is one argument, so a path with spaces needs no quoting here,
  // unlike in ExecStart. The values fill the placeholders in order: label, executable, address.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n    <string>{}</string>\n    <string>--daemon</string>\n    <string>--addr</string>\n"
      "    <string>{}</string>\n  </array>\n"
      "  <key>KeepAlive</key>\n  <true/>\n"
      "  <key>RunAtLoad</key>\n  <true/>\n"
      "  <key>StandardOutPath</key>\n  <string>/var/log/vormel.out.log</string>\n"
      "  <key>StandardErrorPath</key>\n  <string>/var/log/vormel.err.log</string>\n"
      "</dict>\n"
      "</plist>\n",
      xmlEscape(label), xmlEscape(exe), xmlEscape(addr));
}

Status installLaunchDaemon(const std::string& exe, const std::string& addr, const LaunchDaemon& d) {
  if (auto st = mustRoot(); !st) return st;
  if (exe.empty() || exe[0] != '/') return fail("Executable: cannot find executable path");
  const std::string a = addrOrDefault(addr);
  const std::string path = d.plistPath();
  if (auto st = atomicReplace(path, launchdPlist(exe, a, d.label), 0644); !st) {
    return fail(Error::wrap("write plist", st.error()));
  }
  (void)runCmd({"launchctl", "bootout", "system", path}, false);
  // launchd refuses to bootstrap a label that is already loaded, which is why the bootout goes
  // first. On a first install that bootout fails, and its status is ignored.
  if (auto st = runCmd({"launchctl", "bootstrap", "system", path}, true); !st) {
    return fail(Error::wrap("bootstrap", st.error()));
  }
  VLOG("installed at {}, listening on {}", path, a);
  return {};
}

Status removeLaunchDaemon(const LaunchDaemon& d) {
  if (auto st = mustRoot(); !st) return st;
  // bootout finds the job through this file, so the file is deleted only afterwards.
  const std::string path = d.plistPath();
  (void)runCmd({"launchctl", "bootout", "system", path}, false);
  ::unlink(path.c_str());
  VLOG("removed {}", path);
  return {};
}

Status restartLaunchDaemon(const LaunchDaemon& d) {
  if (auto st = mustRoot(); !st) return st;
  // The -k kills a running instance before the start. The job is named by domain and label, such
  // as system/app.vormel.host, not by its file, so it must already be loaded.
  if (auto st = runCmd({"launchctl", "kickstart", "-k", "system/" + d.label}, true); !st) {
    return fail(Error::wrap("kickstart", st.error()));
  }
  VLOG("kicked {}", d.label);
  return {};
}

}  // namespace vormel::platform
