#include "platform/wayland/mutter_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/task.h"

namespace vormel::platform::wayland {
namespace {

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// Owning holders of sd-bus objects.
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct ErrorHolder {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorHolder() { sd_bus_error_free(&e); }
};

Error callError(std::string_view what, int r, const sd_bus_error& e) {
  std::string msg(what);
  msg += ": ";
  msg += sd_bus_error_is_set(&e) ? std::string(e.message != nullptr ? e.message : e.name) : std::strerror(-r);
  return Error(std::move(msg), &kMutterCallError, r);
}

Result<BusPtr> openBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_user(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  BusPtr bus(raw);
  if (r < 0) {
    return fail(Error(std::string("session bus: ") + std::strerror(-r), &kMutterUnavailableError, r));
  }
  return bus;
}

bool nameHasOwner(sd_bus* bus, const char* name) {
  ErrorHolder err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &err.e, &reply, "s", name);
  MessagePtr hold(reply);
  int has = 0;
  if (r < 0 || sd_bus_message_read(reply, "b", &has) < 0) return false;
  return has != 0;
}

// Walks an a{sv}, handing each key to fn with the message positioned on the
// variant's contents (entered); fn reads the value or returns 0 to skip it.
template <class Fn>
int readDict(sd_bus_message* m, Fn fn) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
    r = fn(std::string_view(key), std::string_view(contents));
    if (r < 0) return r;
    if (r == 0 && (r = sd_bus_message_skip(m, contents)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // v
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // e
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// DisplayConfig.GetCurrentState's reply as monitors: each monitor's current
// mode, placed and scaled by the logical monitor that holds it. Monitors
// without a current mode (off) are left out.
int parseCurrentState(sd_bus_message* m, std::vector<MutterMonitor>* out) {
  uint32_t serial = 0;
  int r = sd_bus_message_read(m, "u", &serial);
  if (r < 0) return r;
  std::vector<MutterMonitor> found;
  if ((r = sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    MutterMonitor mon;
    const char *connector, *vendor, *product, *mserial;
    if ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &mserial)) < 0) return r;
    mon.connector = connector;
    mon.name = std::string(vendor) + " " + product;
    bool current = false;
    if ((r = sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
      const char* id;
      int32_t w, h;
      double refresh, preferredScale;
      if ((r = sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &preferredScale)) < 0) return r;
      if ((r = sd_bus_message_skip(m, "ad")) < 0) return r;
      bool isCurrent = false;
      r = readDict(m, [&](std::string_view key, std::string_view type) -> int {
        if (key != "is-current" || type != "b") return 0;
        int b = 0;
        int rr = sd_bus_message_read(m, "b", &b);
        isCurrent = b != 0;
        return rr < 0 ? rr : 1;
      });
      if (r < 0) return r;
      if (isCurrent) {
        mon.w = w;
        mon.h = h;
        current = true;
      }
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    r = readDict(m, [&](std::string_view key, std::string_view type) -> int {
      if (key != "display-name" || type != "s") return 0;
      const char* s = nullptr;
      int rr = sd_bus_message_read(m, "s", &s);
      if (rr >= 0 && s != nullptr && *s != '\0') mon.name = s;
      return rr < 0 ? rr : 1;
    });
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (current) found.push_back(std::move(mon));
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  // Logical monitors: position, scale and primary of the monitors they hold.
  if ((r = sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) > 0) {
    int32_t x, y;
    double scale;
    uint32_t transform;
    int primary;
    if ((r = sd_bus_message_read(m, "iidub", &x, &y, &scale, &transform, &primary)) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "(ssss)")) < 0) return r;
    const char *connector, *vendor, *product, *mserial;
    while ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &mserial)) > 0) {
      for (auto& mon : found) {
        if (mon.connector != connector) continue;
        mon.x = x;
        mon.y = y;
        mon.scale = scale;
        mon.primary = primary != 0;
      }
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  *out = std::move(found);
  return 0;
}

