/*
 * Opens the log file and ties its lifetime to the logger. Rotation comes before the open, since a
 * descriptor opened earlier would follow the renamed file.
 */
#include "base/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/log.h"
#include "base/paths.h"

namespace vormel {

void LogFileCloser::operator()(std::FILE* f) const {
  log::setFile(nullptr);
  std::fclose(f);
}

void rotateIfLarge(const std::string& path) {
  struct stat st {};
  // A missing file needs no rotation, and one of exactly kLogRotateSize bytes stays.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogRotateSize) return;
  std::string old = path + ".1";
  if (::rename(path.c_str(), old.c_str()) != 0) {
    Error err = posixError("rename " + path + " " + old, errno);
    VLOG("rotate log {}: {} (continuing)", path, err.message());
  }
}

LogFile openLogFile() {
  ensureDirs();
  std::string path = logPath();
  rotateIfLarge(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (f == nullptr) {
    Error err = posixError("open " + path, errno);
    // fdopen owns the descriptor only on success. The error was built first because close may
    // change errno.
    if (fd >= 0) ::close(fd);
    VLOG("open log {}: {} (continuing on stderr)", path, err.message());
    return nullptr;
  }
  log::setFile(f);
  return LogFile(f);
}

}  // namespace vormel
