// Waiting on a non-blocking socket with a deadline; shared by the TCP and
// TLS streams.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "base/error.h"

namespace vormel::net {

// Waits until fd is ready for events or the deadline (time_point{} = none)
// passes. Wakes at least every second so that `shut`, set by another thread,
// is always noticed.
Status waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline,
              std::string_view op, const std::atomic<bool>& shut);

}  // namespace vormel::net
