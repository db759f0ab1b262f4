// Where viewers reach this host, in the words the first start and
// `vormel --show-address` print: the https addresses of the listener (a
// browser needs https for a secure context; plain http on the same port
// serves a page that refuses to run elsewhere than on this machine), the
// SHA-256 fingerprint of its certificate (to compare with what the browser
// shows before trusting it), the host ID and, with Cloud Connect on, the
// relay address. Read from the settings, the certificate and the identity
// key beside them; no running host is asked.
#pragma once

#include <string>
#include <vector>

#include "host/config.h"

namespace vormel::app {

struct ConnectInfo {
  std::vector<std::string> addresses;  // "https://HOST:PORT/", the machine's name first
  std::string fingerprint;             // empty when there is no certificate
  std::string noFingerprint;           // why not
  std::string hostID;                  // empty when the identity cannot be read or made
  std::string noHostID;                // why not
  std::string relayAddress;            // "https://RELAY/c/HOST_ID" with Cloud Connect on
  std::string cloudOff;                // why Cloud Connect is off, when it is
};

// listenAddr is "HOST:PORT" as the listener has it (with the port bound); a
// wildcard host ("0.0.0.0", "[::]", "") stands for the machine's name and
// its IPv4 addresses.
ConnectInfo connectInfo(const host::Settings& settings, const std::string& listenAddr);

// The lines of `vormel --show-address`.
std::string addressText(const ConnectInfo& info);

// What a first start shows on the terminal: the new password and how to
// connect with it.
std::string firstStartText(const std::string& password, const ConnectInfo& info, const std::string& iniPath);

}  // namespace vormel::app
