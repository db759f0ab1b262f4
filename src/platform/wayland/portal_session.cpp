// The portal session over sd-bus (libsystemd, as the tray uses): the calls
// are few and synchronous, and sd-bus needs no main loop of its own.
#include "platform/wayland/portal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

#include "base/io.h"
#include "base/log.h"
#include "base/paths.h"

namespace vormel::platform::wayland {

namespace {

constexpr const char* kDest = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kStoreDest = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";

// Portal constants (source types, cursor modes, device types, persist modes).
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kCursorMetadata = 4;
constexpr uint32_t kDeviceKeyboard = 1;
constexpr uint32_t kDevicePointer = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
// A token is a short identifier; anything longer in the file is not ours.
constexpr size_t kMaxToken = 512;

std::string busErrorText(const sd_bus_error& e, int r) {
  if (e.message != nullptr) return fmt::format("{} ({})", e.message, e.name != nullptr ? e.name : "");
  return std::strerror(r < 0 ? -r : r);
}

// What a Response carries, of what the host reads.
struct Results {
  std::string sessionHandle;
  std::string restoreToken;
  std::optional<uint32_t> devices;
  std::vector<PortalStream> streams;
};

int readString(sd_bus_message* m, std::string& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if (contents == nullptr || (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0)) {
    return sd_bus_message_skip(m, "v");
  }
  const char* s = nullptr;
  if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
  if ((r = sd_bus_message_read_basic(m, contents[0], &s)) < 0) return r;
  out = s != nullptr ? s : "";
  return sd_bus_message_exit_container(m);
}

int readPair(sd_bus_message* m, int& a, int& b) {
  int r = sd_bus_message_enter_container(m, 'v', "(ii)");
  if (r <= 0) return r < 0 ? r : sd_bus_message_skip(m, "v");
  int32_t x = 0, y = 0;
  if ((r = sd_bus_message_read(m, "(ii)", &x, &y)) < 0) return r;
  a = x;
  b = y;
  return sd_bus_message_exit_container(m);
}

int readStreamProps(sd_bus_message* m, PortalStream& s) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const std::string_view k = key;
    if (k == "id") {
      r = readString(m, s.id);
    } else if (k == "position") {
      r = readPair(m, s.x, s.y);
    } else if (k == "size") {
      r = readPair(m, s.width, s.height);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readStreams(sd_bus_message* m, std::vector<PortalStream>& out) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r <= 0) return r < 0 ? r : sd_bus_message_skip(m, "v");
  if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    PortalStream s;
    if ((r = sd_bus_message_read(m, "u", &s.nodeId)) < 0) return r;
    if ((r = readStreamProps(m, s)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    out.push_back(std::move(s));
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readResults(sd_bus_message* m, Results& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const std::string_view k = key;
    if (k == "session_handle") {
      r = readString(m, out.sessionHandle);
    } else if (k == "restore_token") {
      r = readString(m, out.restoreToken);
    } else if (k == "streams") {
      r = readStreams(m, out.streams);
    } else if (k == "devices") {
      uint32_t d = 0;
      r = sd_bus_message_read(m, "v", "u", &d);
      if (r >= 0) out.devices = d;
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// One request's answer, filled by the Response signal.
struct Pending {
  bool done = false;
  uint32_t code = 2;
  int parseError = 0;
  Results results;
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  int r = sd_bus_message_read(m, "u", &p->code);
  if (r >= 0) r = readResults(m, p->results);
  if (r < 0) p->parseError = r;
  p->done = true;
  return 0;
}

std::string randomToken() {
  std::random_device rd;
  return fmt::format("vormel{:08x}{:08x}", rd(), rd());
}

// Appends "{sv}" entries to an open a{sv}.
int appendEntry(sd_bus_message* m, const char* key, const char* type, ...) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(m, "s", key)) < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'v', type)) < 0) return r;
  va_list ap;
  va_start(ap, type);
  r = sd_bus_message_appendv(m, type, ap);
  va_end(ap);
  if (r < 0) return r;
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_close_container(m);
}

}  // namespace

struct PortalSession::Bus {
  std::mutex mu;  // guards everything below after start (input calls)
  sd_bus* bus = nullptr;
  sd_bus_slot* closedSlot = nullptr;
  bool closed = false;
  UniqueFd wake;  // eventfd: a stop request ends a wait

