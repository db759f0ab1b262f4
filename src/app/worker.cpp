#include "app/worker.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/logfile.h"
#include "base/paths.h"
#include "base/task.h"
#include "host/bulk/jobs.h"
#include "host/cloud/cloud_connect.h"
#include "host/config.h"
#include "host/desktop.h"
#include "host/listener.h"
#include "host/listener_tls.h"
#include "net/self_signed.h"
#include "host/services.h"
#include "host/session.h"
#include "platform/desktop.h"
#include "app/cloud_hooks.h"
#include "platform/linux/console_linux.h"
#include "platform/linux/dialogs_linux.h"
#include "platform/linux/power.h"
#include "platform/linux/tray_linux.h"
#include "platform/status_menu.h"

namespace vormel::app {
namespace {

std::atomic<std::shared_ptr<const std::string>> currentAddr;

// The real user's home and name into HOME, USER and LOGNAME.
void adoptRealUser() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return;
  if (pw.pw_dir != nullptr && pw.pw_dir[0] != '\0') setenv("HOME", pw.pw_dir, 1);
  if (pw.pw_name != nullptr && pw.pw_name[0] != '\0') {
    setenv("USER", pw.pw_name, 1);
    setenv("LOGNAME", pw.pw_name, 1);
  }
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The generated password and where to connect, on standard error only.
void showFirstStart(const std::string& password, const std::string& addr) {
  std::string host = addr.substr(0, addr.rfind(':'));
  std::string port = addr.substr(addr.rfind(':') + 1);
  if (host.empty() || host == "0.0.0.0" || host == "[::]") {
    char name[256] = {};
    host = ::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "this-machine";
  }
  std::fprintf(stderr,
               "\n  Vormel first start: this host's password is\n\n      %s\n\n"
               "  Connect to http://%s:%s/ and enter it.\n"
               "  It is stored in %s; `vormel --show-password` shows it again.\n\n",
               password.c_str(), host.c_str(), port.c_str(), iniPath().c_str());
}

}  // namespace

int showPassword() {
  adoptRealUser();
  host::setIniPath(iniPath());
  auto pw = host::loadHandshakePassword();
  if (!pw) {
    std::fprintf(stderr, "vormel: %s\n", pw.error().message().c_str());
    return 1;
  }
  struct stat st {};
  if (::stat(iniPath().c_str(), &st) != 0) {
    std::fprintf(stderr, "vormel: no settings at %s yet; the first start creates them with a password\n",
                 iniPath().c_str());
    return 1;
  }
  if (pw->empty()) {
    std::fprintf(stderr, "vormel: the password in %s is empty: anyone who can reach the host can connect\n",
                 iniPath().c_str());
    return 0;
  }
  std::printf("%s\n", pw->c_str());
  return 0;
}

int showFingerprint() {
  adoptRealUser();
  host::setIniPath(iniPath());
  auto file = host::listenerCertFile();
  if (!file) {
    std::fprintf(stderr, "vormel: %s\n", file.error().message().c_str());
    return 1;
  }
  auto fp = net::certificateFingerprint(*file);
  if (!fp) {
    std::fprintf(stderr, "vormel: %s\n", fp.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", fp->c_str());
  return 0;
}

int runWorker(std::string addr, int64_t dropUID, const std::string& backend, const std::vector<std::string>& args) {
  log::setPrefix("[worker] ");
  if (dropUID > 0 && geteuid() == 0) {
    const std::string exe = platform::selfExePath();
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    Error e = platform::dropPrivileges(dropUID, exe, argv);
    VFATAL("prepare worker user {}: {}", dropUID, e.message());
  }
  adoptRealUser();
  LogFile logFile = openLogFile();

  auto firstPassword = host::ensureIniStub(iniPath());
  host::setIniPath(iniPath());
  VLOG("ini={} log={}", iniPath(), logPath());

  if (addr == "0.0.0.0:8080") {
    if (int port = host::iniPort("port"); port != 0) addr = "0.0.0.0:" + std::to_string(port);
  }
  if (firstPassword) {
    // Shown once on the terminal and never written to the log. Without a
    // terminal standard error is a file (a service's error log, often
    // readable by others), so the password stays in the settings only.
    VLOG("first start: generated a random password, stored in {}; `vormel --show-password` prints it", iniPath());
    if (::isatty(STDERR_FILENO) == 1) showFirstStart(*firstPassword, addr);
  }
  VLOG("starting; uid={} euid={} HOME={} USER={} addr={}", getuid(), geteuid(), envOr("HOME"), envOr("USER"), addr);

  auto desktop = platform::createDesktop(backend);
  if (!desktop) {
    VLOG("{}", desktop.error().message());
    return 2;
  }
  host::useDesktop(std::move(*desktop));
  host::setWebFS(net::kWebFiles);
  // The process-wide timers and pollers; stopped below once no session is
  // left to use them.
  auto services = std::make_shared<host::Services>();
  host::useServices(services);

  // Termination signals are taken by sigwait on this thread; every thread
  // started from here on inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Cloud Connect runs for the rest of the process once started (below,
  // once the listener runs; the menu may start it later, after enabling it
  // or setting a password). It is made before the listener because every
  // session, direct or through the relay, takes the relay's latest TURN
  // settings from it; `cloud` is not changed afterwards.
  std::shared_ptr<host::CloudConnect> cloud;
  const host::ICESource relayICE = [&cloud] { return cloud->ice(); };
  cloud = std::make_shared<host::CloudConnect>(
      host::CloudConnect::Options{},
      host::CloudConnect::Handlers{
          .serveViewer =
              [relayICE](std::unique_ptr<net::MessageConn> conn, const std::string& from) {
                host::serveSession(std::move(conn), true, from, relayICE);
              },
          .serveTransfer =
              [](std::unique_ptr<net::MessageConn> conn, const std::string& from) {
                host::handleTransferWS(std::move(conn), from);
              },
          .cutOffViewer =
              [] {
                if (auto s = host::currentSession(); s && s->cloud()) s->cutOff();
              },
      });

  // A worker that cannot listen serves nobody: it says so and exits 1
  // instead of running on without a port (another host holds it, say).
  std::atomic<platform::Tray*> trayShown{nullptr};  // set once the tray runs
  std::atomic<bool> serverStopped{false};
  std::promise<Status> listenedPromise;
  auto listened = listenedPromise.get_future();
  std::jthread serverThread(guarded("listener", [addr, &listenedPromise, &trayShown, &serverStopped,
                                                 relayICE](std::stop_token stop) {
    bool told = false;
    auto st = host::start(
        addr, stop,
        [&](const Status& l) {
          told = true;
          listenedPromise.set_value(l);
        },
        relayICE);
    if (!told) listenedPromise.set_value(st);
    if (!st) {
      VLOG("server.Start exited: {}", st.error().message());
      serverStopped = true;
      if (platform::Tray* tray = trayShown.load()) {
        tray->setStatusText("Server stopped");
        tray->setStatusServing(false);
      }
    }
  }));
  if (auto l = listened.get(); !l) {
    VLOG("cannot listen on {}: {}; is another Vormel host running? exiting", addr, l.error().message());
    serverThread.join();
    host::useServices(nullptr);
    services->stop();
    return 1;
  }
  currentAddr.store(std::make_shared<const std::string>(addr));
  cloud->startIfEnabled();

  // The status item, where the desktop offers a tray; without one the
  // worker waits for its signal as before.
  platform::LinuxDialogs dialogs(platform::selfExePath());
  std::unique_ptr<platform::Tray> tray;
  platform::StatusMenu menu(platform::StatusMenuConfig{
      .dialogs = dialogs.dialogs(),
      .cloud = cloudHooks(cloud),
      .addr = [] { return *currentAddr.load(); },
      .logPath = logPath(),
      .iniPath = iniPath(),
      .tmpDir = {},
      .quit =
          [&tray] {
            tray->setStatusText("Quitting\u2026");
            tray->stop();
          },
  });
  auto started = platform::Tray::start(fmt::format("Vormel \u2014 starting on {}", addr),
                                       [&menu](int tag) { menu.onMenuAction(tag); });
  if (started) {
    tray = std::move(*started);
    trayShown.store(tray.get());
  } else {
    VLOG("tray: no status item ({}); running without a menu until SIGINT or SIGTERM", started.error().message());
  }
  std::jthread servingStatus(guarded("status", [addr, &tray, &serverStopped](std::stop_token stop) {
    if (!sleepFor(stop, std::chrono::milliseconds(300)) || serverStopped || !tray) return;
    tray->setStatusText(fmt::format("Vormel \u2014 serving on {}", addr));
    tray->setStatusServing(true);
  }));
  // After a suspend the relay connection is usually dead without either side
  // knowing; the wake step drops it so that it redials at once.
  std::unique_ptr<platform::WakeWatcher> wakeWatch;
  if (auto w = platform::WakeWatcher::start([&menu] { menu.onSystemDidWake(); })) {
    wakeWatch = std::move(*w);
  } else {
    VLOG("{}; after a sleep the relay connection is redialled once its deadline passes", w.error().message());
  }

  if (tray) {
    if (int sig = tray->run(true); sig != 0) VLOG("received signal {}; shutting down", sig);
  } else {
    int sig = 0;
    sigwait(&sigs, &sig);
    VLOG("received signal {}; shutting down", sig);
  }
  wakeWatch.reset();
  servingStatus.request_stop();
  servingStatus.join();
  dialogs.close();
  menu.wait();
  serverThread.request_stop();
  serverThread.join();
  // Jobs still running save their resume state as they stop (and their
  // lanes through the relay end with them).
  host::stopAllBulkJobs();
  cloud->stop();
  host::useServices(nullptr);
  services->stop();
  return 0;
}

}  // namespace vormel::app
