// The supervisor's macOS side that runs through commands and files, built
// everywhere so that it runs under test: the console owner and the
// "launchctl asuser" command that starts a worker in a user's login session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vormel::platform {

// The owner of the console device, or -1 when it cannot be read or is root
// (the login window).
int64_t consoleOwnerUID(const std::string& console = "/dev/console");

// "launchctl asuser UID EXE --worker --uid UID --addr ADDR".
std::vector<std::string> launchctlWorkerCommand(const std::string& exe, const std::string& addr, int64_t uid);

}  // namespace vormel::platform