// The connectors and sizes that decide the streams; a change among them
// makes the sessions again.
bool sameLayout(const std::vector<MutterMonitor>& a, const std::vector<MutterMonitor>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].connector != b[i].connector || a[i].w != b[i].w || a[i].h != b[i].h) return false;
  }
  return true;
}

}  // namespace

struct MutterSession::Impl {
  MutterSessionOptions options;
  BusPtr bus;
  std::recursive_mutex busMu;  // every use of bus
  UniqueFd wakeFd;             // eventfd: wakes the bus thread to stop
  std::jthread thread;

  // Under busMu (written by start and the bus thread).
  std::vector<SlotPtr> matches;
  std::string rdPath, scPath;
  bool reopening = false;

  mutable std::mutex stateMu;  // leaf: the fields below
  std::string sessionIdValue;
  std::string rdPathValue;  // rdPath, readable without busMu
  std::vector<MutterMonitor> monitorList;  // published: every stream has its node
  std::vector<MutterStream> streamList;
  // The layout of the sessions being made, published once every stream's
  // node id has arrived.
  std::vector<MutterMonitor> pendingMonitors;
  std::vector<MutterStream> pendingStreams;  // node id 0 until it arrives
  bool pending = false;
  uint64_t gen = 0;
  bool isClosed = false;
  std::string closeReason;
  std::map<std::string, SignalHandler, std::less<>> handlers;
  std::function<void()> onChange;

  void log(std::string_view line) const {
    if (options.onLog) {
      options.onLog(line);
    } else {
      VLOG("{}", line);
    }
  }

  uint64_t timeoutUs() const { return static_cast<uint64_t>(options.timeout.count()) * 1000; }

