// The worker role: the process that hosts viewers for the user at the console.
#pragma once

#include <cstdint>
#include <string>

namespace vormel::app {

// Runs the worker until SIGINT or SIGTERM; returns the exit status.
int runWorker(std::string addr, int64_t dropUID, const std::string& backend);

}  // namespace vormel::app
