// The service commands: install, remove and restart the supervisor as a
// system service. On Linux a systemd system unit, on macOS a launchd
// LaunchDaemon; both are built everywhere so that each runs under test with
// a fake systemctl or launchctl on PATH.
//
// Every command needs root and refuses otherwise. A command returns the
// fatal line's text as its error (the caller logs it and exits 1); on
// success it has logged its one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::platform {

inline constexpr std::string_view kDefaultAddr = "0.0.0.0:8080";

// "must run as root (use sudo)" unless the effective user is root.
Status mustRoot();

// Runs argv (argv[0] searched in PATH) and waits for it. With showOutput its
// standard output and error are the process's own, else discarded. An exit
// status other than 0 is an error: "exit status N".
Status runCmd(const std::vector<std::string>& argv, bool showOutput);

// --- systemd -----------------------------------------------------------------

struct SystemdService {
  std::string unitDir = "/etc/systemd/system";
  std::string unitName = "vormel.service";
  std::string unitPath() const { return unitDir + "/" + unitName; }
};

// One word of an ExecStart= line: in double quotes, with backslash and quote
// escaped and "%" and "$" doubled, so that systemd neither splits it nor
// expands specifiers or variables in it. Control characters cannot be
// written and give an error.
Result<std::string> systemdWord(std::string_view word);
// The unit: the supervisor ("EXE --daemon --addr ADDR"), restarted whenever
// it ends, started at boot; its output goes to the journal.
Result<std::string> systemdUnit(const std::string& exe, const std::string& addr);

// Writes the unit (replacing one that is there), reloads systemd, stops a
// running instance and enables and starts the service.
// Fatal: "Executable: ...", "write unit: ...", "daemon-reload: ...", "enable: ...".
Status installSystemdService(const std::string& exe, const std::string& addr, const SystemdService& svc = {});
// Disables and stops the service and deletes the unit; succeeds when nothing
// is installed.
Status removeSystemdService(const SystemdService& svc = {});
// "systemctl restart"; fatal "restart: ..." (also when it is not installed).
Status restartSystemdService(const SystemdService& svc = {});

// --- launchd ------------------------------------------------------------------

struct LaunchDaemon {
  std::string dir = "/Library/LaunchDaemons";
  std::string label = "app.vormel.host";
  std::string plistPath() const { return dir + "/" + label + ".plist"; }
};

// The property list of the daemon, with XML special characters escaped.
std::string launchdPlist(const std::string& exe, const std::string& addr, const std::string& label);

// Fatal: "Executable: ...", "write plist: ...", "bootstrap: ...".
Status installLaunchDaemon(const std::string& exe, const std::string& addr, const LaunchDaemon& d = {});
Status removeLaunchDaemon(const LaunchDaemon& d = {});
// Fatal: "kickstart: ...".
Status restartLaunchDaemon(const LaunchDaemon& d = {});

}  // namespace vormel::platform