  Status callLocked(const char* dest, const std::string& path, const char* iface, const char* method,
                    const Appender& args, const ReplyReader& reader) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &raw, dest, path.c_str(), iface, method);
    MessagePtr m(raw);
    if (r >= 0 && args) r = args(m.get());
    if (r < 0) return fail(Error(std::string(method) + ": " + std::strerror(-r), &kMutterCallError, r));
    ErrorHolder err;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus.get(), m.get(), timeoutUs(), &err.e, &reply);
    MessagePtr hold(reply);
    if (r < 0) return fail(callError(method, r, err.e));
    if (reader && (r = reader(reply)) < 0) {
      return fail(Error(std::string(method) + " reply: " + std::strerror(-r), &kMutterCallError, r));
    }
    return {};
  }

  Result<std::string> callForPath(const char* dest, const std::string& path, const char* iface,
                                  const char* method, const Appender& args) {
    std::string out;
    auto ok = callLocked(dest, path, iface, method, args, [&](sd_bus_message* reply) {
      const char* p = nullptr;
      int r = sd_bus_message_read(reply, "o", &p);
      if (r >= 0) out = p;
      return r;
    });
    if (!ok) return fail(ok.error());
    return out;
  }

  Result<std::vector<MutterMonitor>> readMonitors() {
    std::vector<MutterMonitor> mons;
    auto ok = callLocked(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", {},
                         [&](sd_bus_message* reply) { return parseCurrentState(reply, &mons); });
    if (!ok) return fail(ok.error());
    std::sort(mons.begin(), mons.end(), [](const MutterMonitor& a, const MutterMonitor& b) {
      if (a.primary != b.primary) return a.primary;
      return std::tie(a.x, a.y, a.connector) < std::tie(b.x, b.y, b.connector);
    });
    return mons;
  }

  // Makes the remote-desktop session, the linked screen-cast session and a
  // stream per monitor, and starts them. busMu held.
  Status open() {
    auto rd = callForPath(kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName, "CreateSession", {});
    if (!rd) return fail(Error::wrap("CreateSession", rd.error()));
    rdPath = *rd;
    std::string id;
    {
      ErrorHolder err;
      char* value = nullptr;
      int r = sd_bus_get_property_string(bus.get(), kRemoteDesktopName, rdPath.c_str(),
                                         kRemoteDesktopSessionInterface, "SessionId", &err.e, &value);
      if (r < 0) return fail(callError("SessionId", r, err.e));
      id = value;
      std::free(value);
    }
    auto sc = callForPath(kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
                          [&](sd_bus_message* m) {
                            return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s",
                                                         id.c_str());
                          });
    if (!sc) return fail(Error::wrap("ScreenCast CreateSession", sc.error()));
    scPath = *sc;
    auto mons = readMonitors();
    if (!mons) return fail(Error::wrap("GetCurrentState", mons.error()));
    if (mons->empty()) return fail(Error("no monitor is on", &kMutterCallError));
    std::vector<MutterStream> recorded;
    for (const auto& mon : *mons) {
      auto stream = callForPath(kScreenCastName, scPath, kScreenCastSessionInterface, "RecordMonitor",
                                [&](sd_bus_message* m) {
                                  return sd_bus_message_append(m, "sa{sv}", mon.connector.c_str(), 1, "cursor-mode",
                                                               "u", static_cast<uint32_t>(options.cursor));
                                });
      if (!stream) return fail(Error::wrap("RecordMonitor " + mon.connector, stream.error()));
      recorded.push_back({.connector = mon.connector, .path = *stream, .w = mon.w, .h = mon.h});
    }
    {
      std::lock_guard lk(stateMu);
      sessionIdValue = id;
      rdPathValue = rdPath;
      pendingMonitors = *mons;
      pendingStreams = std::move(recorded);
      pending = true;
    }
    auto started = callLocked(kRemoteDesktopName, rdPath, kRemoteDesktopSessionInterface, "Start", {}, {});
    if (!started) return fail(Error::wrap("Start", started.error()));
    return {};
  }

  // Stops the sessions (best effort). busMu held.
  void closeSessions() {
    if (rdPath.empty()) return;
    (void)callLocked(kRemoteDesktopName, rdPath, kRemoteDesktopSessionInterface, "Stop", {}, {});
    rdPath.clear();
    scPath.clear();
  }

  bool allNodes() const {
    std::lock_guard lk(stateMu);
    return !pending;
  }

  // A stream's "Parameters" (position and size), once it runs. busMu held.
  void readParameters(const std::string& path) {
    ErrorHolder err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus.get(), kScreenCastName, path.c_str(), kScreenCastStreamInterface, "Parameters",
                                &err.e, &reply, "a{sv}");
    MessagePtr hold(reply);
    if (r < 0) return;
    int x = 0, y = 0, w = 0, h = 0;
    bool havePos = false, haveSize = false;
    readDict(reply, [&](std::string_view key, std::string_view type) -> int {
      if (type != "(ii)") return 0;
      int32_t a = 0, b = 0;
      int rr = sd_bus_message_read(reply, "(ii)", &a, &b);
      if (key == "position") {
        x = a, y = b, havePos = true;
      } else if (key == "size") {
        w = a, h = b, haveSize = true;
      }
      return rr < 0 ? rr : 1;
    });
    std::lock_guard lk(stateMu);
    for (auto* list : {&streamList, &pendingStreams}) {
      for (auto& s : *list) {
        if (s.path != path) continue;
        if (havePos) s.x = x, s.y = y;
        if (haveSize) s.w = w, s.h = h;
      }
    }
  }

  // Publishes the pending layout once every stream has its node; true then.
  // stateMu not held.
  bool publishIfComplete() {
    std::lock_guard lk(stateMu);
    if (!pending) return false;
    if (!std::all_of(pendingStreams.begin(), pendingStreams.end(), [](const MutterStream& s) { return s.nodeId != 0; })) {
      return false;
    }
    monitorList = std::move(pendingMonitors);
    streamList = std::move(pendingStreams);
    pendingMonitors.clear();
    pendingStreams.clear();
    pending = false;
    ++gen;
    return true;
  }

  void changed() {
    std::function<void()> fn;
    {
      std::lock_guard lk(stateMu);
      fn = onChange;
    }
    if (fn) fn();
  }

  void markClosed(std::string reason) {
    {
      std::lock_guard lk(stateMu);
      if (isClosed) return;
      isClosed = true;
      closeReason = reason;
    }
    log("mutter session closed: " + reason);
    changed();
  }

  // The monitors changed: a new layout makes the sessions again. Bus thread.
  void monitorsChanged() {
    auto mons = readMonitors();
    if (!mons) {
      log("mutter monitors: " + mons.error().message());
      return;
    }
    std::vector<MutterMonitor> old;
    {
      std::lock_guard lk(stateMu);
      old = pending ? pendingMonitors : monitorList;
    }
    if (sameLayout(old, *mons)) {
      {
        std::lock_guard lk(stateMu);
        monitorList = *mons;  // names, places and scales follow without a new session
        for (auto& s : streamList) {
          for (const auto& m : *mons) {
            if (m.connector == s.connector) s.x = m.x, s.y = m.y;
          }
        }
      }
      changed();
    } else {
      reopen("monitors changed");  // reported once the new streams have their nodes
    }
  }

  void reopen(const std::string& why) {
    log("mutter session: making it again (" + why + ")");
    reopening = true;
    closeSessions();
    auto ok = open();
    reopening = false;
    if (!ok) markClosed("could not be made again: " + ok.error().message());
  }

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<Impl*>(userdata)->dispatch(m);
    return 0;
  }

  // One signal that matched. busMu held (bus thread or start).
  void dispatch(sd_bus_message* m) {
    const std::string_view iface = sd_bus_message_get_interface(m) != nullptr ? sd_bus_message_get_interface(m) : "";
    const std::string_view member = sd_bus_message_get_member(m) != nullptr ? sd_bus_message_get_member(m) : "";
    const std::string_view path = sd_bus_message_get_path(m) != nullptr ? sd_bus_message_get_path(m) : "";
    if (iface == "org.freedesktop.DBus" && member == "NameOwnerChanged") {
      const char *name = nullptr, *from = nullptr, *to = nullptr;
      if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0 || to == nullptr || *to != '\0') return;
      rdPath.clear();
      scPath.clear();
      markClosed("the compositor left the session bus");
      return;
    }
    if (iface == kScreenCastStreamInterface && member == "PipeWireStreamAdded") {
      uint32_t node = 0;
      if (sd_bus_message_read(m, "u", &node) < 0) return;
      bool ours = false;
      {
        std::lock_guard lk(stateMu);
        for (auto& s : pendingStreams) {
          if (s.path == path) s.nodeId = node, ours = true;
        }
      }
      if (!ours) return;
      readParameters(std::string(path));
      log(fmt::format("mutter stream {} is PipeWire node {}", path, node));
      // The new layout is reported once all its streams can be consumed.
      if (publishIfComplete() && thread.joinable()) changed();
      return;
    }
    if (iface == "org.gnome.Mutter.DisplayConfig" && member == "MonitorsChanged") {
      if (thread.joinable() && !reopening) monitorsChanged();
      return;
    }
    if (member == "Closed" && (path == rdPath || path == scPath) && !rdPath.empty()) {
      if (reopening) return;
      rdPath.clear();
      scPath.clear();
      // Mutter ends a session whose monitor went away; a new one follows the
      // new layout while Mutter is still there.
      if (nameHasOwner(bus.get(), kRemoteDesktopName)) {
        reopen("closed by the compositor");
      } else {
        markClosed("closed by the compositor");
      }
      return;
    }
    if (iface == kRemoteDesktopSessionInterface && path == rdPath) {
      SignalHandler h;
      {
        std::lock_guard lk(stateMu);
        auto it = handlers.find(member);
        if (it != handlers.end()) h = it->second;
      }
      if (h) h(m);
    }
  }

  Status addMatches() {
    struct Want {
      const char* path;
      const char* iface;
      const char* member;
    };
    const Want wants[] = {
        {nullptr, kScreenCastStreamInterface, "PipeWireStreamAdded"},
        {kDisplayConfigPath, "org.gnome.Mutter.DisplayConfig", "MonitorsChanged"},
        {nullptr, kRemoteDesktopSessionInterface, nullptr},
        {nullptr, kScreenCastSessionInterface, "Closed"},
    };
    {
      sd_bus_slot* slot = nullptr;
      int r = sd_bus_add_match(bus.get(), &slot,
                               "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.gnome.Mutter.RemoteDesktop'",
                               &Impl::onSignal, this);
      if (r < 0) return fail(Error(std::string("match NameOwnerChanged: ") + std::strerror(-r), &kMutterCallError, r));
      matches.emplace_back(slot);
    }
    for (const auto& w : wants) {
      sd_bus_slot* slot = nullptr;
      int r = sd_bus_match_signal(bus.get(), &slot, nullptr, w.path, w.iface, w.member, &Impl::onSignal, this);
      if (r < 0) return fail(Error(std::string("match ") + w.iface + ": " + std::strerror(-r), &kMutterCallError, r));
      matches.emplace_back(slot);
    }
    return {};
  }

  // Dispatches until pred() holds or the deadline passes. busMu held (start only).
  bool processUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& pred) {
    while (!pred()) {
      int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return pred();
      r = sd_bus_wait(bus.get(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
      if (r < 0) return false;
    }
    return true;
  }

  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{.fd = -1, .events = 0, .revents = 0}, {.fd = wakeFd.get(), .events = POLLIN, .revents = 0}};
      uint64_t timeoutUsec = UINT64_MAX;
      {
        std::lock_guard lk(busMu);
        int r;
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (r < 0) {
          markClosed("session bus connection lost");
          return;
        }
        fds[0].fd = sd_bus_get_fd(bus.get());
        fds[0].events = static_cast<short>(sd_bus_get_events(bus.get()));
        sd_bus_get_timeout(bus.get(), &timeoutUsec);
      }
      int ms = -1;
      if (timeoutUsec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        ms = timeoutUsec <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((timeoutUsec - nowUs) / 1000 + 1, 1000));
      }
      ::poll(fds, 2, ms);
    }
  }
};

