// Collects the messages logged while it lives, for assertions on log lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vormel::testing {

class LogCapture {
 public:
  LogCapture() {
    log::setHook([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    });
  }
  ~LogCapture() { log::setHook(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How many messages contain text.
  int count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(std::string_view text) { return count(text) > 0; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vormel::testing
