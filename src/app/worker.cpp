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
#include "host/auth_throttle.h"
#include "host/bulk/jobs.h"
#include "host/cloud/cloud_connect.h"
#include "host/config.h"
#include "host/context.h"
#include "host/desktop.h"
#include "host/listener.h"
#include "host/listener_tls.h"
#include "net/self_signed.h"
#include "host/services.h"
#include "host/session.h"
#include "platform/desktop.h"
#include "app/cloud_hooks.h"
#include "app/connect_info.h"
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

}  // namespace

int showPassword() {
  adoptRealUser();
  auto pw = host::Settings(iniPath()).handshakePassword();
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
  auto file = host::listenerCertFile(host::Settings(iniPath()));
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

int showAddress(std::string addr) {
  adoptRealUser();
  const host::Settings settings(iniPath());
  // The address the worker would listen on: the settings' port unless one
  // is given.
  if (addr == "0.0.0.0:8080") {
    if (int port = settings.port("port"); port != 0) addr = "0.0.0.0:" + std::to_string(port);
  }
  std::fputs(addressText(connectInfo(settings, addr)).c_str(), stdout);
  return 0;
}

namespace {

// Blocks SIGINT and SIGTERM on the calling thread (and every thread started
// from it afterwards), so that the worker takes them with sigwait.
sigset_t blockTerminationSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  return sigs;
}

// Stops every bulk job when it goes: jobs still running save their resume
// state as they stop (and their lanes through the relay end with them).
struct BulkJobsStop {
  BulkJobsStop() = default;
  BulkJobsStop(const BulkJobsStop&) = delete;
  BulkJobsStop& operator=(const BulkJobsStop&) = delete;
  ~BulkJobsStop() { host::stopAllBulkJobs(); }
};

// Stops Cloud Connect (cutting off a live relay session and joining its
// data connections) and then the context's services when it goes, while
// everything the sessions use is still there.
class ServingStop {
 public:
  ServingStop(const std::shared_ptr<host::CloudConnect>& cloud, host::HostContext& host) : cloud_(cloud), host_(host) {}
  ServingStop(const ServingStop&) = delete;
  ServingStop& operator=(const ServingStop&) = delete;
  ~ServingStop() {
    if (cloud_) cloud_->stop();
    if (host_.services) host_.services->stop();
  }

 private:
  const std::shared_ptr<host::CloudConnect>& cloud_;
  host::HostContext& host_;
};

// Cloud Connect serving the viewers the relay joins as the listener serves
// direct ones, with the context's settings.
std::shared_ptr<host::CloudConnect> makeCloudConnect(const host::HostContext& host) {
  host::CloudConnect::Options options;
  options.settings = host.settings;
  host::CloudConnect::Handlers handlers;
  handlers.serveViewer = [&host](std::unique_ptr<net::MessageConn> conn, const std::string& viewerAddress) {
    host::serveSession(host, std::move(conn), true, viewerAddress);
  };
  handlers.serveTransfer = [&host](std::unique_ptr<net::MessageConn> conn, const std::string& viewerAddress) {
    host::handleTransferWS(host, std::move(conn), viewerAddress);
  };
  handlers.cutOffViewer = [] {
    if (auto s = host::currentSession(); s && s->cloud()) s->cutOff();
  };
  return std::make_shared<host::CloudConnect>(std::move(options), std::move(handlers));
}

// Closes the dialogs when it goes, so that the menu's wait that follows
// does not wait on a dialog left open.
class DialogsClose {
 public:
  explicit DialogsClose(platform::LinuxDialogs& dialogs) : dialogs_(dialogs) {}
  DialogsClose(const DialogsClose&) = delete;
  DialogsClose& operator=(const DialogsClose&) = delete;
  ~DialogsClose() { dialogs_.close(); }

 private:
  platform::LinuxDialogs& dialogs_;
};

// The running worker. Its members are made in the order written and go in
// the reverse order, which is the order of teardown: the wake watch, the
// status line, the dialogs (closed), the menu (waiting for its actions), the
// listener (joining every connection), the tray, the bulk jobs, Cloud
// Connect, the services, and last the context with the desktop.
class Worker {
 public:
  Worker(host::Desktop desktop, host::Settings settings, std::string addr) : addr_(std::move(addr)) {
    host_.desktop = std::move(desktop);
    host_.audio = std::make_shared<host::AudioHub>(host_.desktop.audio);
    host_.settings = std::move(settings);
    // Sources that proved the password are kept beside the settings, so the
    // owner still gets in at once after a restart while strangers guess.
    host_.authThrottle = std::make_shared<host::AuthThrottle>(host_.clock, host::AuthThrottle::Limits{},
                                                              host::knownSourcesPath(host_.settings.path()));
    host_.webFiles = net::kWebFiles;
    host_.services = std::make_shared<host::Services>(host_.desktop, host_.clock);
    // Direct viewers' WebRTC transports use the relay's TURN servers too.
    cloud_ = makeCloudConnect(host_);
    host_.relayICE = [cloud = cloud_.get()] { return cloud->ice(); };
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Opens the listener on its own thread: the port bound, or the error when
  // the port cannot be opened (the listener thread has then ended).
  Result<int> listen();
  // Cloud Connect, the status item and the wake watch; then serves until the
  // menu quits or a termination signal comes.
  void serve(const sigset_t& sigs);

 private:
  void showServing(std::stop_token stop);

  const std::string addr_;
  // Filled before the listener starts and not changed afterwards.
  host::HostContext host_;
  std::shared_ptr<host::CloudConnect> cloud_;  // made with the context, which it serves
  ServingStop servingStop_{cloud_, host_};
  BulkJobsStop bulkJobs_;
  std::unique_ptr<platform::Tray> tray_;
  std::atomic<platform::Tray*> trayShown_{nullptr};  // set once the tray runs
  std::atomic<bool> serverStopped_{false};
  std::jthread server_;
  platform::LinuxDialogs dialogs_{platform::selfExePath()};
  std::unique_ptr<platform::StatusMenu> menu_;
  DialogsClose dialogsClose_{dialogs_};
  std::jthread servingStatus_;
  std::unique_ptr<platform::WakeWatcher> wakeWatch_;
};

Result<int> Worker::listen() {
  // A worker that cannot listen serves nobody: it says so and exits 1
  // instead of running on without a port (another host holds it, say).
  std::promise<Result<int>> listenedPromise;
  auto listened = listenedPromise.get_future();
  server_ = std::jthread(guarded("listener", [this, &listenedPromise](std::stop_token stop) {
    bool told = false;
    auto st = host::start(host_, addr_, stop, [&](const Result<int>& l) {
      told = true;
      listenedPromise.set_value(l);
    });
    if (!told) {
      if (st) {
        listenedPromise.set_value(Result<int>(fail("the listener ended before it listened")));
      } else {
        listenedPromise.set_value(Result<int>(fail(st.error())));
      }
    }
    if (!st) {
      VLOG("server.Start exited: {}", st.error().message());
      serverStopped_ = true;
      if (platform::Tray* tray = trayShown_.load()) {
        tray->setStatusText("Server stopped");
        tray->setStatusServing(false);
      }
    }
  }));
  auto l = listened.get();
  if (!l) server_.join();
  return l;
}

void Worker::serve(const sigset_t& sigs) {
  currentAddr.store(std::make_shared<const std::string>(addr_));
  // Cloud Connect runs for the rest of the process once started; the menu
  // may start it later (after enabling it or setting a password).
  cloud_->startIfEnabled();

  // The status item, where the desktop offers a tray; without one the
  // worker waits for its signal as before.
  menu_ = std::make_unique<platform::StatusMenu>(platform::StatusMenuConfig{
      .dialogs = dialogs_.dialogs(),
      .cloud = cloudHooks(cloud_, host_.settings),
      .addr = [] { return *currentAddr.load(); },
      .logPath = logPath(),
      .iniPath = iniPath(),
      .tmpDir = {},
      .quit =
          [this] {
            tray_->setStatusText("Quitting\u2026");
            tray_->stop();
          },
  });
  auto started = platform::Tray::start(fmt::format("Vormel \u2014 starting on {}", addr_),
                                       [this](int tag) { menu_->onMenuAction(tag); });
  if (started) {
    tray_ = std::move(*started);
    trayShown_.store(tray_.get());
  } else {
    VLOG("tray: no status item ({}); running without a menu until SIGINT or SIGTERM", started.error().message());
  }
  servingStatus_ = std::jthread(guarded("status", [this](std::stop_token stop) { showServing(stop); }));
  // After a suspend the relay connection is usually dead without either side
  // knowing; the wake step drops it so that it redials at once.
  if (auto w = platform::WakeWatcher::start([this] { menu_->onSystemDidWake(); })) {
    wakeWatch_ = std::move(*w);
  } else {
    VLOG("{}; after a sleep the relay connection is redialled once its deadline passes", w.error().message());
  }

  int sig = 0;
  if (tray_) {
    sig = tray_->run(true);
  } else {
    sigwait(&sigs, &sig);
  }
  if (sig != 0) VLOG("received signal {}; shutting down", sig);
}

void Worker::showServing(std::stop_token stop) {
  if (!sleepFor(stop, std::chrono::milliseconds(300)) || serverStopped_ || !tray_) return;
  tray_->setStatusText(fmt::format("Vormel \u2014 serving on {}", addr_));
  tray_->setStatusServing(true);
}

}  // namespace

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
  const host::Settings settings(iniPath());
  VLOG("ini={} log={}", iniPath(), logPath());

  if (addr == "0.0.0.0:8080") {
    if (int port = settings.port("port"); port != 0) addr = "0.0.0.0:" + std::to_string(port);
  }
  if (firstPassword) {
    VLOG("first start: generated a random password, stored in {}; `vormel --show-password` prints it", iniPath());
  }
  VLOG("starting; uid={} euid={} HOME={} USER={} addr={}", getuid(), geteuid(), envOr("HOME"), envOr("USER"), addr);

  // Termination signals are taken by sigwait on this thread; every thread
  // started from here on inherits the mask, so the threads the desktop's
  // back ends start go on while the signal is taken here (one that did not
  // block it would let the signal end the process at once).
  const sigset_t sigs = blockTerminationSignals();
  auto desktop = platform::createDesktop(backend);
  if (!desktop) {
    VLOG("{}", desktop.error().message());
    return 2;
  }
  Worker worker(std::move(*desktop), settings, addr);
  auto port = worker.listen();
  if (!port) {
    VLOG("cannot listen on {}: {}; is another Vormel host running? exiting", addr, port.error().message());
    return 1;
  }
  if (firstPassword && ::isatty(STDERR_FILENO) == 1) {
    // Shown once on the terminal and never written to the log (without a
    // terminal standard error is a file, a service's error log often
    // readable by others), once the certificate it names exists.
    const std::string bound = addr.substr(0, addr.rfind(':') + 1) + std::to_string(*port);
    std::fputs(firstStartText(*firstPassword, connectInfo(settings, bound), iniPath()).c_str(), stderr);
  }
  worker.serve(sigs);
  return 0;
}

}  // namespace vormel::app
