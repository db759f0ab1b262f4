/*
 * Runs the supervisor loop on the calling thread, with two helper threads feeding its inbox: one
 * turns termination signals into a stop, the other sends regular ticks. The inbox is the state
 * they share, so it is declared before them and both are joined before it goes away. The service
 * commands only forward to the platform's installer and turn its status into an exit code.
 */
#include "app/daemon.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "platform/linux/console_linux.h"
#include "platform/macos/console_macos.h"
#include "platform/service.h"
#include "platform/supervisor.h"

namespace vormel::app {

int runDaemon(const std::string& addr) {
  log::setPrefix("[daemon] ");
  VLOG("starting; pid={} euid={} addr={}", getpid(), geteuid(), addr);
  platform::SupervisorInbox inbox;

  // SIGTERM and SIGINT become the loop's stop; SIGUSR1 only wakes the
  // watcher when the loop is over. Blocked before any thread starts, so
  // every thread inherits the mask and the watcher alone takes them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::jthread signals(guarded("daemon signals", [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      if (sig == SIGTERM || sig == SIGINT) inbox.stop();
    }
  }));

  platform::SupervisorDeps deps;
  deps.exe = platform::selfExePath();
  deps.addr = addr;
#ifdef __APPLE__
  deps.uidFor = [] { return platform::consoleOwnerUID(); };
  platform::WorkerLauncher launcher(inbox, platform::launchctlWorkerCommand);
#else
  deps.uidFor = platform::consoleUID;
  platform::WorkerLauncher launcher(inbox);
#endif
  // The launcher is captured by reference; it lives in this frame, which outlasts the supervisor
  // call that uses the hook.
  deps.launch = [&launcher](const std::string& exe, const std::string& a, int64_t uid) {
    return launcher.launch(exe, a, uid);
  };
  deps.kill = platform::signalWorker;

  std::jthread ticker(guarded("console poll", [&](std::stop_token stop) {
    while (sleepFor(stop, platform::kConsolePoll)) inbox.tick();
  }));
  // Blocks until the supervisor is done, so the ticker must already be running.
  platform::runDaemonSupervisor(inbox, deps);
  ticker.request_stop();
  ticker.join();
  // The stop request has to come before SIGUSR1: the signal ends sigwait(), and the loop then
  // tests the flag. In the other order the watcher could go back to waiting and join() would hang.
  signals.request_stop();
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  return 0;
}

namespace {

// An error goes to VFATAL, which ends the process, so only success reaches the return.
int finish(const Status& st) {
  if (!st) VFATAL("{}", st.error().message());
  return 0;
}

}  // namespace

#ifdef __APPLE__
int cmdInstall(const std::string& addr) { return finish(platform::installLaunchDaemon(platform::selfExePath(), addr)); }
int cmdRemove() { return finish(platform::removeLaunchDaemon()); }
int cmdRestart() { return finish(platform::restartLaunchDaemon()); }
#else
int cmdInstall(const std::string& addr) {
  return finish(platform::installSystemdService(platform::selfExePath(), addr));
}
int cmdRemove() { return finish(platform::removeSystemdService()); }
int cmdRestart() { return finish(platform::restartSystemdService()); }
#endif

}  // namespace vormel::app
