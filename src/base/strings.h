// Text forms used in messages and log lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vormel {

// A string in double quotes with Go-style escapes (what log lines call %q).
std::string quote(std::string_view s);
// A duration in its natural text form: "2s", "500ms", "1m30s", "1.5s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace vormel
