// The one executable and its roles: the worker (default), and the service
// roles install, remove, restart and daemon.
#include <cstdio>
#include <string>
#include <vector>

#include "app/worker.h"
#include "common/cmdline.h"
#include "common/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "vormel";
  auto opts = vormel::parseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "%s\n%s", opts.error().message().c_str(), vormel::usageText(program).c_str());
    return 2;
  }
  if (opts->help) {
    std::fprintf(stderr, "%s", vormel::usageText(program).c_str());
    return 0;
  }
  const char* role = opts->install ? "install" : opts->remove ? "remove" : opts->restart ? "restart"
                     : opts->daemon ? "daemon" : nullptr;
  if (role != nullptr) {
    std::fprintf(stderr, "vormel: the %s role is not available in this build yet; run the worker (no role option)\n", role);
    return 2;
  }
  return vormel::app::runWorker(opts->addr, opts->worker ? opts->uid : 0, opts->backend);
}
