// The tray item on a real session bus (a private dbus-daemon) with a
// StatusNotifierWatcher of the test's own, read and clicked the way a panel
// does: the item's properties, its menu over com.canonical.dbusmenu, and
// "clicked" events by item id.
#include "platform/linux/tray_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace vormel::platform {
namespace {

// A session bus of the test's own, made the process's session bus while
// the object lives.
class PrivateSessionBus {
 public:
  // The pipe works as a ready signal: the read returns when the daemon has printed its address, or
  // with 0 if it could not be started. In that case address_ stays empty and ok() is false.
  PrivateSessionBus() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3",
               ("--address=unix:dir=" + tmp_.path()).c_str(), nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    char buf[512];
    ssize_t n = ::read(ready[0], buf, sizeof buf - 1);  // printed once it listens
    ::close(ready[0]);
    if (n <= 0) return;
    address_.assign(buf, static_cast<size_t>(n));
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // old_ stays empty when the variable was not set, so the destructor can tell "remove it" from
    // "set it to an empty value".
    if (old != nullptr) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !address_.empty(); }

  // A new client connection to it.
  sd_bus* connect() const {
    // The caller owns the returned connection and has to close it. Null means that the bus could
    // not be reached.
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    sd_bus_set_address(bus, address_.c_str());
    sd_bus_set_bus_client(bus, 1);
    // The connection exists even if starting it fails, so it has to be released here.
    if (sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
    return bus;
  }

 private:
  testing::TempDir tmp_{"vormel-session-bus"};
  pid_t pid_ = -1;
  std::string address_;
  std::optional<std::string> old_;
};

// org.kde.StatusNotifierWatcher: records what registers.
class Watcher {
 public:
  explicit Watcher(const PrivateSessionBus& session) : bus_(session.connect()) {
    if (bus_ == nullptr) return;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &Watcher::registerItem, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable, this);
    // Requested after the object is in place: a tray that finds the name can register right away.
    if (sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) < 0) return;
    // Handles bus traffic until asked to stop. The 50 ms wait bounds how long the destructor has
    // to wait for the join.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~Watcher() {
    // Stopped and joined by hand, because the loop uses bus_, which is closed in this body, before
    // the jthread member would be destroyed.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  std::vector<std::string> registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }

 private:
  static int registerItem(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    if (int r = sd_bus_message_read(m, "s", &service); r < 0) return r;
    auto* w = static_cast<Watcher*>(self);
    std::lock_guard lock(w->mu_);
    // Stored before the reply is sent, so a caller that has its answer can rely on registered()
    // listing it. The push copies the string, which belongs to the message.
    w->registered_.push_back(service);
    return sd_bus_reply_method_return(m, "");
  }

  sd_bus* bus_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> registered_;
  std::jthread thread_;
};

struct Entry {
  int id;
  std::string label;
  std::string type;
  // True by default because a menu may leave the property out for an enabled row; layout() changes
  // it only when the property is present.
  bool enabled = true;
  // Compares every field, so a whole menu can be checked with one EXPECT_EQ.
  bool operator==(const Entry&) const = default;
};

