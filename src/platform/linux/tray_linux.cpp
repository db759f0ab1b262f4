/*
 * Puts the menu and its status in the desktop's tray by exporting two D-Bus objects, one for icon
 * and tooltip and one for the menu rows. Tray::start connects, exports and registers them;
 * Tray::run then answers the panel's calls on an sd-event loop until a stop or a signal. The shown
 * state belongs to that loop. The setters and stop() leave their values in fields under a mutex
 * and write to an eventfd, and onWake takes them over and announces what changed. Without systemd,
 * start fails and the other methods do nothing.
 */
#include "platform/linux/tray_linux.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>
#include <fmt/core.h>
#include <mutex>

#ifdef VORMEL_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#endif

namespace vormel::platform {

#ifdef VORMEL_HAVE_SYSTEMD

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Item rows use their own tags as ids, so a tag must not equal this id or one of the separator ids
// that count up from 1001. Id 0 is the menu's root.
constexpr int kStatusRowId = 1000;
constexpr int kSeparatorBase = 1001;
constexpr int kIconSize = 22;

// One menu row as the panel is told of it. The list is built anew for each request, so it carries
// the current status text.
struct Node {
  int id;
  std::string label;  // "" with separator
  bool separator = false;
  bool enabled = true;
};

// The icon drawn by hand: a ring, with a dot in the middle while serving.
// ARGB32 in network byte order, as StatusNotifierItem pixmaps are.
std::vector<uint8_t> iconPixels(bool serving) {
  // 22 * 22 * 4 = 1936 bytes, all zero at first, so pixels outside the ring and the dot stay fully
  // transparent.
  std::vector<uint8_t> px(kIconSize * kIconSize * 4, 0);
  // The centre lies between pixels: (22 - 1) / 2.0 = 10.5. Pixel (10, 10) is about 0.71 away and
  // falls in the dot; pixel (2, 10) is about 8.51 away and falls in the ring.
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double dx = x - c, dy = y - c, r = std::sqrt(dx * dx + dy * dy);
      bool on = (r >= 7.5 && r <= 9.5) || (serving && r <= 3.0);
      if (!on) continue;
      uint8_t* p = &px[(y * kIconSize + x) * 4];
      p[0] = 0xff;                          // alpha
      p[1] = p[2] = p[3] = serving ? 0xff : 0xb0;
    }
  }
  return px;
}

}  // namespace

// The bus and event callbacks get this object's address as user data, so it lives on the heap and
// keeps its place when the Tray takes ownership.
struct Tray::Impl {
  sd_event* event = nullptr;
  sd_bus* bus = nullptr;
  sd_bus_slot* itemSlot = nullptr;
  sd_bus_slot* menuSlot = nullptr;
  sd_event_source* wakeSource = nullptr;
  int wakeFd = -1;
  std::function<void(int)> onAction;
  std::string name;

  std::mutex mu;  // guards the pending fields
  // Values wait here until onWake takes them. The flags mark that something was posted, since ""
  // and false are valid values themselves. A later post replaces an earlier one that was not yet
  // taken.
  std::string pendingText;
  bool textPending = false;
  bool pendingServing = false;
  bool servingPending = false;
  bool stopPending = false;

  // The loop's own state.
  std::string statusText;
  bool serving = false;
  // Goes up with each change of the status text and is sent with both GetLayout and LayoutUpdated,
  // so the panel can tell whether the layout it holds is out of date.
  uint32_t revision = 1;
  // Stays 0 unless a signal ended the loop.
  int endSignal = 0;

