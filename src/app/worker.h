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

// `vormel --show-password`: prints the settings' password on standard output
// (exit 0); an empty one says on standard error that the host is open; a
// missing or unreadable settings file is an error (exit 1).
int showPassword();

// `vormel --fingerprint`: the SHA-256 fingerprint of the listener's TLS
// certificate on standard output (exit 0), or why there is none (exit 1).
int showFingerprint();

// `vormel --show-address [--addr A]`: where viewers connect (the https
// addresses, with Cloud Connect on the relay address), the certificate's
// fingerprint and the host ID, from the settings and the files beside
// them, on standard output (exit 0).
int showAddress(std::string addr);

}  // namespace vormel::app
