// A Wayland client for the tests of the Wayland back ends, the way the X11
// tests use an X client of their own: one xdg-shell toplevel painted in solid
// colours from shared-memory buffers, which logs the input it receives as
// lines on standard output (flushed line by line) that the tests wait for.
//
//   wl_test_client [--colors RRGGBB[,RRGGBB...]] [--size WxH | --fullscreen]
//
// Several colours paint equal vertical bands, left to right. Lines:
//   ready W H                      the first picture of W x H is committed
//   configure W H                  a new size from the compositor
//   toplevel W H STATE...          each configure of the window (fullscreen, activated, ...)
//   pointer-enter X Y | pointer-leave | motion X Y    surface coordinates
//   button CODE down|up            evdev button code (272 left, 273 right, 274 middle)
//   axis vertical|horizontal V     smooth scroll value (surface units)
//   axis-discrete vertical|horizontal N
//   axis-source wheel|finger|continuous|wheel-tilt
//   seat [pointer] [keyboard] [touch]   the seat's devices, when they change
//   keyboard-enter | keyboard-leave
//   key CODE down|up KEYSYM        evdev key code and the keysym's name
//   text UTF8                      what a key press types (not with Control or Alt held)
//   paste UTF8                     the clipboard's text read at Control+V or Shift+Insert
//                                  ("\n" and "\\" escaped); "paste-none" when it offers none
//   selection MIME...              the clipboard's types when it changes ("selection" alone: cleared)
//   touch-down ID X Y | touch-motion ID X Y | touch-up ID
// Errors go to standard error; the exit status is 1 when the compositor
// cannot be reached or lacks what the client needs.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xdg-shell-client-protocol.h"

namespace {

struct Offer {
  wl_data_offer* offer = nullptr;
  std::vector<std::string> mimes;
};

struct Client {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_data_device_manager* ddm = nullptr;
  wl_data_device* dataDevice = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_touch* touch = nullptr;
  wl_buffer* buffer = nullptr;

  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* xkbState = nullptr;

  std::vector<uint32_t> colours{0x3366cc};
  int width = 640, height = 480;
  int pendingW = 0, pendingH = 0;
  bool fullscreen = false;
  bool ready = false;
  bool closed = false;

  std::vector<Offer> offers;      // offers announced, not yet the selection or destroyed
  Offer selection;                // the clipboard's current offer
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// --- painting -----------------------------------------------------------------

void bufferRelease(void*, wl_buffer* buffer) { wl_buffer_destroy(buffer); }
const wl_buffer_listener kBufferListener = {bufferRelease};

bool paint(Client* c) {
  const int stride = c->width * 4;
  const size_t size = static_cast<size_t>(stride) * c->height;
  int fd = memfd_create("wl-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    fprintf(stderr, "wl_test_client: shared memory: %s\n", strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  auto* px = static_cast<uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (px == MAP_FAILED) {
    close(fd);
    return false;
  }
  const size_t bands = c->colours.size();
  for (int x = 0; x < c->width; ++x) {
    const uint32_t colour = 0xff000000u | c->colours[static_cast<size_t>(x) * bands / c->width];
    for (int y = 0; y < c->height; ++y) px[static_cast<size_t>(y) * c->width + x] = colour;
  }
  munmap(px, size);
  wl_shm_pool* pool = wl_shm_create_pool(c->shm, fd, static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, c->width, c->height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(buffer, &kBufferListener, nullptr);
  wl_surface_attach(c->surface, buffer, 0, 0);
  wl_surface_damage_buffer(c->surface, 0, 0, c->width, c->height);
  wl_surface_commit(c->surface);
  return true;
}

// --- shell --------------------------------------------------------------------

void wmPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {wmPing};

void surfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* c = static_cast<Client*>(data);
  xdg_surface_ack_configure(surface, serial);
  const bool resized = c->pendingW > 0 && c->pendingH > 0 && (c->pendingW != c->width || c->pendingH != c->height);
  if (resized) {
    c->width = c->pendingW;
    c->height = c->pendingH;
    say("configure %d %d", c->width, c->height);
  }
  if (!c->ready || resized) {
    if (!paint(c)) {
      c->closed = true;
      return;
    }
  }
  // Fullscreen: the first picture counts once the compositor has given its size.
  if (!c->ready && (!c->fullscreen || c->pendingW > 0)) {
    wl_display_roundtrip(c->display);
    c->ready = true;
    say("ready %d %d", c->width, c->height);
  }
}
const xdg_surface_listener kSurfaceListener = {surfaceConfigure};

void toplevelConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array* states) {
  auto* c = static_cast<Client*>(data);
  std::string line = "toplevel " + std::to_string(w) + " " + std::to_string(h);
  static const char* const kStates[] = {"", "maximized", "fullscreen", "resizing", "activated"};
  for (auto* st = static_cast<uint32_t*>(states->data);
       reinterpret_cast<char*>(st) < static_cast<char*>(states->data) + states->size; ++st) {
    if (*st < 5) line += std::string(" ") + kStates[*st];
  }
  say("%s", line.c_str());
  c->pendingW = w;
  c->pendingH = h;
}
void toplevelClose(void* data, xdg_toplevel*) { static_cast<Client*>(data)->closed = true; }
void toplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {toplevelConfigure, toplevelClose, toplevelBounds,
                                                 toplevelCapabilities};

// --- pointer ------------------------------------------------------------------

const char* axisName(uint32_t axis) {
  return axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "vertical" : "horizontal";
}

void pointerEnter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  say("pointer-enter %.2f %.2f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) { say("pointer-leave"); }
void pointerMotion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  say("motion %.2f %.2f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void pointerButton(void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
  say("button %u %s", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? "down" : "up");
}
void pointerAxis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
  say("axis %s %.2f", axisName(axis), wl_fixed_to_double(value));
}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, uint32_t source) {
  static const char* const kNames[] = {"wheel", "finger", "continuous", "wheel-tilt"};
  say("axis-source %s", source < 4 ? kNames[source] : "other");
}
void pointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointerAxisDiscrete(void*, wl_pointer*, uint32_t axis, int32_t discrete) {
  say("axis-discrete %s %d", axisName(axis), discrete);
}
const wl_pointer_listener kPointerListener = {pointerEnter,     pointerLeave,    pointerMotion,
                                              pointerButton,    pointerAxis,     pointerFrame,
                                              pointerAxisSource, pointerAxisStop, pointerAxisDiscrete,
                                              nullptr};

