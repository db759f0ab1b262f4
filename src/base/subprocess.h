// Running a helper program (a dialog, a script runner) without a shell and
// collecting what it prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vormel {

struct CommandResult {
  std::string out, err;
  int status = -1;  // exit status, -1 when ended by a signal
};

// Runs argv (argv[0] searched in PATH) with standard input from /dev/null
// and collects its output, at most `outputLimit` bytes of each stream (the
// rest is read and dropped). The process is killed once `cancelled` returns
// true; it is asked about every 100 ms.
Result<CommandResult> runCommand(const std::vector<std::string>& argv, const std::function<bool()>& cancelled,
                                 size_t outputLimit = 1 << 20);

}  // namespace vormel