Result<std::unique_ptr<MutterSession>> MutterSession::start(MutterSessionOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto bus = openBus(impl->options.busAddress);
  if (!bus) return fail(bus.error());
  impl->bus = std::move(*bus);
  for (const char* name : {kRemoteDesktopName, kScreenCastName, kDisplayConfigName}) {
    if (!nameHasOwner(impl->bus.get(), name)) {
      return fail(Error(std::string(name) + " is not on the session bus (not a GNOME session?)",
                        &kMutterUnavailableError));
    }
  }
  impl->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wakeFd) return fail(posixError("eventfd", errno));
  {
    std::lock_guard lk(impl->busMu);
    if (auto ok = impl->addMatches(); !ok) return fail(ok.error());
    if (auto ok = impl->open(); !ok) {
      impl->closeSessions();
      return fail(ok.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + impl->options.timeout;
    if (!impl->processUntil(deadline, [&] { return impl->allNodes(); })) {
      impl->closeSessions();
      return fail(Error("no PipeWire stream arrived from mutter", &kMutterCallError));
    }
  }
  Impl* raw = impl.get();
  impl->thread = std::jthread(guarded("mutter bus", [raw](std::stop_token st) { raw->loop(st); }));
  return std::unique_ptr<MutterSession>(new MutterSession(std::move(impl)));
}

MutterSession::MutterSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MutterSession::~MutterSession() {
  impl_->thread.request_stop();
  uint64_t one = 1;
  (void)::write(impl_->wakeFd.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lk(impl_->busMu);
  impl_->closeSessions();
  impl_->matches.clear();
}

std::string MutterSession::remoteDesktopPath() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->rdPathValue;
}

std::string MutterSession::sessionId() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->sessionIdValue;
}

