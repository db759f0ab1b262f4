// Shells on Linux pseudo-terminals.
#pragma once

#include <string>

#include "host/shell/shell.h"

namespace vormel::platform {

// Starts `shell` (else $SHELL, else /bin/bash) with "-i" in a new session on
// a new pseudo-terminal, and records its process group in the journal.
Result<host::Spawned> newPty(const std::string& shell, host::OutputSink sink);

}  // namespace vormel::platform