// --- clipboard ----------------------------------------------------------------

void offerMime(void* data, wl_data_offer* offer, const char* mime) {
  auto* c = static_cast<Client*>(data);
  for (Offer& o : c->offers) {
    if (o.offer == offer) o.mimes.emplace_back(mime);
  }
}
void offerSourceActions(void*, wl_data_offer*, uint32_t) {}
void offerAction(void*, wl_data_offer*, uint32_t) {}
const wl_data_offer_listener kOfferListener = {offerMime, offerSourceActions, offerAction};

void deviceDataOffer(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* c = static_cast<Client*>(data);
  c->offers.push_back(Offer{offer, {}});
  wl_data_offer_add_listener(offer, &kOfferListener, c);
}
void deviceEnter(void*, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer* offer) {
  if (offer != nullptr) wl_data_offer_destroy(offer);
}
void deviceLeave(void*, wl_data_device*) {}
void deviceMotion(void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void deviceDrop(void*, wl_data_device*) {}
void deviceSelection(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* c = static_cast<Client*>(data);
  if (c->selection.offer != nullptr) wl_data_offer_destroy(c->selection.offer);
  c->selection = Offer{};
  for (auto it = c->offers.begin(); it != c->offers.end(); ++it) {
    if (it->offer == offer) {
      c->selection = *it;
      c->offers.erase(it);
      break;
    }
  }
  // Offers announced but not made the selection are gone.
  for (Offer& o : c->offers) {
    if (o.offer != nullptr) wl_data_offer_destroy(o.offer);
  }
  c->offers.clear();
  std::string line = "selection";
  for (const std::string& m : c->selection.mimes) line += " " + m;
  say("%s", line.c_str());
}
const wl_data_device_listener kDeviceListener = {deviceDataOffer, deviceEnter, deviceLeave,
                                                 deviceMotion,    deviceDrop,  deviceSelection};

// Reads the clipboard's text (at most 1 MiB, waiting at most 5 s for it).
void paste(Client* c) {
  const char* mime = nullptr;
  for (const std::string& m : c->selection.mimes) {
    if (m == "text/plain;charset=utf-8") mime = "text/plain;charset=utf-8";
  }
  for (const std::string& m : c->selection.mimes) {
    if (mime == nullptr && (m == "UTF8_STRING" || m == "text/plain")) mime = m.c_str();
  }
  int fds[2];
  if (c->selection.offer == nullptr || mime == nullptr || pipe2(fds, O_CLOEXEC) != 0) {
    say("paste-none");
    return;
  }
  wl_data_offer_receive(c->selection.offer, mime, fds[1]);
  close(fds[1]);
  wl_display_flush(c->display);
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) break;
  }
  close(fds[0]);
  say("paste %s", escaped(text).c_str());
}