// The menu's top level as GetLayout gives it.
std::vector<Entry> layout(sd_bus* bus, const std::string& dest, uint32_t* revision = nullptr) {
  std::vector<Entry> out;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Arguments by the dbusmenu protocol: parent 0 is the root, depth -1 means no limit, and the
  // final 0 is the length of an empty name list, which asks for all properties.
  int r = sd_bus_call_method(bus, dest.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &err, &reply,
                             "iias", 0, -1, 0);
  if (r < 0) {
    ADD_FAILURE() << "GetLayout: " << (err.message ? err.message : "?");
    sd_bus_error_free(&err);
    // The empty list makes the caller's comparison fail too, instead of reading a null reply.
    return out;
  }
  uint32_t rev = 0;
  int32_t rootId = -1;
  sd_bus_message_read(reply, "u", &rev);
  if (revision) *revision = rev;
  // A reply is read strictly in order: after the revision comes one node made of an id, a property
  // map and its children.
  sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
  sd_bus_message_read(reply, "i", &rootId);
  EXPECT_EQ(rootId, 0);
  sd_bus_message_skip(reply, "a{sv}");
  sd_bus_message_enter_container(reply, 'a', "v");
  // Children arrive as variants, each wrapping a node of the same shape. Entering returns 0 at the
  // end of the array, which ends the loop.
  while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
    Entry e{};
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &e.id);
    sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(reply, "s", &key);
      std::string k = key;
      const char* text = nullptr;
      // An int, because sd-bus writes a "b" value as an int; a bool would be too small for it.
      int flag = 1;
      if (k == "label" || k == "type") {
        // text points into the reply, so the next line copies it into the entry.
        sd_bus_message_read(reply, "v", "s", &text);
        (k == "label" ? e.label : e.type) = text;
      } else if (k == "enabled") {
        sd_bus_message_read(reply, "v", "b", &flag);
        e.enabled = flag != 0;
      } else {
        // An unread value would block leaving the entry, so properties of no interest are skipped
        // rather than ignored.
        sd_bus_message_skip(reply, "v");
      }
      sd_bus_message_exit_container(reply);
    }
    // Leaves the levels in reverse order: the property map, then (past the unread submenu) the
    // node, then its variant.
    sd_bus_message_exit_container(reply);
    sd_bus_message_skip(reply, "av");
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
    out.push_back(e);
  }
  sd_bus_message_unref(reply);
  return out;
}

void click(sd_bus* bus, const std::string& dest, int id) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // "isvu" is the id, the event name, a variant holding the int 0 as data, and a timestamp of 0.
  // The call waits for the reply, so consecutive clicks arrive in order.
  int r = sd_bus_call_method(bus, dest.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &err, nullptr, "isvu",
                             id, "clicked", "i", 0, 0u);
  // Applies to unknown ids as well: they must be ignored without an error reply.
  EXPECT_GE(r, 0) << (err.message ? err.message : "");
  sd_bus_error_free(&err);
}

// Signals the item sends, counted by member name.
struct SignalCounter {
  static int onSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* c = static_cast<SignalCounter*>(self);
    c->counts[sd_bus_message_get_member(m)]++;
    return 0;
  }
  // Processes the connection until `member` has been seen n times.
  void waitFor(sd_bus* bus, const std::string& member, int n) {
    // n is a total since the counter was attached, not a number of further signals. When process()
    // finds nothing to do, the wait has no time limit, so a signal that does not come hangs the
    // test.
    while (counts[member] < n) {
      if (sd_bus_process(bus, nullptr) == 0) sd_bus_wait(bus, UINT64_MAX);
    }
  }
  std::map<std::string, int> counts;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a bus.
    ASSERT_TRUE(session_.ok()) << "dbus-daemon did not start";
  }
  PrivateSessionBus session_;
};

