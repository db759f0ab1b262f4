// The Wayland tests' own client (tests/tools/wl_test_client.cpp) run on a
// compositor: started with the environment of the test process (a
// MutterFixture's applyEnv() first), its log lines read back and waited for.
//
// The client's path comes from VORMEL_WL_CLIENT_BIN (set by CMake for the
// tests that use it).
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vormel::testing {

class WaylandTestClient {
 public:
  // args: the client's own (--fullscreen, --colors ..., --size WxH).
  WaylandTestClient(const std::string& logPath, std::vector<std::string> args)
      : proc_(VORMEL_WL_CLIENT_BIN, std::move(args), logPath) {}

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(proc_.log());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines starting with prefix, in order.
  std::vector<std::string> linesWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Waits until a line equal to `line` is among the lines after the first
  // `from` of them; true when it came.
  bool waitLine(const std::string& line, size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return waitFor(
        [&] {
          const auto all = lines();
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i] == line) return true;
          }
          return false;
        },
        limit);
  }
  // Waits for a line starting with prefix after the first `from`; the line, or "".
  std::string waitPrefix(const std::string& prefix, size_t from = 0,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    std::string found;
    waitFor(
        [&] {
          const auto all = lines();
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].rfind(prefix, 0) == 0) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  size_t count() const { return lines().size(); }
  bool alive() { return proc_.alive(); }
  std::string log() const { return proc_.log(); }

 private:
  ChildProcess proc_;
};

}  // namespace vormel::testing