// --- keyboard -----------------------------------------------------------------

void keyboardKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* c = static_cast<Client*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  xkb_keymap* keymap = xkb_keymap_new_from_string(c->xkb, static_cast<const char*>(map), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(map, size);
  if (keymap == nullptr) {
    fprintf(stderr, "wl_test_client: the compositor's keymap does not compile\n");
    return;
  }
  if (c->xkbState != nullptr) xkb_state_unref(c->xkbState);
  if (c->keymap != nullptr) xkb_keymap_unref(c->keymap);
  c->keymap = keymap;
  c->xkbState = xkb_state_new(keymap);
}
void keyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) { say("keyboard-enter"); }
void keyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) { say("keyboard-leave"); }
void keyboardKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  auto* c = static_cast<Client*>(data);
  const bool down = state == WL_KEYBOARD_KEY_STATE_PRESSED;
  if (c->xkbState == nullptr) {
    say("key %u %s", key, down ? "down" : "up");
    return;
  }
  const xkb_keycode_t code = key + 8;
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(c->xkbState, code);
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) < 0) snprintf(name, sizeof name, "0x%x", sym);
  say("key %u %s %s", key, down ? "down" : "up", name);
  if (!down) return;
  const bool ctrl = xkb_state_mod_name_is_active(c->xkbState, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
  const bool alt = xkb_state_mod_name_is_active(c->xkbState, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0;
  const bool shift = xkb_state_mod_name_is_active(c->xkbState, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
  if ((ctrl && (sym == XKB_KEY_v || sym == XKB_KEY_V)) || (shift && sym == XKB_KEY_Insert)) {
    paste(c);
    return;
  }
  if (ctrl || alt) return;
  char utf8[64];
  const int n = xkb_state_key_get_utf8(c->xkbState, code, utf8, sizeof utf8);
  if (n > 0 && static_cast<unsigned char>(utf8[0]) >= 0x20 && utf8[0] != 0x7f) say("text %s", utf8);
}
void keyboardModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
                       uint32_t group) {
  auto* c = static_cast<Client*>(data);
  if (c->xkbState != nullptr) xkb_state_update_mask(c->xkbState, depressed, latched, locked, 0, 0, group);
}
void keyboardRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {keyboardKeymap, keyboardEnter,     keyboardLeave,
                                                keyboardKey,    keyboardModifiers, keyboardRepeat};

// --- touch --------------------------------------------------------------------

void touchDown(void*, wl_touch*, uint32_t, uint32_t, wl_surface*, int32_t id, wl_fixed_t x, wl_fixed_t y) {
  say("touch-down %d %.2f %.2f", id, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void touchUp(void*, wl_touch*, uint32_t, uint32_t, int32_t id) { say("touch-up %d", id); }
void touchMotion(void*, wl_touch*, uint32_t, int32_t id, wl_fixed_t x, wl_fixed_t y) {
  say("touch-motion %d %.2f %.2f", id, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void touchFrame(void*, wl_touch*) {}
void touchCancel(void*, wl_touch*) { say("touch-cancel"); }
void touchShape(void*, wl_touch*, int32_t, wl_fixed_t, wl_fixed_t) {}
void touchOrientation(void*, wl_touch*, int32_t, wl_fixed_t) {}
const wl_touch_listener kTouchListener = {touchDown,   touchUp,    touchMotion,     touchFrame,
                                          touchCancel, touchShape, touchOrientation};

// --- seat and registry ---------------------------------------------------------

void seatCapabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto* c = static_cast<Client*>(data);
  // The seat of a headless compositor gains its devices when a remote
  // session starts, so they come and go here.
  const bool hasPointer = caps & WL_SEAT_CAPABILITY_POINTER;
  const bool hasKeyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
  const bool hasTouch = caps & WL_SEAT_CAPABILITY_TOUCH;
  say("seat%s%s%s", hasPointer ? " pointer" : "", hasKeyboard ? " keyboard" : "", hasTouch ? " touch" : "");
  if (hasPointer && c->pointer == nullptr) {
    c->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c->pointer, &kPointerListener, c);
  } else if (!hasPointer && c->pointer != nullptr) {
    wl_pointer_release(c->pointer);
    c->pointer = nullptr;
  }
  if (hasKeyboard && c->keyboard == nullptr) {
    c->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c->keyboard, &kKeyboardListener, c);
  } else if (!hasKeyboard && c->keyboard != nullptr) {
    wl_keyboard_release(c->keyboard);
    c->keyboard = nullptr;
  }
  if (hasTouch && c->touch == nullptr) {
    c->touch = wl_seat_get_touch(seat);
    wl_touch_add_listener(c->touch, &kTouchListener, c);
  } else if (!hasTouch && c->touch != nullptr) {
    wl_touch_release(c->touch);
    c->touch = nullptr;
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seatCapabilities, seatName};

void registryGlobal(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t version) {
  auto* c = static_cast<Client*>(data);
  auto bindAt = [&](const wl_interface* i, uint32_t want) {
    return wl_registry_bind(registry, name, i, version < want ? version : want);
  };
  if (strcmp(iface, wl_compositor_interface.name) == 0) {
    c->compositor = static_cast<wl_compositor*>(bindAt(&wl_compositor_interface, 4));
  } else if (strcmp(iface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(bindAt(&wl_shm_interface, 1));
  } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
    c->wmBase = static_cast<xdg_wm_base*>(bindAt(&xdg_wm_base_interface, 2));
    xdg_wm_base_add_listener(c->wmBase, &kWmBaseListener, c);
  } else if (strcmp(iface, wl_seat_interface.name) == 0 && c->seat == nullptr) {
    // Version 7: discrete wheel steps arrive as axis_discrete (version 8
    // replaces them with value120).
    c->seat = static_cast<wl_seat*>(bindAt(&wl_seat_interface, 7));
    wl_seat_add_listener(c->seat, &kSeatListener, c);
  } else if (strcmp(iface, wl_data_device_manager_interface.name) == 0) {
    c->ddm = static_cast<wl_data_device_manager*>(bindAt(&wl_data_device_manager_interface, 3));
  }
}
void registryGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {registryGlobal, registryGlobalRemove};

bool parseArgs(Client* c, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fullscreen") {
      c->fullscreen = true;
    } else if (a == "--size" && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d", &c->width, &c->height) != 2 || c->width <= 0 || c->height <= 0) return false;
    } else if (a == "--colors" && i + 1 < argc) {
      c->colours.clear();
      std::string list = argv[++i];
      size_t at = 0;
      while (at <= list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::string hex = list.substr(at, end - at);
        char* stop = nullptr;
        const unsigned long v = strtoul(hex.c_str(), &stop, 16);
        if (hex.size() != 6 || *stop != '\0') return false;
        c->colours.push_back(static_cast<uint32_t>(v));
        at = end + 1;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Client c;
  if (!parseArgs(&c, argc, argv)) {
    fprintf(stderr, "usage: wl_test_client [--colors RRGGBB[,RRGGBB...]] [--size WxH | --fullscreen]\n");
    return 2;
  }
  c.display = wl_display_connect(nullptr);
  if (c.display == nullptr) {
    fprintf(stderr, "wl_test_client: cannot connect to the Wayland display\n");
    return 1;
  }
  c.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  c.registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(c.registry, &kRegistryListener, &c);
  wl_display_roundtrip(c.display);
  if (c.compositor == nullptr || c.shm == nullptr || c.wmBase == nullptr) {
    fprintf(stderr, "wl_test_client: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  if (c.ddm != nullptr && c.seat != nullptr) {
    c.dataDevice = wl_data_device_manager_get_data_device(c.ddm, c.seat);
    wl_data_device_add_listener(c.dataDevice, &kDeviceListener, &c);
  }
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdgSurface = xdg_wm_base_get_xdg_surface(c.wmBase, c.surface);
  xdg_surface_add_listener(c.xdgSurface, &kSurfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdgSurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
  xdg_toplevel_set_title(c.toplevel, "wl_test_client");
  xdg_toplevel_set_app_id(c.toplevel, "vormel.wl_test_client");
  if (c.fullscreen) xdg_toplevel_set_fullscreen(c.toplevel, nullptr);
  wl_surface_commit(c.surface);
  while (!c.closed && wl_display_dispatch(c.display) != -1) {
  }
  const int err = wl_display_get_error(c.display);
  wl_display_disconnect(c.display);
  if (err != 0 && !c.closed) {
    fprintf(stderr, "wl_test_client: connection to the compositor lost (error %d)\n", err);
    return 1;
  }
  return 0;
}
