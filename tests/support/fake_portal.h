// A desktop portal of the tests' own on a private session bus (a real
// dbus-daemon): org.freedesktop.portal.ScreenCast (version 4), optionally
// org.freedesktop.portal.RemoteDesktop (version 2), their sessions, and the
// permission store that keeps granted restore tokens, behaving as
// xdg-desktop-portal does: every call answers with a request object and then
// a Response signal on it; a Start whose restore token the store holds
// grants without asking (and spends the token), any other Start "asks the
// user" (counted) and grants, unless told to refuse; a persisted grant
// returns a fresh token.
//
// It stands in for xdg-desktop-portal-wlr: on a headless sway without a DRM
// render node that portal ends every Start with response 2 (it insists on a
// DMA-BUF format from wlr-screencopy, which wlroots offers only with a GBM
// allocator), so no screen cast can start on such a machine.
//
// Threads: the service runs on a thread of its own, joined on destruction;
// the accessors lock.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vormel::testing {

struct FakePortalStream {
  uint32_t node;
  int x, y, width, height;
};
struct FakePortalOptions {
  // false: the bus runs, but nothing answers for the portal.
  bool serve = true;
  bool remoteDesktop = false;
  // The answer to every Start that asks the user: 0 grants, 1 the user
  // declines, 2 the portal ends it.
  uint32_t userAnswer = 0;
  std::vector<FakePortalStream> streams = {{42, 0, 0, 1280, 720}};
  // OpenPipeWireRemote's descriptor: a connection to this PipeWire socket
  // ("$XDG_RUNTIME_DIR/pipewire-0" of a real daemon), as the portal hands out
  // one; empty hands out one end of a socket pair.
  std::string pipewireSocket;
};

class FakePortal {
 public:
  using Stream = FakePortalStream;
  using Options = FakePortalOptions;

