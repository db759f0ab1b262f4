// The "shell" commands of vormel-client: argument parsing into one shell-
// request, the wait for its reply, and the printed forms.
//
//   shell open [PROGRAM]
//   shell exec ID COMMAND...
//   shell read ID [TIMEOUT_MS]
//   shell input ID [--enter] [--ctrl-c] [TEXT...]
//   shell list | shell close ID | shell close-all
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "protocol/secure_channel.h"

namespace vormel::client {

// Exit statuses of "shell exec", "read" and "input" when the reply carries
// no exit status: the command may still be running, or it ended without one
// (a warning, or the shell itself ended).
inline constexpr int kStillRunningStatus = 124;
inline constexpr int kNoStatus = 125;

// The request for `args` (the words after "shell"), with "req" set to req.
Result<nlohmann::json> shellRequest(const std::vector<std::string>& args, const std::string& req);

// Sends the request and waits for the reply with its "req"; other messages
// (video, lists) are skipped.
Result<nlohmann::json> shellCall(protocol::SecureChannel& ch, const nlohmann::json& request);

// Prints the reply (one JSON line, or readable text) and returns the
// process exit status: the command's status when known.
// The host's "terminal busy" error names the agents' tool calls; through
// this client the next steps are its own commands, named with the terminal id.
void nameCliCommandsWhenBusy(nlohmann::json& reply, const std::string& id);

int printShellReply(const nlohmann::json& reply, bool text, std::FILE* out, std::FILE* err);

}  // namespace vormel::client
