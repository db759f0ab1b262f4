// A private redis-server on a free loopback port, with its own directory
// and no persistence, for tests of the relay's shared registry. Killed when
// the object goes.
#pragma once

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vormel::testing {

class RedisServer {
 public:
  RedisServer() {
    // Another process may take the port between choosing and binding it:
    // then redis-server exits and the next port is tried.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const uint16_t port = freeLoopbackPort();
      proc_ = ChildProcess("redis-server",
                           {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                            "--dir", dir_.path(), "--daemonize", "no", "--protected-mode", "yes"},
                           dir_ / ("redis-" + std::to_string(attempt) + ".log"));
      if (waitFor([&] { return proc_.log().find("Ready to accept connections") != std::string::npos || !proc_.alive(); },
                  std::chrono::seconds(30)) &&
          proc_.alive()) {
        port_ = port;
      }
    }
  }
  bool ok() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return proc_.log(); }

 private:
  TempDir dir_{"vormel-redis"};
  ChildProcess proc_;
  uint16_t port_ = 0;
};

}  // namespace vormel::testing