  // Members may still be null when start failed halfway. The source and the slots go before the
  // event loop and the bus they are attached to, and the eventfd is closed last because its source
  // does not own it.
  ~Impl() {
    if (wakeSource != nullptr) sd_event_source_unref(wakeSource);
    sd_bus_slot_unref(itemSlot);
    sd_bus_slot_unref(menuSlot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (event != nullptr) sd_event_unref(event);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Adds 1 to the eventfd's counter, so several wakes before the loop reads it merge into one. The
  // result can be ignored: a write refused because the counter is full means that the descriptor
  // is already readable.
  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // The status text comes first as a disabled row, then the menu items in their order, where tag 0
  // marks a separator. Items tagged 1, 0, 2 give the ids 1000, 1, 1001, 2.
  std::vector<Node> nodes() const {
    std::vector<Node> out = {{kStatusRowId, statusText, false, false}};
    int sep = kSeparatorBase;
    for (const auto& item : menuItems()) {
      if (item.tag == 0) out.push_back({sep++, "", true, true});
      else out.push_back({item.tag, item.title, false, true});
    }
    return out;
  }

  // Writes the a{sv} dictionary of one row. The root gets just the hint that it has children, a
  // separator just its type, and other rows their label.
  static int appendProps(sd_bus_message* m, const Node& n) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    if (n.id == 0) {
      r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
    } else if (n.separator) {
      r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
    } else {
      r = sd_bus_message_append(m, "{sv}", "label", "s", n.label.c_str());
      // dbusmenu takes a row as enabled unless told otherwise, so the property is sent for
      // disabled rows alone. sd-bus expects an int for "b".
      if (r >= 0 && !n.enabled) r = sd_bus_message_append(m, "{sv}", "enabled", "b", 0);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
  }

  // Writes one (ia{sv}av) structure: id, properties, children. Containers must be closed in the
  // reverse order of opening, and a negative result at any step is passed up so that no half-built
  // reply is sent.
  static int appendNode(sd_bus_message* m, const Node& n, const std::vector<Node>* children) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "i", n.id)) < 0) return r;
    if ((r = appendProps(m, n)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
    if (children != nullptr) {
      for (const auto& c : *children) {
        // The children are an array of variants, so each needs a variant container around its
        // structure. Passing nullptr for its own children ends the recursion at one level and
        // leaves an empty array there.
        if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
        if ((r = appendNode(m, c, nullptr)) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
      }
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
  }

  void clicked(int id) {
    for (const auto& item : menuItems()) {
      // The test for 0 keeps an event on the root, whose id is 0, from matching a separator's tag.
      // Ids without a matching tag, such as that of the status row, are ignored.
      if (item.tag != 0 && item.tag == id) {
        if (onAction) onAction(id);
        return;
      }
    }
  }

  // --- org.kde.StatusNotifierItem ---

  static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    std::string p = property;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "vormel");
    if (p == "Title") return sd_bus_message_append(reply, "s", "Vormel");
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") {
      // With the icon names empty, the panel has the IconPixmap data to draw from.
      return sd_bus_message_append(reply, "s", "");
    }
    // Tells the panel that a click should open the menu, which fits Activate being answered
    // without any action.
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (p == "IconPixmap") return appendPixmaps(reply, self->serving);
    if (p == "ToolTip") {
      // The tooltip is a structure of icon name, pixmaps, title and text. The first two are empty
      // but must be written, or the reply would not match the declared signature.
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r < 0) return r;
      if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
      if ((r = sd_bus_message_append(reply, "a(iiay)", 0)) < 0) return r;
      if ((r = sd_bus_message_append(reply, "ss", "Vormel", self->statusText.c_str())) < 0) return r;
      return sd_bus_message_close_container(reply);
    }
    return -ENOENT;
  }

  // The property is an array of images in different sizes; this one holds a single 22 by 22 image.
  // sd-bus copies the bytes, so px may go at the end of the function.
  static int appendPixmaps(sd_bus_message* m, bool serving) {
    auto px = iconPixels(serving);
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    if (r < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'r', "iiay")) < 0) return r;
    if ((r = sd_bus_message_append(m, "ii", kIconSize, kIconSize)) < 0) return r;
    if ((r = sd_bus_message_append_array(m, 'y', px.data(), px.size())) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
  }

  // Answers with an empty reply, so that the panel's call succeeds although nothing happens.
  static int ignoreCall(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // --- com.canonical.dbusmenu ---

  static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                          sd_bus_error*) {
    std::string p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
    return -ENOENT;
  }

  static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<Impl*>(userdata);
    int32_t parent = 0, depth = 0;
    // The list of wanted property names that follows is left unread; the reply carries the full
    // properties of each row.
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    auto nodes = self->nodes();
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    // Drops this function's reference on each way out, including the early error returns.
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> ref(reply, sd_bus_message_unref);
    if ((r = sd_bus_message_append(reply, "u", self->revision)) < 0) return r;
    if (parent == 0) {
      // Depth 0 asks for the root alone. Any other value, such as -1 for no limit, gets all the
      // rows, as the menu has a single level.
      r = appendNode(reply, Node{0, "", false, true}, depth == 0 ? nullptr : &nodes);
    } else {
      const Node* found = nullptr;
      for (const auto& n : nodes) found = n.id == parent ? &n : found;
      // The negative result makes sd-bus send the error as the reply to the call.
      if (found == nullptr) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
      // Rows have no children, so the depth does not matter here.
      r = appendNode(reply, *found, nullptr);
    }
    if (r < 0) return r;
    return sd_bus_send(nullptr, reply, nullptr);
  }

  static int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const int32_t* ids = nullptr;
    size_t size = 0;
    // The array is not copied: ids points into m and is valid as long as the message is. The size
    // comes in bytes, so 12 bytes are 3 ids.
    int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0) return r;
    const size_t count = size / sizeof(int32_t);
    auto nodes = self->nodes();
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> ref(reply, sd_bus_message_unref);
    if ((r = sd_bus_message_open_container(reply, 'a', "(ia{sv})")) < 0) return r;
    for (const auto& n : nodes) {
      // An empty id list asks for every row. Ids that match no row are left out of the reply
      // without an error.
      bool wanted = count == 0;
      for (size_t i = 0; i < count; ++i) wanted = wanted || ids[i] == n.id;
      if (!wanted) continue;
      if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) return r;
      if ((r = sd_bus_message_append(reply, "i", n.id)) < 0) return r;
      if ((r = appendProps(reply, n)) < 0) return r;
      if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    return sd_bus_send(nullptr, reply, nullptr);
  }

  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int32_t id = 0;
    const char* kind = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &kind);
    if (r < 0) return r;
    // Other events, such as hovering, are acknowledged and dropped. The action runs on the loop's
    // thread before the reply is sent, so a slow onAction holds up the panel and the tray alike.
    if (kind != nullptr && std::strcmp(kind, "clicked") == 0) self->clicked(id);
    return sd_bus_reply_method_return(m, "");
  }

  static int eventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    // Clicks are collected first and run once the whole array has been read, so a malformed
    // message triggers no action at all.
    std::vector<int> clicks;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* kind = nullptr;
      if ((r = sd_bus_message_read(m, "is", &id, &kind)) < 0) return r;
      // Each entry must be read to its end, here past the data and the timestamp, before its
      // container can be left.
      if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      if (kind != nullptr && std::strcmp(kind, "clicked") == 0) clicks.push_back(id);
    }
    if (r < 0) return r;
    for (int id : clicks) self->clicked(id);
    // The empty array says that no id is reported as unknown.
    return sd_bus_reply_method_return(m, "ai", 0);
  }

  // False means that the menu needs no refresh before it opens; changes are announced by
  // LayoutUpdated when they happen.
  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  // --- the loop ---

  static int onWake(sd_event_source*, int fd, uint32_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // Resets the counter before the pending fields are read. A post that comes in between makes
    // the descriptor readable again, so it is picked up now or on the next round; the other order
    // could lose it.
    uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    std::string text;
    bool textChanged = false, servingChanged = false, stop = false, serving = false;
    {
      std::lock_guard lock(self->mu);
      // Takes the flag and clears it in one step under the lock, so each post is handled once. The
      // bus signals go out after the lock is released, which keeps setters from waiting on the
      // bus.
      textChanged = std::exchange(self->textPending, false);
      text = self->pendingText;
      servingChanged = std::exchange(self->servingPending, false);
      serving = self->pendingServing;
      stop = self->stopPending;
    }
    // An unchanged text causes no traffic. Parent 0 in LayoutUpdated tells the panel to read the
    // menu again from its root, and NewToolTip is needed because the tooltip shows the same text.
    if (textChanged && text != self->statusText) {
      self->statusText = text;
      ++self->revision;
      sd_bus_emit_signal(self->bus, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", "ui", self->revision, 0);
      sd_bus_emit_signal(self->bus, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", "");
    }
    // The icon is redrawn only when the flag really changes.
    if (servingChanged && serving != self->serving) {
      self->serving = serving;
      sd_bus_emit_signal(self->bus, kItemPath, "org.kde.StatusNotifierItem", "NewIcon", "");
    }
    // Comes last, so changes posted together with the stop are still announced. stopPending is not
    // cleared: a stopped tray stays stopped.
    if (stop) sd_event_exit(self->event, 0);
    return 0;
  }

  // Called by the event loop from a signalfd, not as a signal handler, so ordinary code is allowed
  // here.
  static int onSignal(sd_event_source*, const struct signalfd_siginfo* si, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->endSignal = static_cast<int>(si->ssi_signo);
    return sd_event_exit(self->event, 0);
  }
};

namespace {

// sd-bus uses this table in place, so it must outlive the slots. Each signature must match what
// itemProperty appends for that name. The CONST flag promises a value that does not change while
// the object exists, which is why the icon, the tooltip and the status lack it.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", Tray::Impl::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", Tray::Impl::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", Tray::Impl::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Tray::Impl::itemProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", Tray::Impl::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", Tray::Impl::itemProperty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", Tray::Impl::itemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", Tray::Impl::itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", Tray::Impl::itemProperty, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", Tray::Impl::itemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", Tray::Impl::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", Tray::Impl::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", Tray::Impl::ignoreCall, 0),
    SD_BUS_METHOD("Activate", "ii", "", Tray::Impl::ignoreCall, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Tray::Impl::ignoreCall, 0),
    SD_BUS_METHOD("Scroll", "is", "", Tray::Impl::ignoreCall, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// The argument signatures must agree with what the handlers read and append. LayoutUpdated is the
// one signal of this interface that the tray emits.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", Tray::Impl::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", Tray::Impl::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Tray::Impl::menuProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "as", Tray::Impl::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", Tray::Impl::getLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", Tray::Impl::getGroupProperties, 0),
    SD_BUS_METHOD("Event", "isvu", "", Tray::Impl::onEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", Tray::Impl::eventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", Tray::Impl::aboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", Tray::Impl::aboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// Prefers the text the other side sent. Otherwise r, a negative errno as sd-bus returns it, is
// turned round and named.
Error busError(const std::string& step, int r, const sd_bus_error* err) {
  if (err != nullptr && err->message != nullptr) return Error(step + ": " + err->message);
  return posixError(step, -r);
}

// Keeps the bus names of several trays in one process apart.
std::atomic<int> trayCount{0};

}  // namespace

// On any early return impl frees what was set up so far. The order matters: both objects are
// exported before the item is registered, so a panel that reacts at once finds them. Its calls
// wait in the queue until run() dispatches them.
Result<std::unique_ptr<Tray>> Tray::start(const std::string& statusText, std::function<void(int tag)> onAction) {
  auto impl = std::make_unique<Impl>();
  impl->statusText = statusText;
  impl->onAction = std::move(onAction);
  int r = sd_bus_open_user(&impl->bus);
  if (r < 0) return fail(posixError("session bus", -r));
  if ((r = sd_event_new(&impl->event)) < 0) return fail(posixError("event loop", -r));
  if ((r = sd_bus_attach_event(impl->bus, impl->event, 0)) < 0) return fail(posixError("event loop", -r));
  // Non-blocking, so that neither a setter's write nor the loop's read can hang.
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return fail(posixError("eventfd", errno));
  if ((r = sd_event_add_io(impl->event, &impl->wakeSource, impl->wakeFd, EPOLLIN, Impl::onWake, impl.get())) < 0) {
    return fail(posixError("event loop", -r));
  }
  if ((r = sd_bus_add_object_vtable(impl->bus, &impl->itemSlot, kItemPath, "org.kde.StatusNotifierItem",
                                    kItemVtable, impl.get())) < 0) {
    return fail(posixError("export status item", -r));
  }
  if ((r = sd_bus_add_object_vtable(impl->bus, &impl->menuSlot, kMenuPath, "com.canonical.dbusmenu", kMenuVtable,
                                    impl.get())) < 0) {
    return fail(posixError("export menu", -r));
  }
  // Process 4321 gets org.kde.StatusNotifierItem-4321-1 for its first tray and a name ending in -2
  // for the next.
  impl->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++trayCount);
  // With flags 0 the request fails when the name is already taken, instead of queueing for it.
  if ((r = sd_bus_request_name(impl->bus, impl->name.c_str(), 0)) < 0) return fail(posixError("bus name", -r));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // A blocking call that makes the item visible. Without a watcher on the bus it fails, and so
  // does start, which lets the caller go on without a tray.
  r = sd_bus_call_method(impl->bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", &err, nullptr, "s",
                         impl->name.c_str());
  if (r < 0) {
    Error e = busError("no StatusNotifierWatcher on the session bus", r, &err);
    sd_bus_error_free(&err);
    return fail(std::move(e));
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr requires for the deletion.
Tray::~Tray() = default;

// Blocks the calling thread until the loop ends. Returns the number of the signal that ended it,
// such as 15 for SIGTERM, or 0 after stop().
int Tray::run(bool handleSignals) {
  if (handleSignals) {
    // sd-event accepts a signal source when the signal is already blocked, so the caller has to
    // block SIGTERM and SIGINT beforehand. With nullptr for the source, the event loop owns it and
    // frees it at its own end.
    sd_event_add_signal(impl_->event, nullptr, SIGTERM, Impl::onSignal, impl_.get());
    sd_event_add_signal(impl_->event, nullptr, SIGINT, Impl::onSignal, impl_.get());
  }
  // Changes posted before the loop started are taken at once.
  impl_->wake();
  sd_event_loop(impl_->event);
  return impl_->endSignal;
}

// May be called from another thread, or before run(), which then ends on its first wake.
void Tray::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopPending = true;
  impl_->wake();
}

// Callable from another thread while the loop runs. The text shows up once onWake has taken it; of
// several quick calls, the last one wins.
void Tray::setStatusText(std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->pendingText = std::move(text);
  impl_->textPending = true;
  impl_->wake();
}

// Posting true and then false before the loop wakes leaves false. If the icon already shows that
// state, no NewIcon goes out.
void Tray::setStatusServing(bool serving) {
  std::lock_guard lock(impl_->mu);
  impl_->pendingServing = serving;
  impl_->servingPending = true;
  impl_->wake();
}

// Needs no lock, because the name is set in start and not changed afterwards.
std::string Tray::busName() const { return impl_->name; }

#else  // no libsystemd: never a tray

// Here start has no success path, so callers get an error and no Tray. The empty methods exist so
// that code using the class still links.
struct Tray::Impl {};
Result<std::unique_ptr<Tray>> Tray::start(const std::string&, std::function<void(int)>) {
  return fail("built without D-Bus support");
}
Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;
int Tray::run(bool) { return 0; }
void Tray::stop() {}
void Tray::setStatusText(std::string) {}
void Tray::setStatusServing(bool) {}
std::string Tray::busName() const { return {}; }

#endif

}  // namespace vormel::platform
