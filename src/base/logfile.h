// The worker's log file: rotation at start and the open file handed to the
// process-wide logger.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace vormel {

// A log file larger than this is rotated at worker start.
inline constexpr std::int64_t kLogRotateSize = 4194304;

// Detaches the file from the logger (so no thread writes to it any more),
// then closes it. Only the log file opened by openLogFile is ever attached.
struct LogFileCloser {
  void operator()(std::FILE* f) const;
};
using LogFile = std::unique_ptr<std::FILE, LogFileCloser>;

// Renames path to path + ".1" (replacing an older one) when path is larger
// than kLogRotateSize bytes. A failed rename is logged and otherwise ignored.
void rotateIfLarge(const std::string& path);

// Creates the settings and log directories, rotates logPath() and opens it
// for appending (created with mode 0644), then attaches it to the logger so
// that every later line goes to standard error and to the file. On failure
// logs why and returns null: logging continues on standard error only.
// Keep the handle for as long as the file should receive lines.
LogFile openLogFile();

}  // namespace vormel
