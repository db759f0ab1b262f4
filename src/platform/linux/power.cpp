#include "platform/linux/power.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#ifdef VORMEL_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

#include "base/log.h"
#include "base/task.h"

namespace vormel::platform {
namespace {

// Gives the first word, or "" when the file is missing or empty, so an absent attribute matches
// none of the values compared below. A battery without a scope file therefore counts as a system
// battery.
std::string readWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

Result<bool> onACPower(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    // No power-supply class at all: nothing runs on a battery here.
    if (errno == ENOENT) return true;
    return fail(posixError("power source query failed: " + root, errno));
  }
  bool battery = false;
  bool mainsOnline = false;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string type = readWord(root + "/" + name + "/type");
    if (type == "Battery") {
      // Peripherals (mice, keyboards) report batteries that do not power
      // the machine; only system batteries count.
      if (readWord(root + "/" + name + "/scope") != "Device") battery = true;
    } else if (type == "Mains" || type == "USB") {
      if (readWord(root + "/" + name + "/online") == "1") mainsOnline = true;
    }
  }
  ::closedir(dir);
  return mainsOnline || !battery;
}

#ifdef VORMEL_HAVE_SYSTEMD
Result<std::function<void()>> preventIdleSystemSleep() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    return fail(posixError("system idle-sleep hold failed: system bus", -r));
  }
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> busRef(bus, sd_bus_flush_close_unref);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // An "idle" block keeps the machine from suspending when idle; a "sleep"
  // block would also refuse the suspend the user asks for.
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss", "idle",
                             "Vormel", "Vormel server availability on AC power", "block");
  if (r < 0) {
    std::string text = err.message != nullptr ? err.message : std::string();
    sd_bus_error_free(&err);
    if (text.empty()) return fail(posixError("system idle-sleep hold failed", -r));
    return fail("system idle-sleep hold failed: " + text);
  }
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> replyRef(reply, sd_bus_message_unref);
  int fd = -1;
  if (r = sd_bus_message_read(reply, "h", &fd); r < 0) {
    return fail(posixError("system idle-sleep hold failed: reply", -r));
  }
  // The descriptor belongs to the reply; keep our own copy.
  int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (held < 0) return fail(posixError("system idle-sleep hold failed: dup", errno));
  auto once = std::make_shared<std::atomic<int>>(held);
  return std::function<void()>([once] {
    int f = once->exchange(-1);
    if (f >= 0) ::close(f);
  });
}

// sd-bus keeps this object's address as the callback's user data, so it must stay at one place on
// the heap while the slot exists.
struct WakeWatcher::Impl {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::function<void()> onWake;
  std::jthread thread;

  ~Impl() {
    thread = {};  // stops and joins before the bus goes
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  // Runs inside sd_bus_process on the watcher's thread, so a slow onWake delays later signals and
  // also the join in the destructor.
  static int signal(sd_bus_message* m, void* self, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    // false: the system has just resumed.
    if (!sleeping) static_cast<Impl*>(self)->onWake();
    return 0;
  }
};

Result<std::unique_ptr<WakeWatcher>> WakeWatcher::start(std::function<void()> onWake) {
  auto impl = std::make_unique<Impl>();
  impl->onWake = std::move(onWake);
  if (int r = sd_bus_open_system(&impl->bus); r < 0) return fail(posixError("wake watch: system bus", -r));
  if (int r = sd_bus_match_signal(impl->bus, &impl->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep", &Impl::signal,
                                  impl.get());
      r < 0) {
    return fail(posixError("wake watch: match PrepareForSleep", -r));
  }
  // From here on the bus belongs to the thread, since an sd_bus connection must not be used by two
  // threads at once. The destructor touches it again after the join.
  sd_bus* bus = impl->bus;
  impl->thread = std::jthread(guarded("wake watch", [bus](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A positive result means that something was handled and more may be queued, so the loop
      // goes round again without waiting.
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        VLOG("wake watch: {}", posixError("system bus", -r).message());
        return;
      }
      // Short waits, so that a stop is noticed within a quarter second.
      if (r == 0) sd_bus_wait(bus, 250000);
    }
  }));
  std::unique_ptr<WakeWatcher> w(new WakeWatcher());
  w->impl_ = std::move(impl);
  return w;
}

WakeWatcher::~WakeWatcher() = default;
#else
Result<std::function<void()>> preventIdleSystemSleep() {
  return fail("system idle-sleep hold failed: built without logind support");
}

// Empty but needed: unique_ptr has to see a complete Impl to destroy it.
struct WakeWatcher::Impl {};
Result<std::unique_ptr<WakeWatcher>> WakeWatcher::start(std::function<void()>) {
  return fail("wake watch: built without logind support");
}
WakeWatcher::~WakeWatcher() = default;
#endif

}  // namespace vormel::platform
