// The worker role: the process that hosts viewers for the user at the console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vormel::app {

// Runs the worker until SIGINT or SIGTERM; returns the exit status. Started
// as root with a dropUID above 0, it first becomes that user and runs again
// with the same arguments (args: the command line without the program).
int runWorker(std::string addr, int64_t dropUID, const std::string& backend,
              const std::vector<std::string>& args = {});

}  // namespace vormel::app