TEST_F(TrayTest, RegistersAndServesTheMenu) {
  // Has to exist before Tray::start, which fails when there is no watcher, as the next test shows.
  Watcher watcher(session_);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> actions;
  auto tray = Tray::start("Vormel \u2014 starting on 0.0.0.0:8443", [&](int tag) {
    std::lock_guard lock(mu);
    actions.push_back(tag);
    cv.notify_all();
  });
  ASSERT_TRUE(tray) << tray.error().message();
  const std::string name = (*tray)->busName();
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{name});
  // The tray answers the panel's calls from this loop, so it runs on a thread of its own while the
  // test acts as the panel.
  std::jthread loop([&] { (*tray)->run(false); });

  sd_bus* client = session_.connect();
  ASSERT_NE(client, nullptr);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* menuReply = nullptr;
  ASSERT_GE(sd_bus_get_property(client, name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu",
                                &err, &menuReply, "o"),
            0);
  // Points into menuReply, so it is compared before the message is released.
  const char* menuPath = nullptr;
  ASSERT_GE(sd_bus_message_read(menuReply, "o", &menuPath), 0);
  EXPECT_STREQ(menuPath, "/MenuBar");
  sd_bus_message_unref(menuReply);
  char* title = nullptr;
  ASSERT_GE(sd_bus_get_property_string(client, name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                       "Title", &err, &title),
            0);
  EXPECT_STREQ(title, "Vormel");
  // sd-bus allocates this string with malloc and leaves it to the caller.
  free(title);

  // Rows that can be clicked use their action tag as id, which is how a click finds its action.
  // The status row and the separators count up from 1000.
  std::vector<Entry> want = {
      {1000, "Vormel \u2014 starting on 0.0.0.0:8443", "", false},
      {1001, "", "separator"},
      {1, "Open in browser", ""},
      {1002, "", "separator"},
      {2, "Install as service", ""},
      {3, "Remove service", ""},
      {4, "Restart service", ""},
      {1003, "", "separator"},
      {5, "Enable Cloud Connect\u2026", ""},
      {6, "Change Password\u2026", ""},
      {1004, "", "separator"},
      {13, "Reveal log file", ""},
      {14, "Reveal config file", ""},
      {1005, "", "separator"},
      {99, "Quit", ""},
  };
  uint32_t rev1 = 0;
  EXPECT_EQ(layout(client, name, &rev1), want);

  // Clicks reach the menu by tag; the status row and unknown ids do nothing.
  for (int id : {1000, 1001, 777, 6, 1, 99}) click(client, name, id);
  {
    std::unique_lock lock(mu);
    // The first three ids would have been handled before 6, so had they caused an action, it would
    // stand at the front of this list.
    cv.wait(lock, [&] { return actions.size() >= 3; });
    EXPECT_EQ(actions, (std::vector<int>{6, 1, 99}));
  }

  // Status changes reach the panel as signals; the same serving flag twice
  // redraws the icon once.
  SignalCounter signals;
  // Subscribed before the status changes below, so their signals cannot be missed. The counter is
  // on the stack and must outlive the connection, which is closed at the end of the test.
  sd_bus_match_signal(client, nullptr, name.c_str(), nullptr, nullptr, nullptr, SignalCounter::onSignal, &signals);
  (*tray)->setStatusServing(true);
  (*tray)->setStatusServing(true);
  (*tray)->setStatusText("Vormel \u2014 serving on 0.0.0.0:8443");
  signals.waitFor(client, "LayoutUpdated", 1);
  signals.waitFor(client, "NewIcon", 1);
  uint32_t rev2 = 0;
  auto now = layout(client, name, &rev2);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now[0].label, "Vormel \u2014 serving on 0.0.0.0:8443");
  // A panel uses the revision to tell a newer layout from an old one, so a changed label has to
  // raise it.
  EXPECT_GT(rev2, rev1);
  // Anything the second serving call sent would arrive before this update.
  (*tray)->setStatusText("Vormel \u2014 serving on 0.0.0.0:8443 ");
  signals.waitFor(client, "LayoutUpdated", 2);
  EXPECT_EQ(signals.counts["NewIcon"], 1);
  (*tray)->setStatusServing(false);
  (*tray)->setStatusText("Server stopped");
  // Totals again: the third layout change and the second icon change, now that the flag has really
  // flipped.
  signals.waitFor(client, "LayoutUpdated", 3);
  signals.waitFor(client, "NewIcon", 2);

  (*tray)->stop();
  // The loop uses tray, so it has to end before tray goes out of scope.
  loop.join();
  sd_bus_flush_close_unref(client);
}

TEST_F(TrayTest, NoWatcherMeansNoTray) {
  // The fixture's bus is running, so what is missing here is only the watcher.
  auto tray = Tray::start("x", [](int) {});
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().message().find("no StatusNotifierWatcher on the session bus"), std::string::npos)
      << tray.error().message();
}

TEST(Tray, NoSessionBusMeansNoTray) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Keeps the old value as a copy, and keeps "not set" apart from "empty", for restoring it before
  // the assertion.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vormel-session-bus", 1);
  auto tray = Tray::start("x", [](int) {});
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(tray);
}

}  // namespace
}  // namespace vormel::platform
