/*
 * Formats log lines and sends them to standard error, the attached file and the hook. All state
 * sits in one Logger behind one mutex, which write holds from formatting to the hook call, so
 * lines from different threads do not interleave. fatal goes through write, then ends the process.
 */
#include "base/log.h"

#include <execinfo.h>
#include <time.h>

#include <cstdlib>
#include <mutex>

#include "base/paths.h"

namespace vormel::log {
namespace {

struct Logger {
  std::mutex mu;  // guards every field and serialises writes
  std::string prefix;
  std::FILE* file = nullptr;
  std::function<void(std::string_view)> hook;
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: threads may log during exit
  return *l;
}

}  // namespace

void setPrefix(std::string prefix) {
  std::lock_guard lock(logger().mu);
  logger().prefix = std::move(prefix);
}

void setFile(std::FILE* file) {
  std::lock_guard lock(logger().mu);
  logger().file = file;
}

void setHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(logger().mu);
  logger().hook = std::move(hook);
}

// Takes the prefix as an argument and does no locking, because write calls it with the mutex
// already held.
static std::string formatWithPrefix(std::string_view prefix, std::string_view file, int line,
                                    std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", prefix,
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, baseName(file), line, message);
  // A message that brings its own newline does not get a second one.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string formatLine(std::string_view file, int line, std::string_view message) {
  std::string prefix;
  {
    std::lock_guard lock(logger().mu);
    prefix = logger().prefix;
  }
  return formatWithPrefix(prefix, file, line, message);
}

void write(const char* file, int line, std::string_view message) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  std::string out = formatWithPrefix(l.prefix, file, line, message);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  if (l.file != nullptr) {
    std::fwrite(out.data(), 1, out.size(), l.file);
    std::fflush(l.file);
  }
  // The hook runs with the mutex held, so it must not log or call the setters: the mutex is not
  // recursive.
  if (l.hook) l.hook(message);
}

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && syms != nullptr; ++i) {
    out += syms[i];
    out += '\n';
  }
  // backtrace_symbols returns a single allocated block, strings included, so one free releases
  // everything; a null result is harmless here.
  free(syms);
  if (out.size() > 4096) out.resize(4096);
  return out;
}

void fatal(const char* file, int line, std::string_view message) {
  write(file, line, message);
  // _Exit skips exit handlers, static destructors and stdio flushing; the line is already out
  // because write flushes.
  std::_Exit(1);
}

}  // namespace vormel::log