  ~Bus() {
    sd_bus_slot_unref(closedSlot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }

  Status connect(const std::string& address) {
    int r = 0;
    if (address.empty()) {
      r = sd_bus_open_user(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0) {
      if ((r = sd_bus_set_address(bus, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
        r = sd_bus_start(bus);
      }
    }
    if (r < 0) return fail(Error(fmt::format("connect to the session bus: {}", std::strerror(-r)), &kPortalMissing));
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return {};
  }

  // The request object a call with handle token `token` answers on.
  std::string requestPath(const std::string& token) const {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    std::string sender = unique != nullptr ? unique : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    return fmt::format("{}/request/{}/{}", kPath, sender, token);
  }

  Result<uint32_t> property(const char* iface, const char* name) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    uint32_t v = 0;
    int r = sd_bus_get_property_trivial(bus, kDest, kPath, iface, name, &e, 'u', &v);
    if (r < 0) {
      Error err(fmt::format("{}.{}: {}", iface, name, busErrorText(e, r)));
      sd_bus_error_free(&e);
      return fail(std::move(err));
    }
    return v;
  }

  // Whether the permission store still holds a restore token: true, false,
  // or nothing when the store cannot say (then the token is simply sent).
  std::optional<bool> storeHolds(const char* table, const std::string& token) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kStoreDest, kStorePath, "org.freedesktop.impl.portal.PermissionStore",
                               "Lookup", &e, &reply, "ss", table, token.c_str());
    std::optional<bool> held;
    if (r >= 0) {
      held = true;
    } else if (sd_bus_error_has_name(&e, "org.freedesktop.portal.Error.NotFound")) {
      held = false;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return held;
  }

  // Waits for p to be answered, reading the bus; bounded by timeout and stop.
  Status wait(Pending& p, std::chrono::milliseconds timeout, std::stop_token stop, std::string_view what) {
    const int wakeFd = wake.get();
    std::stop_callback onStop(stop, [wakeFd] {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!p.done) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return fail(fmt::format("{}: the session bus: {}", what, std::strerror(-r)));
      if (r > 0) continue;
      if (stop.stop_requested()) {
        return fail(Error(fmt::format("{}: stopped while waiting for the portal", what), &kPortalNoAnswer));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return fail(Error(fmt::format("{}: the portal gave no answer within {} s (is a dialog waiting on the desktop?)",
                                      what, timeout.count() / 1000),
                          &kPortalNoAnswer));
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    }
    return {};
  }

  // Calls iface.method(args..., options) where `fill` appends the arguments
  // before the options and `options` the entries besides handle_token, then
  // waits for the Response.
  Result<Results> request(const char* iface, const char* method, const std::function<int(sd_bus_message*)>& fill,
                          const std::function<int(sd_bus_message*)>& options, std::chrono::milliseconds timeout,
                          std::stop_token stop) {
    const std::string_view ifaceName = iface;
    const std::string what = fmt::format("{}.{}", ifaceName.substr(ifaceName.rfind('.') + 1), method);
    const std::string token = randomToken();
    Pending p;
    sd_bus_slot* slot = nullptr;
    std::string path = requestPath(token);
    int r = sd_bus_match_signal(bus, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                onResponse, &p);
    if (r < 0) return fail(fmt::format("{}: watch the response: {}", what, std::strerror(-r)));
    struct SlotGuard {
      sd_bus_slot*& s;
      ~SlotGuard() { sd_bus_slot_unref(s); }
    } guard{slot};

    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(bus, &m, kDest, kPath, iface, method);
    struct MsgGuard {
      sd_bus_message*& m;
      ~MsgGuard() { sd_bus_message_unref(m); }
    } mguard{m};
    if (r >= 0 && fill) r = fill(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = appendEntry(m, "handle_token", "s", token.c_str());
    if (r >= 0 && options) r = options(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r < 0) return fail(fmt::format("{}: build the call: {}", what, std::strerror(-r)));

    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, m, 0, &e, &reply);
    if (r < 0) {
      Error err(fmt::format("{}: {}", what, busErrorText(e, r)));
      sd_bus_error_free(&e);
      return fail(std::move(err));
    }
    const char* handle = nullptr;
    r = sd_bus_message_read(reply, "o", &handle);
    std::string answered = handle != nullptr ? handle : "";
    sd_bus_message_unref(reply);
    if (r < 0) return fail(fmt::format("{}: read the request handle: {}", what, std::strerror(-r)));
    if (answered != path && !p.done) {
      // A portal older than handle tokens answers on a path of its own.
      sd_bus_slot_unref(std::exchange(slot, nullptr));
      r = sd_bus_match_signal(bus, &slot, nullptr, answered.c_str(), "org.freedesktop.portal.Request", "Response",
                              onResponse, &p);
      if (r < 0) return fail(fmt::format("{}: watch the response: {}", what, std::strerror(-r)));
    }
    if (auto w = wait(p, timeout, stop, what); !w) return fail(w.error());
    if (p.parseError < 0) return fail(fmt::format("{}: read the response: {}", what, std::strerror(-p.parseError)));
    if (p.code == 1) {
      return fail(Error(fmt::format("{}: the desktop's user declined to share the screen", what), &kPortalRefused));
    }
    if (p.code != 0) {
      return fail(Error(fmt::format("{}: the portal refused the request (response {})", what, p.code),
                        &kPortalRefused));
    }
    return std::move(p.results);
  }
};

bool screenCastPortalPresent(const std::string& busAddress) {
  PortalSession::Bus b;
  if (!b.connect(busAddress)) return false;
  sd_bus_set_method_call_timeout(b.bus, 10'000'000);  // an activated portal may take a while to start
  return b.property(kScreenCast, "version").has_value();
}

// --- the token file ---------------------------------------------------------

std::string RestoreTokenStore::defaultPath() { return appSupportDir() + "/portal-restore-token"; }

std::string RestoreTokenStore::load() const {
  std::ifstream in(path_);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.size() > kMaxToken) return "";
  return line;
}

Status RestoreTokenStore::save(std::string_view token) const {
  makeDirs(dirName(path_), 0755);
  if (auto r = atomicReplace(path_, std::string(token) + "\n", 0600); !r) {
    return fail(Error::wrap("keep the portal's restore token", r.error()));
  }
  return {};
}

void RestoreTokenStore::clear() const { ::unlink(path_.c_str()); }

// --- the session ------------------------------------------------------------

PortalSession::PortalSession() : bus_(std::make_unique<Bus>()) {}

PortalSession::~PortalSession() {
  std::lock_guard lock(bus_->mu);
  if (bus_->bus == nullptr || sessionPath_.empty() || bus_->closed) return;
  sd_bus_call_method(bus_->bus, kDest, sessionPath_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                     nullptr, "");
}

Result<std::unique_ptr<PortalSession>> PortalSession::start(const PortalOptions& options, std::stop_token stop) {
  std::unique_ptr<PortalSession> s(new PortalSession());
  if (auto r = s->run(options, stop); !r) return fail(Error::wrap("portal", r.error()));
  return s;
}

namespace {

int onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  VLOG("portal: the desktop closed the screen-sharing session");
  return 0;
}

}  // namespace

Status PortalSession::run(const PortalOptions& o, std::stop_token stop) {
  std::lock_guard lock(bus_->mu);
  Bus& b = *bus_;
  if (auto r = b.connect(o.busAddress); !r) return r;

  auto scVersion = b.property(kScreenCast, "version");
  if (!scVersion) {
    return fail(Error::withCause(
        "no screen-cast portal on the session bus (org.freedesktop.portal.ScreenCast): install xdg-desktop-portal "
        "and this desktop's portal back end (xdg-desktop-portal-kde, xdg-desktop-portal-wlr)",
        Error(scVersion.error().message(), &kPortalMissing)));
  }
  const uint32_t cursorModes = b.property(kScreenCast, "AvailableCursorModes").value_or(0);
  const uint32_t cursorMode = (cursorModes & kCursorMetadata) != 0   ? kCursorMetadata
                              : (cursorModes & kCursorEmbedded) != 0 ? kCursorEmbedded
                                                                     : 0;

  // RemoteDesktop, when offered with pointer and keyboard, carries the
  // screen cast too (one permission for both).
  uint32_t rdVersion = 0;
  if (o.wantInput) {
    auto v = b.property(kRemoteDesktop, "version");
    const uint32_t types = v ? b.property(kRemoteDesktop, "AvailableDeviceTypes").value_or(0) : 0;
    if (!v) {
      inputWhy_ =
          "input is unavailable on this desktop: its portal offers screen sharing but no remote desktop "
          "(org.freedesktop.portal.RemoteDesktop; wlroots compositors such as sway have none), so pointer and "
          "keyboard cannot reach it; the picture still streams";
    } else if ((types & (kDeviceKeyboard | kDevicePointer)) != (kDeviceKeyboard | kDevicePointer)) {
      inputWhy_ = fmt::format(
          "input is unavailable on this desktop: its remote-desktop portal offers no pointer and keyboard "
          "(device types {}); the picture still streams",
          types);
    } else {
      rdVersion = *v;
    }
  } else {
    inputWhy_ = "input is unavailable: this session asked the portal for the picture only";
  }
  const bool rd = rdVersion != 0;
  // Persisting needs ScreenCast version 4, or RemoteDesktop version 2.
  const bool canPersist = rd ? rdVersion >= 2 : *scVersion >= 4;
  const char* table = rd ? "remote-desktop" : "screencast";

  const RestoreTokenStore store(o.tokenPath);
  std::string token = o.tokenPath.empty() || !canPersist ? "" : store.load();
  if (!token.empty()) {
    if (auto held = b.storeHolds(table, token); held && !*held) {
      tokenNote_ =
          "the saved permission to share this desktop is no longer valid (revoked on the desktop, or expired): "
          "asking on the desktop again";
      VLOG("portal: {}", tokenNote_);
      store.clear();
      token.clear();
    } else {
      restored_ = held.has_value();
    }
  }
  const char* api = rd ? kRemoteDesktop : kScreenCast;

  auto created = b.request(
      api, "CreateSession", nullptr,
      [&](sd_bus_message* m) { return appendEntry(m, "session_handle_token", "s", randomToken().c_str()); },
      o.responseTimeout, stop);
  if (!created) return fail(created.error());
  sessionPath_ = created->sessionHandle;
  if (sessionPath_.empty()) return fail("CreateSession: the portal named no session");
  sd_bus_match_signal(b.bus, &b.closedSlot, nullptr, sessionPath_.c_str(), "org.freedesktop.portal.Session", "Closed",
                      onClosed, &b.closed);

  auto session = [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", sessionPath_.c_str()); };
  auto persist = [&](sd_bus_message* m) {
    int r = appendEntry(m, "persist_mode", "u", kPersistUntilRevoked);
    if (r >= 0 && !token.empty()) r = appendEntry(m, "restore_token", "s", token.c_str());
    return r;
  };
  auto selected = b.request(
      kScreenCast, "SelectSources", session,
      [&](sd_bus_message* m) {
        int r = appendEntry(m, "types", "u", kSourceMonitor);
        if (r >= 0) r = appendEntry(m, "multiple", "b", 1);
        if (r >= 0 && cursorMode != 0) r = appendEntry(m, "cursor_mode", "u", cursorMode);
        if (r >= 0 && !rd && canPersist) r = persist(m);
        return r;
      },
      o.responseTimeout, stop);
  if (!selected) return fail(selected.error());
  if (rd) {
    auto devices = b.request(
        kRemoteDesktop, "SelectDevices", session,
        [&](sd_bus_message* m) {
          int r = appendEntry(m, "types", "u", kDeviceKeyboard | kDevicePointer);
          if (r >= 0 && canPersist) r = persist(m);
          return r;
        },
        o.responseTimeout, stop);
    if (!devices) return fail(devices.error());
  }
  auto started = b.request(
      api, "Start", [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", sessionPath_.c_str(), ""); },
      nullptr, o.responseTimeout, stop);
  if (!started) return fail(started.error());
  streams_ = std::move(started->streams);
  if (streams_.empty()) return fail(Error("Start: the portal granted no stream", &kPortalRefused));
  if (rd) {
    const uint32_t granted = started->devices.value_or(0);
    input_ = (granted & (kDeviceKeyboard | kDevicePointer)) != 0;
    if (!input_) inputWhy_ = "input is unavailable on this desktop: its user shared the screen but not pointer and keyboard";
  }

  if (!o.tokenPath.empty() && canPersist) {
    if (!started->restoreToken.empty()) {
      if (auto r = store.save(started->restoreToken); !r) VLOG("portal: {}", r.error().message());
    } else {
      VLOG("portal: the portal keeps no permission for this host (no restore token): its user is asked at every start");
    }
  }
  VLOG("portal: sharing {} stream(s) ({}){}", streams_.size(),
       restored_ ? "with the saved permission" : "as the desktop's user allowed",
       input_ ? ", with pointer and keyboard" : "");
  for (const auto& s : streams_) {
    VLOG("portal: stream node {} at {},{} size {}x{}", s.nodeId, s.x, s.y, s.width, s.height);
  }
  if (!input_) VLOG("portal: {}", inputWhy_);
  return {};
}

Result<UniqueFd> PortalSession::openPipeWireRemote() {
  std::lock_guard lock(bus_->mu);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_->bus, kDest, kPath, kScreenCast, "OpenPipeWireRemote", &e, &reply, "oa{sv}",
                             sessionPath_.c_str(), 0);
  if (r < 0) {
    Error err(fmt::format("portal: OpenPipeWireRemote: {}", busErrorText(e, r)));
    sd_bus_error_free(&e);
    return fail(std::move(err));
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the reply; the consumer gets its own copy.
  UniqueFd owned(r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1);
  sd_bus_message_unref(reply);
  if (!owned) return fail("portal: OpenPipeWireRemote: no descriptor in the reply");
  return owned;
}

bool PortalSession::open() {
  std::lock_guard lock(bus_->mu);
  int r = 0;
  while ((r = sd_bus_process(bus_->bus, nullptr)) > 0) {
  }
  if (r < 0 && !bus_->closed) {
    // The bus went away with the desktop's session: so did the portal's.
    bus_->closed = true;
    VLOG("portal: the session bus connection was lost: {}", std::strerror(-r));
  }
  return !bus_->closed;
}

Status PortalSession::notify(const char* method, bool finish, const char* types, ...) {
  if (!input_) return fail(Error(inputWhy_, &kPortalNoInput));
  std::lock_guard lock(bus_->mu);
  if (bus_->closed) return fail(Error("input: the desktop closed the remote-desktop session", &kPortalNoInput));
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_->bus, &m, kDest, kPath, kRemoteDesktop, method);
  if (r >= 0) r = sd_bus_message_append(m, "o", sessionPath_.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && finish) r = appendEntry(m, "finish", "b", 1);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) {
    va_list ap;
    va_start(ap, types);
    r = sd_bus_message_appendv(m, types, ap);
    va_end(ap);
  }
  // Input events need no answer: sent without waiting, in order.
  if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0) r = sd_bus_send(bus_->bus, m, nullptr);
  sd_bus_message_unref(m);
  if (r < 0) return fail(fmt::format("input: {}: {}", method, std::strerror(-r)));
  return {};
}

Status PortalSession::pointerMotionAbsolute(uint32_t nodeId, double x, double y) {
  return notify("NotifyPointerMotionAbsolute", false, "udd", nodeId, x, y);
}
Status PortalSession::pointerMotion(double dx, double dy) {
  return notify("NotifyPointerMotion", false, "dd", dx, dy);
}
Status PortalSession::pointerButton(int evdevButton, bool pressed) {
  return notify("NotifyPointerButton", false, "iu", evdevButton, pressed ? 1u : 0u);
}
Status PortalSession::pointerAxis(double dx, double dy) { return notify("NotifyPointerAxis", true, "dd", dx, dy); }
Status PortalSession::pointerAxisDiscrete(int axis, int steps) {
  return notify("NotifyPointerAxisDiscrete", false, "ui", static_cast<uint32_t>(axis), steps);
}
Status PortalSession::keyboardKeycode(int evdevKey, bool pressed) {
  return notify("NotifyKeyboardKeycode", false, "iu", evdevKey, pressed ? 1u : 0u);
}
Status PortalSession::keyboardKeysym(int keysym, bool pressed) {
  return notify("NotifyKeyboardKeysym", false, "iu", keysym, pressed ? 1u : 0u);
}

}  // namespace vormel::platform::wayland
