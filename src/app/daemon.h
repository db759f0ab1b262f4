// The daemon role (the supervisor started by the service manager) and the
// service commands install, remove and restart.
#pragma once

#include <string>

namespace vormel::app {

// Runs the supervisor until SIGTERM or SIGINT and its worker has ended;
// returns the exit status.
int runDaemon(const std::string& addr);

// The service commands; each logs its line and returns 0, or logs the fatal
// line and exits 1.
int cmdInstall(const std::string& addr);
int cmdRemove();
int cmdRestart();

}  // namespace vormel::app
