#include "platform/linux/power.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

#ifdef VORMEL_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace vormel::platform {
namespace {

namespace fs = std::filesystem;

// One supply: its directory name and attribute files.
using Supply = std::map<std::string, std::string>;

TEST(LinuxPower, ReadsACFromThePowerSupplyClass) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Supply>> supplies;
    bool onAC;
  };
  // An online Mains or USB supply means AC. Without one, a battery means battery power, unless its
  // scope is "Device": that one feeds a peripheral, so the desktop with a wireless mouse still
  // counts as plugged in.
  const std::vector<Case> cases = {
      {"no supplies (desktop or virtual machine)", {}, true},
      {"laptop plugged in", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}}}}, true},
      {"laptop on battery", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}}}}, false},
      {"battery only", {{"BAT0", {{"type", "Battery"}, {"scope", "System"}}}}, false},
      {"USB-C charger", {{"ucsi", {{"type", "USB"}, {"online", "1"}}}, {"BAT1", {{"type", "Battery"}}}}, true},
      {"desktop with a wireless mouse battery",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}}}},
       true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir("vormel-power");
    const fs::path root = dir;
    for (const auto& [name, attrs] : c.supplies) {
      fs::create_directories(root / name);
      // The newline imitates sysfs, whose attribute files end with one, so the reader has to cope
      // with it.
      for (const auto& [attr, value] : attrs) std::ofstream(root / name / attr) << value << "\n";
    }
    auto ac = onACPower(dir.path());
    ASSERT_TRUE(ac.has_value()) << c.name << ": " << ac.error().message();
    EXPECT_EQ(*ac, c.onAC) << c.name;
  }
  // value_or(false) makes an error fail here as well: a missing directory must give a plain true.
  EXPECT_TRUE(onACPower("/nonexistent/power_supply").value_or(false)) << "no class at all is mains power";
}

#ifdef VORMEL_HAVE_SYSTEMD

// A private bus with a stand-in for logind's Inhibit: it records the
// arguments and hands out one end of a pipe, whose other end shows when the
// host lets go of the hold.
class FakeLogind {
 public:
  // Returns early on failure and leaves ok_ false, which tests must check first. The steps depend
  // on each other: the daemon's address, then the connection, then the object, then the name, then
  // the thread.
  FakeLogind() {
    std::string conf = dir_ + "/bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts.
    std::ofstream(conf) << "<busconfig><type>system</type><listen>unix:path=" << dir_
                        << "/bus</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "</policy></busconfig>";
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + conf).c_str(), "--print-address=3",
               nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    // The daemon prints its address once it listens.
    char buf[512];
    // Blocks until the daemon prints its address on descriptor 3. If exec fails, the child's exit
    // closes the last write end and read returns 0. That works because the parent closed its own
    // copy above.
    ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
    ::close(ready[0]);
    if (n <= 0) return;
    address_.assign(buf, static_cast<size_t>(n));
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();

    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address_.c_str());
    // Makes sd-bus send the Hello call that a message bus expects from a new client.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    // Static because sd-bus keeps a pointer to the table. Inhibit takes four strings and returns a
    // descriptor, "h"; the unprivileged flag lets callers other than root in.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                             this);
    // The name is claimed after the object is in place, so a client that sees the name finds
    // Inhibit there.
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
    ok_ = true;
    // From here on the connection belongs to this thread, as sd-bus connections are not
    // thread-safe. Other threads leave work in sleepSignals_ instead of sending.
    thread_ = std::thread([this] {
      while (!stop_) {
        // Signals go out from this thread, the only one using the bus.
        std::vector<int> signals;
        {
          std::lock_guard lock(mu_);
          // Swapped out under the lock and sent after it is released, so prepareForSleep is not
          // held up by bus traffic. Order is kept.
          signals.swap(sleepSignals_);
        }
        for (int sleeping : signals) {
          sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "PrepareForSleep", "b", sleeping);
        }
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        // Waits at most 50 ms (50000 microseconds) when there is nothing to do, which bounds how
        // late a stop or a queued signal is noticed. After r > 0 there may be more, so it loops at
        // once.
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }

  ~FakeLogind() {
    // The thread must be gone before the connection is closed under it, and the connection is
    // closed while the daemon is still running. The daemon is then reaped, before tmp_ removes its
    // directory.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (heldEnd_ >= 0) ::close(heldEnd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // Announces a suspend (true) or a resume (false), as logind does.
  void prepareForSleep(bool sleeping) {
    std::lock_guard lock(mu_);
    sleepSignals_.push_back(sleeping ? 1 : 0);
  }
  std::vector<std::string> args() {
    std::lock_guard lock(mu_);
    return args_;
  }
  // Waits until the host has closed its end of the hold.
  bool released() {
    // Nothing is written to this pipe, so the event to expect is the hang-up, which poll reports
    // without being asked. A read of 0 bytes then confirms that every write end is closed; the
    // limit is 30 seconds.
    pollfd p{heldEnd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    char c;
    return ::read(heldEnd_, &c, 1) == 0;
  }

 private:
  static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* f = static_cast<FakeLogind*>(self);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    // The strings point into the message m, so they are copied into args_ before the handler
    // returns.
    if (int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode); r < 0) return r;
    int fds[2];
    // Close-on-exec keeps these ends out of programs started later, where a stray copy of the
    // write end would delay the hang-up.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(f->mu_);
      f->args_ = {what, who, why, mode};
      f->heldEnd_ = fds[0];
    }
    int r = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]);  // the reply holds its own copy
    return r;
  }

  testing::TempDir tmp_{"vormel-bus"};
  // Initialised from tmp_, so it has to be declared after it.
  std::string dir_ = tmp_.path();
  std::string address_;
  pid_t pid_ = -1;
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> args_;
  std::vector<int> sleepSignals_;  // under mu_: PrepareForSleep values to send
  int heldEnd_ = -1;
};