std::vector<MutterMonitor> MutterSession::monitors() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->monitorList;
}

std::vector<MutterStream> MutterSession::streams() const {
  std::lock_guard lk(impl_->stateMu);
  std::vector<MutterStream> out;
  for (const auto& s : impl_->streamList) {
    if (s.nodeId != 0) out.push_back(s);
  }
  return out;
}

std::optional<MutterStream> MutterSession::stream(std::string_view connector) const {
  std::lock_guard lk(impl_->stateMu);
  for (const auto& s : impl_->streamList) {
    if (s.connector == connector && s.nodeId != 0) return s;
  }
  return std::nullopt;
}

Status MutterSession::call(std::string_view method, const Appender& args, const ReplyReader& reply) {
  std::lock_guard lk(impl_->busMu);
  if (impl_->rdPath.empty()) return fail(Error("the remote-desktop session is closed", &kMutterClosedError));
  const std::string m(method);
  return impl_->callLocked(kRemoteDesktopName, impl_->rdPath, kRemoteDesktopSessionInterface, m.c_str(), args,
                           reply);
}

namespace {
int onPostReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* impl = static_cast<MutterSession::Impl*>(userdata);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    impl->log(std::string("mutter call failed: ") + (e != nullptr && e->message != nullptr ? e->message : "?"));
  }
  return 0;
}
}  // namespace

