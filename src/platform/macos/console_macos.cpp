/*
 * Looks up the console's owner and spells out a worker's launch command without running it.
 */
#include "platform/macos/console_macos.h"

#include <sys/stat.h>

namespace vormel::platform {

int64_t consoleOwnerUID(const std::string& console) {
  struct stat st {};
  if (::stat(console.c_str(), &st) != 0 || st.st_uid == 0) return -1;
  return st.st_uid;
}

std::vector<std::string> launchctlWorkerCommand(const std::string& exe, const std::string& addr, int64_t uid) {
  const std::string u = std::to_string(uid);
  // The uid goes in twice, once for launchctl and once for the worker.
  return {"launchctl", "asuser", u, exe, "--worker", "--uid", u, "--addr", addr};
}

}  // namespace vormel::platform
