// Where the host keeps its files for the current user, after the XDG base
// directory conventions. Every function reads the environment afresh.
//
// A home is HOME when non-empty, else the account's home directory. With no
// home, the settings and log directories are both "/tmp/Vormel" and
// cacheDir() is "". XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME count
// only when they hold an absolute path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vormel {

// The last element of a path, trailing slashes ignored: "a/b/" -> "b",
// "/" -> "/", "name" -> "name", "" -> "".
std::string baseName(std::string_view path);
// The directory holding the last element: "a/b" -> "a", "/a" -> "/",
// "name" -> ".", "a/b/" -> "a".
std::string dirName(std::string_view path);

std::string userHome();
// Settings: vormel.ini and the host key. $XDG_CONFIG_HOME/vormel, default
// ~/.config/vormel.
std::string appSupportDir();
// The log directory: $XDG_STATE_HOME/vormel, default ~/.local/state/vormel.
std::string logsDir();
std::string logPath();  // logsDir() + "/vormel.log"
// The user's cache folder ($XDG_CACHE_HOME, default ~/.cache), or "" when
// there is no home; callers fall back to the temporary directory.
std::string cacheDir();
std::string iniPath();  // appSupportDir() + "/vormel.ini"

// Creates `path` and its missing parents with `mode` (before the umask);
// false when some part of it cannot be made a directory.
bool makeDirs(const std::string& path, mode_t mode);

// Creates the settings and log directories with their parents (mode 0755),
// ignoring failures: a worker without them logs to standard error only.
void ensureDirs();

}  // namespace vormel
