// One process-wide logger. A line is: role prefix, local date and time,
// "file:line: ", message. Lines go to standard error and, once a log file is
// attached, to that file too; each line is written whole.
#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace vormel::log {

void setPrefix(std::string prefix);  // "[worker] ", "[daemon] " or ""
// Attach (or with nullptr detach) the log file; the logger does not own it.
void setFile(std::FILE* file);
// Tests observe lines through a hook; it receives the message only.
void setHook(std::function<void(std::string_view)> hook);

// The full line for a message logged at file:line at the current time.
std::string formatLine(std::string_view file, int line, std::string_view message);

// The calling thread's stack, at most 4096 bytes, for fault reports.
std::string stackTrace();

void write(const char* file, int line, std::string_view message);
[[noreturn]] void fatal(const char* file, int line, std::string_view message);

}  // namespace vormel::log

#define VLOG(...) ::vormel::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define VFATAL(...) ::vormel::log::fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
