// The one executable and its roles: the worker (default), and the service
// roles install, remove, restart and daemon.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "app/worker.h"
#include "base/memory.h"
#include "base/cmdline.h"
#include "base/log.h"
#include "host/shell/shell_sweep.h"

int main(int argc, char** argv) {
  // Video frames and bulk chunks are buffers of up to several MiB that live
  // for one message. Keeping such blocks in the heap instead of mapping and
  // unmapping them per message avoids a page-fault storm on every frame.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  vormel::setHeapRetention(size_t{256} << 20);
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
  if (opts->showPassword) return vormel::app::showPassword();
  if (opts->fingerprint) return vormel::app::showFingerprint();
  if (opts->showAddress) return vormel::app::showAddress(opts->addr);
  // The first role of install, remove, restart, daemon takes effect.
  if (opts->install) return vormel::app::cmdInstall(opts->addr);
  if (opts->remove) return vormel::app::cmdRemove();
  if (opts->restart) return vormel::app::cmdRestart();
  if (opts->daemon) return vormel::app::runDaemon(opts->addr);
  // Shells left behind by a crashed worker go before this worker starts its
  // own. Only the worker sweeps: it is the role that hosts shells, and a
  // mistyped command line or a service command must never touch the shells
  // of the worker that is running.
  // A worker about to drop from root sweeps after the drop, as its user.
  const bool dropsFirst = opts->worker && opts->uid > 0 && geteuid() == 0;
  if (!dropsFirst) vormel::host::sweepStaleShells();
  return vormel::app::runWorker(opts->addr, opts->worker ? opts->uid : 0, opts->backend, args);
}