  explicit FakePortal(Options o = Options()) : o_(std::move(o)) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::dup2(ready[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3",
               ("--address=unix:dir=" + tmp_.path()).c_str(), nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    char buf[512];
    const ssize_t n = ::read(ready[0], buf, sizeof buf - 1);  // printed once it listens
    ::close(ready[0]);
    if (n <= 0) return;
    address_.assign(buf, static_cast<size_t>(n));
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address_.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    if (o_.serve) addObjects();
    if (o_.serve && (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.impl.portal.PermissionStore", 0) < 0)) {
      return;
    }
    ok_ = true;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::vector<std::function<void()>> jobs;
        {
          std::lock_guard lock(mu_);
          jobs.swap(jobs_);
        }
        for (auto& j : jobs) j();
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakePortal() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    for (auto* s : slots_) sd_bus_slot_unref(s);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  bool ok() const { return ok_; }
  const std::string& bus() const { return address_; }

  // How many Starts asked the user (no held token).
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // The restore tokens the client sent, in order ("" for none).
  std::vector<std::string> tokensSent() {
    std::lock_guard lock(mu_);
    return tokensSent_;
  }
  // The methods called, in order, with their main arguments
  // ("NotifyPointerButton 272 1").
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The tokens the permission store holds now.
  std::set<std::string> held() {
    std::lock_guard lock(mu_);
    return store_;
  }
  // The user revokes every permission from the desktop's settings.
  void revokeAll() {
    std::lock_guard lock(mu_);
    store_.clear();
  }
  void setUserAnswer(uint32_t code) {
    std::lock_guard lock(mu_);
    o_.userAnswer = code;
  }
  // The desktop ends the running sessions (Session.Closed).
  void closeSessions() {
    std::lock_guard lock(mu_);
    jobs_.push_back([this] {
      for (const auto& path : sessions_) {
        sd_bus_emit_signal(bus_, path.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
      }
    });
  }

 private:
  struct Session {
    std::string token;  // the restore token it was given
    bool persist = false;
    uint32_t devices = 0;
  };

  static std::string senderPart(sd_bus_message* m) {
    std::string s = sd_bus_message_get_sender(m);
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s) {
      if (c == '.') c = '_';
    }
    return s;
  }

  // The a{sv} options: strings and numbers as text.
  static std::map<std::string, std::string> readOptions(sd_bus_message* m) {
    std::map<std::string, std::string> out;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return out;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      char type = 0;
      const char* contents = nullptr;
      sd_bus_message_peek_type(m, &type, &contents);
      if (contents != nullptr && std::strcmp(contents, "s") == 0) {
        const char* v = nullptr;
        sd_bus_message_read(m, "v", "s", &v);
        out[key] = v;
      } else if (contents != nullptr && std::strcmp(contents, "u") == 0) {
        uint32_t v = 0;
        sd_bus_message_read(m, "v", "u", &v);
        out[key] = std::to_string(v);
      } else if (contents != nullptr && std::strcmp(contents, "b") == 0) {
        int v = 0;
        sd_bus_message_read(m, "v", "b", &v);
        out[key] = v ? "true" : "false";
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return out;
  }

  // Replies with the request object, then sends its Response.
  int respond(sd_bus_message* call, const std::string& handleToken, uint32_t code,
              const std::function<int(sd_bus_message*)>& results) {
    const std::string path = "/org/freedesktop/portal/desktop/request/" + senderPart(call) + "/" + handleToken;
    int r = sd_bus_reply_method_return(call, "o", path.c_str());
    if (r < 0) return r;
    sd_bus_message* sig = nullptr;
    r = sd_bus_message_new_signal(bus_, &sig, path.c_str(), "org.freedesktop.portal.Request", "Response");
    if (r >= 0) r = sd_bus_message_set_destination(sig, sd_bus_message_get_sender(call));
    if (r >= 0) r = sd_bus_message_append(sig, "u", code);
    if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "{sv}");
    if (r >= 0 && code == 0 && results) r = results(sig);
    if (r >= 0) r = sd_bus_message_close_container(sig);
    if (r >= 0) r = sd_bus_send(bus_, sig, nullptr);
    sd_bus_message_unref(sig);
    return r < 0 ? r : 1;
  }

  static std::string newToken() {
    std::random_device rd;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%08x%04x", rd(), rd() & 0xffff, rd() & 0xfff,
                  rd() & 0xfff, rd(), rd() & 0xffff);
    return buf;
  }

  static int createSession(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<FakePortal*>(self);
    auto opts = readOptions(m);
    const std::string session =
        "/org/freedesktop/portal/desktop/session/" + senderPart(m) + "/" + opts["session_handle_token"];
    {
      std::lock_guard lock(p->mu_);
      p->calls_.push_back(std::string("CreateSession ") + sd_bus_message_get_interface(m));
      p->sessions_.insert(session);
      p->state_[session] = {};
    }
    return p->respond(m, opts["handle_token"], 0, [&](sd_bus_message* s) {
      return sd_bus_message_append(s, "{sv}", "session_handle", "s", session.c_str());
    });
  }

  static int selectSources(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<FakePortal*>(self);
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    auto opts = readOptions(m);
    {
      std::lock_guard lock(p->mu_);
      const std::string member = sd_bus_message_get_member(m);
      p->calls_.push_back(member + " types=" + opts["types"] + " persist=" + opts["persist_mode"]);
      auto& st = p->state_[session];
      if (opts.count("persist_mode") != 0) {
        st.persist = true;
        st.token = opts["restore_token"];
        p->tokensSent_.push_back(st.token);
      }
      if (member == "SelectDevices") st.devices = static_cast<uint32_t>(std::stoul(opts["types"]));
    }
    return p->respond(m, opts["handle_token"], 0, nullptr);
  }

  static int start(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<FakePortal*>(self);
    const char* session = nullptr;
    const char* parent = nullptr;
    sd_bus_message_read(m, "os", &session, &parent);
    auto opts = readOptions(m);
    uint32_t code = 0;
    Session st;
    std::string fresh;
    {
      std::lock_guard lock(p->mu_);
      p->calls_.push_back("Start");
      st = p->state_[session];
      if (!st.token.empty() && p->store_.erase(st.token) != 0) {
        // restored: the user is not asked
      } else {
        ++p->asked_;
        code = p->o_.userAnswer;
      }
      if (code == 0 && st.persist) {
        fresh = newToken();
        p->store_.insert(fresh);
      }
    }
    return p->respond(m, opts["handle_token"], code, [&](sd_bus_message* s) {
      int r = sd_bus_message_open_container(s, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(s, "s", "streams");
      if (r >= 0) r = sd_bus_message_open_container(s, 'v', "a(ua{sv})");
      if (r >= 0) r = sd_bus_message_open_container(s, 'a', "(ua{sv})");
      for (const auto& str : p->o_.streams) {
        if (r >= 0) {
          r = sd_bus_message_append(s, "(ua{sv})", str.node, 3, "id", "s", std::to_string(str.node).c_str(),
                                    "position", "(ii)", str.x, str.y, "size", "(ii)", str.width, str.height);
        }
      }
      if (r >= 0) r = sd_bus_message_close_container(s);
      if (r >= 0) r = sd_bus_message_close_container(s);
      if (r >= 0) r = sd_bus_message_close_container(s);
      if (r >= 0 && !fresh.empty()) r = sd_bus_message_append(s, "{sv}", "restore_token", "s", fresh.c_str());
      if (r >= 0 && st.devices != 0) r = sd_bus_message_append(s, "{sv}", "devices", "u", st.devices);
      return r;
    });
  }

  static int openPipeWireRemote(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<FakePortal*>(self);
    {
      std::lock_guard lock(p->mu_);
      p->calls_.push_back("OpenPipeWireRemote");
    }
    std::string socketPath;
    {
      std::lock_guard lock(p->mu_);
      socketPath = p->o_.pipewireSocket;
    }
    if (!socketPath.empty()) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return -err;
      }
      const int r = sd_bus_reply_method_return(m, "h", fd);
      ::close(fd);
      return r;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    const int r = sd_bus_reply_method_return(m, "h", sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
    return r;
  }

  static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<FakePortal*>(self);
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    readOptions(m);
    std::string line = sd_bus_message_get_member(m);
    const char* sig = sd_bus_message_get_signature(m, 1);
    // The arguments after (session, options), as text.
    for (const char* t = sig + 5; t != nullptr && *t != '\0'; ++t) {
      if (*t == 'u') {
        uint32_t v = 0;
        sd_bus_message_read(m, "u", &v);
        line += " " + std::to_string(v);
      } else if (*t == 'i') {
        int32_t v = 0;
        sd_bus_message_read(m, "i", &v);
        line += " " + std::to_string(v);
      } else if (*t == 'd') {
        double v = 0;
        sd_bus_message_read(m, "d", &v);
        line += " " + std::to_string(static_cast<int>(v));
      }
    }
    std::lock_guard lock(p->mu_);
    p->calls_.push_back(line);
    return sd_bus_message_get_expect_reply(m) ? sd_bus_reply_method_return(m, "") : 1;
  }

  static int closeSession(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<FakePortal*>(self);
    std::lock_guard lock(p->mu_);
    p->calls_.push_back("Close");
    p->sessions_.erase(sd_bus_message_get_path(m));
    return sd_bus_reply_method_return(m, "");
  }

  static int lookup(sd_bus_message* m, void* self, sd_bus_error* e) {
    auto* p = static_cast<FakePortal*>(self);
    const char* table = nullptr;
    const char* id = nullptr;
    sd_bus_message_read(m, "ss", &table, &id);
    {
      std::lock_guard lock(p->mu_);
      const std::string want = p->o_.remoteDesktop ? "remote-desktop" : "screencast";
      if (table != want || p->store_.count(id) == 0) {
        return sd_bus_error_set(e, "org.freedesktop.portal.Error.NotFound", "No entry");
      }
    }
    return sd_bus_reply_method_return(m, "a{sas}v", 0, "u", 0);
  }

  static int property(sd_bus*, const char*, const char* iface, const char* name, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    const std::string_view n = name;
    const bool rd = std::string_view(iface) == "org.freedesktop.portal.RemoteDesktop";
    uint32_t v = 0;
    if (n == "version") v = rd ? 2 : 4;
    if (n == "AvailableSourceTypes") v = 1;
    if (n == "AvailableCursorModes") v = 2 | 4;
    if (n == "AvailableDeviceTypes") v = 1 | 2;
    return sd_bus_message_append(reply, "u", v);
  }

  void addObjects() {
    static const sd_bus_vtable screenCast[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CreateSession", "a{sv}", "o", &FakePortal::createSession, 0),
        SD_BUS_METHOD("SelectSources", "oa{sv}", "o", &FakePortal::selectSources, 0),
        SD_BUS_METHOD("Start", "osa{sv}", "o", &FakePortal::start, 0),
        SD_BUS_METHOD("OpenPipeWireRemote", "oa{sv}", "h", &FakePortal::openPipeWireRemote, 0),
        SD_BUS_PROPERTY("version", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AvailableSourceTypes", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AvailableCursorModes", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable remoteDesktop[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CreateSession", "a{sv}", "o", &FakePortal::createSession, 0),
        SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", &FakePortal::selectSources, 0),
        SD_BUS_METHOD("Start", "osa{sv}", "o", &FakePortal::start, 0),
        SD_BUS_METHOD("NotifyPointerMotionAbsolute", "oa{sv}udd", "", &FakePortal::notify, 0),
        SD_BUS_METHOD("NotifyPointerButton", "oa{sv}iu", "", &FakePortal::notify, 0),
        SD_BUS_METHOD("NotifyPointerAxis", "oa{sv}dd", "", &FakePortal::notify, 0),
        SD_BUS_METHOD("NotifyPointerAxisDiscrete", "oa{sv}ui", "", &FakePortal::notify, 0),
        SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", &FakePortal::notify, 0),
        SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", &FakePortal::notify, 0),
        SD_BUS_PROPERTY("version", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AvailableDeviceTypes", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable session[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Close", "", "", &FakePortal::closeSession, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable store[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Lookup", "ss", "a{sas}v", &FakePortal::lookup, 0),
        SD_BUS_VTABLE_END,
    };
    const char* path = "/org/freedesktop/portal/desktop";
    sd_bus_slot* s = nullptr;
    sd_bus_add_object_vtable(bus_, &s, path, "org.freedesktop.portal.ScreenCast", screenCast, this);
    slots_.push_back(s);
    if (o_.remoteDesktop) {
      sd_bus_add_object_vtable(bus_, &s, path, "org.freedesktop.portal.RemoteDesktop", remoteDesktop, this);
      slots_.push_back(s);
    }
    sd_bus_add_fallback_vtable(bus_, &s, "/org/freedesktop/portal/desktop/session", "org.freedesktop.portal.Session",
                               session, nullptr, this);
    slots_.push_back(s);
    sd_bus_add_object_vtable(bus_, &s, "/org/freedesktop/impl/portal/PermissionStore",
                             "org.freedesktop.impl.portal.PermissionStore", store, this);
    slots_.push_back(s);
  }

  TempDir tmp_{"vormel-portal-bus"};
  pid_t daemon_ = -1;
  std::string address_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  bool ok_ = false;

  std::mutex mu_;  // guards what follows; the service thread and the test
  Options o_;
  int asked_ = 0;
  std::vector<std::string> tokensSent_;
  std::vector<std::string> calls_;
  std::set<std::string> store_;
  std::set<std::string> sessions_;
  std::map<std::string, Session> state_;
  std::vector<std::function<void()>> jobs_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace vormel::testing