Status MutterSession::post(std::string_view method, const Appender& args) {
  std::lock_guard lk(impl_->busMu);
  if (impl_->rdPath.empty()) return fail(Error("the remote-desktop session is closed", &kMutterClosedError));
  const std::string name(method);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(impl_->bus.get(), &raw, kRemoteDesktopName, impl_->rdPath.c_str(),
                                         kRemoteDesktopSessionInterface, name.c_str());
  MessagePtr m(raw);
  if (r >= 0 && args) r = args(m.get());
  if (r >= 0) r = sd_bus_call_async(impl_->bus.get(), nullptr, m.get(), onPostReply, impl_.get(), impl_->timeoutUs());
  if (r < 0) return fail(Error(name + ": " + std::strerror(-r), &kMutterCallError, r));
  // The bus thread flushes and reads the reply; wake it so the call goes out now.
  sd_bus_flush(impl_->bus.get());
  return {};
}

Status MutterSession::callOn(std::string_view destination, std::string_view path, std::string_view interface,
                             std::string_view method, const Appender& args, const ReplyReader& reply) {
  std::lock_guard lk(impl_->busMu);
  const std::string d(destination), p(path), i(interface), m(method);
  return impl_->callLocked(d.c_str(), p, i.c_str(), m.c_str(), args, reply);
}

void MutterSession::setSignalHandler(std::string_view member, SignalHandler handler) {
  std::lock_guard bus(impl_->busMu);  // no handler is running while it changes
  std::lock_guard lk(impl_->stateMu);
  if (handler) {
    impl_->handlers.insert_or_assign(std::string(member), std::move(handler));
  } else if (auto it = impl_->handlers.find(member); it != impl_->handlers.end()) {
    impl_->handlers.erase(it);
  }
}

void MutterSession::setChangeHandler(std::function<void()> handler) {
  std::lock_guard bus(impl_->busMu);  // no handler is running while it changes
  std::lock_guard lk(impl_->stateMu);
  impl_->onChange = std::move(handler);
}

uint64_t MutterSession::generation() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->gen;
}

bool MutterSession::closed() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->isClosed;
}

std::string MutterSession::closedReason() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->closeReason;
}

bool mutterRemoteDesktopPresent(const std::string& busAddress) {
  auto bus = openBus(busAddress);
  return bus && nameHasOwner(bus->get(), kRemoteDesktopName);
}

}  // namespace vormel::platform::wayland
