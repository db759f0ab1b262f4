// The context of a host that runs no services and no Cloud Connect, with the
// steady clock and the default timings and limits: enough for a session
// made by hand in a test. It lives for the whole test process.
#pragma once

#include "host/context.h"

namespace vormel::testing {

inline const host::HostContext& bareHost() {
  static const host::HostContext host;
  return host;
}

}  // namespace vormel::testing
