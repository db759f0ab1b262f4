/*
 * Works out where settings, logs and caches live, and splits or creates paths. The directory
 * functions start from userHome and let an XDG variable replace the default below it; the file
 * paths are built on those. Nothing is cached, so each call reads the environment again.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vormel {
namespace {

constexpr const char* kNoHomeDir = "/tmp/Vormel";

std::string envAbsolute(const char* name) {
  const char* v = std::getenv(name);
  // Relative values count as unset, so the result never depends on the working directory.
  if (v == nullptr || v[0] != '/') return "";
  return v;
}

// $xdgVar/vormel, else home + fallback + "/vormel", else kNoHomeDir.
std::string userDir(const char* xdgVar, const char* fallback) {
  std::string home = userHome();
  if (home.empty()) return kNoHomeDir;
  std::string base = envAbsolute(xdgVar);
  if (base.empty()) base = home + fallback;
  return base + "/vormel";
}

}  // namespace

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // Without a slash the whole path is the name. Trailing slashes are already gone, so "a/b//"
  // gives "b".
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/a//b/" the trimmed path is "/a//b"; the last slash is at 3, the loop below moves back to
  // 2, and the result is "/a".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool makeDirs(const std::string& path, mode_t mode) {
  // Create each missing ancestor in turn, shortest first.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    // Only a slash or the end of path completes a prefix: "/a/b" tries "/a", then "/a/b". Starting
    // at 1 avoids an empty prefix before the root.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    // Some systems report EACCES or EROFS before EEXIST for an existing
    // directory.
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return !path.empty();
}

std::string userHome() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves result null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return "";
  }
  // pw_dir points into buf, so it is copied into the returned string before buf goes away.
  return result->pw_dir;
}

std::string appSupportDir() { return userDir("XDG_CONFIG_HOME", "/.config"); }

std::string logsDir() { return userDir("XDG_STATE_HOME", "/.local/state"); }

std::string logPath() { return logsDir() + "/vormel.log"; }

std::string cacheDir() {
  std::string home = userHome();
  if (home.empty()) return "";
  std::string base = envAbsolute("XDG_CACHE_HOME");
  return base.empty() ? home + "/.cache" : base;
}

std::string iniPath() { return appSupportDir() + "/vormel.ini"; }

// Results are dropped here; openLogFile notices an unusable log directory when its open fails.
void ensureDirs() {
  makeDirs(appSupportDir(), 0755);
  makeDirs(logsDir(), 0755);
}

}  // namespace vormel