TEST(LinuxPower, WakeWatcherCallsBackWhenTheSystemResumes) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ok()) << "private bus with a logind stand-in";
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A copy, since the setenv that follows may invalidate the pointer.
  const std::string oldAddress = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  // Declared outside the block so that they outlive the watcher, whose callback uses them.
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  {
    auto watcher = WakeWatcher::start([&] {
      std::lock_guard lock(mu);
      ++wakes;
      cv.notify_all();
    });
    ASSERT_TRUE(watcher) << watcher.error().message();
    // Suspend, then resume: only the resume calls back.
    logind.prepareForSleep(true);
    // Both values are queued and go out in this order, suspend first.
    logind.prepareForSleep(false);
    std::unique_lock lock(mu);
    // The predicate also covers a callback that ran before this wait began.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return wakes >= 1; }));
    EXPECT_EQ(wakes, 1);
  }  // the watcher stops and joins here
  if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldAddress.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(LinuxPower, IdleSleepHoldIsALogindInhibitorReleasedOnce) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ok()) << "private bus with a logind stand-in";
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string savedValue = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);

  auto release = preventIdleSystemSleep();
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedValue.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_TRUE(release.has_value()) << release.error().message();
  // What is held is idle only: the user's own suspend still works.
  EXPECT_EQ(logind.args(), (std::vector<std::string>{"idle", "Vormel",
                                                     "Vormel server availability on AC power", "block"}));
  (*release)();
  (*release)();  // a second call must not close a descriptor that is no longer ours
  EXPECT_TRUE(logind.released());
}

TEST(LinuxPower, IdleSleepHoldWithoutABusIsAnError) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string savedValue = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vormel-bus", 1);
  auto release = preventIdleSystemSleep();
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedValue.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(release.has_value());
  // The message has to say which hold failed, not just pass on the bus error.
  EXPECT_NE(release.error().message().find("system idle-sleep hold failed"), std::string::npos)
      << release.error().message();
}

#endif

}  // namespace
}  // namespace vormel::platform
