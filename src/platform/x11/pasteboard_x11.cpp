#include "platform/x11/pasteboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#include "platform/x11/x11_util.h"
#include "base/log.h"
#include "base/task.h"
#include "input/clipboard.h"

namespace vormel::input {

namespace {

using Clock = std::chrono::steady_clock;

// Values above this move in INCR steps of this size.
constexpr size_t kIncrChunk = 256 * 1024;
// A read gives up when the owner is silent this long (between INCR steps too).
constexpr auto kReadTimeout = std::chrono::seconds(3);
// Largest value read from another owner.
constexpr size_t kMaxRead = size_t{64} << 20;
// An outgoing INCR transfer whose requestor stopped asking is dropped.
constexpr auto kIncrAbandon = std::chrono::seconds(30);
// How often a pasteboard whose X server went away tries to reach it again.
constexpr auto kReconnectInterval = std::chrono::seconds(1);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///a%20b" -> "/a b"; "" for anything but a local file URI.
std::string pathOfFileURI(std::string_view uri) {
  if (!uri.starts_with("file://")) return "";
  uri.remove_prefix(7);
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || host != name) return "";
  }
  uri.remove_prefix(slash);
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int hi = hexValue(uri[i + 1]), lo = hexValue(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(uri[i]);
  }
  return out;
}

std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int maskShift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

struct X11Pasteboard::Impl {
  std::string display;     // as given to create()
  ::Display* dpy = nullptr;  // null while the server is unreachable
  ::Window win = 0;
  int fixesEvent = 0;
  int wakeFd = -1;
  Atom clipboard, targets, utf8, textPlainUTF8, textPlain, text, png, uriList, incr, prop, wmClass;
  std::atomic<uint32_t> seq{0};

  // Event thread only: what we offer while we own the selection.
  bool owner = false;
  std::string ownText;
  std::vector<uint8_t> ownPNG;
  // PRIMARY is taken only for a paste into a terminal, with the text pasted.
  bool primaryOwner = false;
  std::string primaryText;

  struct Outgoing {
    ::Window requestor;
    Atom property, type;
    std::shared_ptr<const std::vector<uint8_t>> data;
    size_t off = 0;
    Clock::time_point last;
  };
  std::vector<Outgoing> outgoing;  // event thread only

  ~Impl() {
    disconnect();
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // The connection, its hidden window and atoms, and the selection events.
  Result<void> connect() {
    dpy = x11::openDisplay(display);
    if (dpy == nullptr) return fail("pasteboard: cannot open X display " + display);
    int fixesError = 0;
    if (!XFixesQueryExtension(dpy, &fixesEvent, &fixesError)) {
      disconnect();
      return fail("pasteboard: no XFIXES");
    }
    ::Display* d = dpy;
    win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win, PropertyChangeMask);
    auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    utf8 = atom("UTF8_STRING");
    textPlainUTF8 = atom("text/plain;charset=utf-8");
    textPlain = atom("text/plain");
    text = atom("TEXT");
    png = atom("image/png");
    uriList = atom("text/uri-list");
    incr = atom("INCR");
    prop = atom("VORMEL_CLIPBOARD");
    wmClass = atom("WM_CLASS");
    XFixesSelectSelectionInput(d, win, clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    if (x11::connectionLost(d)) {
      disconnect();
      return fail("pasteboard: lost the X display while connecting");
    }
    return {};
  }

  // Forgets the connection and everything that lived on its server.
  void disconnect() {
    if (dpy != nullptr) {
      if (win != 0 && !x11::connectionLost(dpy)) XDestroyWindow(dpy, win);
      x11::closeDisplay(dpy);
    }
    dpy = nullptr;
    win = 0;
    owner = false;
    ownText.clear();
    ownPNG.clear();
    primaryOwner = false;
    primaryText.clear();
    outgoing.clear();
  }

  void handleEvent(XEvent& ev) {
    if (ev.type == fixesEvent + XFixesSelectionNotify) {
      auto* e = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      if (e->selection == clipboard && e->owner != win) seq.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) {
          owner = false;
          ownText.clear();
          ownPNG.clear();
        } else if (ev.xselectionclear.selection == XA_PRIMARY) {
          primaryOwner = false;
          primaryText.clear();
        }
        break;
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continueIncr(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  bool isTextTarget(Atom t) const {
    return t == utf8 || t == XA_STRING || t == text || t == textPlain || t == textPlainUTF8;
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = req.display;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.time = req.time;
    n.property = None;
    const Atom property = req.property == None ? req.target : req.property;
    if (primaryOwner && req.selection == XA_PRIMARY) {
      if (req.target == targets) {
        const Atom list[] = {targets, utf8, XA_STRING, text, textPlainUTF8, textPlain};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), static_cast<int>(std::size(list)));
        n.property = property;
      } else if (isTextTarget(req.target)) {
        Atom type = req.target == text ? utf8 : req.target;
        send(req.requestor, property, type,
             std::make_shared<const std::vector<uint8_t>>(primaryText.begin(), primaryText.end()));
        n.property = property;
      }
    } else if (owner && req.selection == clipboard) {
      if (req.target == targets) {
        std::vector<Atom> list = {targets};
        if (!ownText.empty()) list.insert(list.end(), {utf8, XA_STRING, text, textPlainUTF8, textPlain});
        if (!ownPNG.empty()) list.push_back(png);
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        n.property = property;
      } else if (isTextTarget(req.target) && !ownText.empty()) {
        Atom type = req.target == text ? utf8 : req.target;
        send(req.requestor, property, type,
             std::make_shared<const std::vector<uint8_t>>(ownText.begin(), ownText.end()));
        n.property = property;
      } else if (req.target == png && !ownPNG.empty()) {
        send(req.requestor, property, png, std::make_shared<const std::vector<uint8_t>>(ownPNG));
        n.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
    XFlush(dpy);
  }

  void send(::Window requestor, Atom property, Atom type, std::shared_ptr<const std::vector<uint8_t>> data) {
    if (data->size() <= kIncrChunk) {
      XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace, data->data(),
                      static_cast<int>(data->size()));
      return;
    }
    // The requestor deletes the property after each step; its deletion is
    // our cue for the next one.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    long total = static_cast<long>(data->size());
    XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&total), 1);
    std::erase_if(outgoing, [&](const Outgoing& o) {
      return o.requestor == requestor && o.property == property;
    });
    outgoing.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
  }

  void continueIncr(::Window w, Atom property) {
    const auto now = Clock::now();
    for (auto it = outgoing.begin(); it != outgoing.end();) {
      if (it->requestor == w && it->property == property) {
        size_t n = std::min(kIncrChunk, it->data->size() - it->off);
        XChangeProperty(dpy, w, property, it->type, 8, PropModeReplace, it->data->data() + it->off,
                        static_cast<int>(n));
        it->off += n;
        it->last = now;
        if (n == 0) {
          XSelectInput(dpy, w, NoEventMask);
          it = outgoing.erase(it);
        }
        XFlush(dpy);
        return;
      }
      if (now - it->last > kIncrAbandon) {
        it = outgoing.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The whole property on our window, deleted after reading.
  std::vector<uint8_t> takeProperty(Atom* type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<uint8_t> out;
    if (XGetWindowProperty(dpy, win, prop, 0, static_cast<long>(kMaxRead / 4), True, AnyPropertyType, &actual,
                           &format, &items, &after, &data) == Success) {
      size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      if (data != nullptr) out.assign(data, data + items * unit);
    }
    if (data != nullptr) XFree(data);
    *type = actual;
    return out;
  }

  // Asks the owner for target and waits for the value, serving other
  // clients meanwhile; nullopt when refused, too large or silent.
  std::optional<std::vector<uint8_t>> convert(Atom target) {
    if (dpy == nullptr || XGetSelectionOwner(dpy, clipboard) == None) return std::nullopt;
    XDeleteProperty(dpy, win, prop);
    XConvertSelection(dpy, clipboard, target, prop, win, CurrentTime);
    XFlush(dpy);
    auto deadline = Clock::now() + kReadTimeout;
    bool incremental = false;
    std::vector<uint8_t> data;
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      if (x11::connectionLost(dpy)) return std::nullopt;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (!incremental && ev.type == SelectionNotify && ev.xselection.requestor == win &&
            ev.xselection.selection == clipboard) {
          if (ev.xselection.property == None) return std::nullopt;
          Atom type = None;
          auto bytes = takeProperty(&type);
          if (type != incr) return bytes;
          incremental = true;  // deleting the INCR property started the steps
          deadline = Clock::now() + kReadTimeout;
          continue;
        }
        if (incremental && ev.type == PropertyNotify && ev.xproperty.window == win && ev.xproperty.atom == prop &&
            ev.xproperty.state == PropertyNewValue) {
          Atom type = None;
          auto bytes = takeProperty(&type);
          XFlush(dpy);
          if (bytes.empty()) return data;
          if (data.size() + bytes.size() > kMaxRead) return std::nullopt;
          data.insert(data.end(), bytes.begin(), bytes.end());
          deadline = Clock::now() + kReadTimeout;
          continue;
        }
        handleEvent(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{xfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (p.revents & (POLLHUP | POLLERR)) XPending(dpy);  // finds the loss
    }
  }

  // Whether the owner lists target among its TARGETS (some owners answer
  // every target with the same bytes, so a direct request proves nothing).
  bool offers(Atom target) {
    auto list = targetList();
    return list && std::find(list->begin(), list->end(), target) != list->end();
  }
  // The owner's TARGETS, or nullopt when it does not answer them.
  std::optional<std::vector<Atom>> targetList() {
    auto list = convert(targets);
    if (!list) return std::nullopt;
    std::vector<Atom> out(list->size() / sizeof(long));
    for (size_t i = 0; i < out.size(); ++i) {
      long a;
      std::memcpy(&a, list->data() + i * sizeof(long), sizeof(long));
      out[i] = static_cast<Atom>(a);
    }
    return out;
  }

  void own(const std::string& t, std::span<const uint8_t> image) {
    if (dpy == nullptr) return;  // nobody to offer it to
    ownText = t;
    ownPNG.assign(image.begin(), image.end());
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    owner = XGetSelectionOwner(dpy, clipboard) == win;
    if (!owner) VLOG("clipboard: could not own the X CLIPBOARD selection");
    seq.fetch_add(1);
  }

  // Offers text as the PRIMARY selection too (what xterm pastes on
  // Shift+Insert).
  bool ownPrimary(const std::string& t) {
    if (dpy == nullptr || t.empty()) return false;
    primaryText = t;
    XSetSelectionOwner(dpy, XA_PRIMARY, win, CurrentTime);
    primaryOwner = XGetSelectionOwner(dpy, XA_PRIMARY) == win;
    return primaryOwner;
  }

  // The class (second string of WM_CLASS) of w, lower-cased; "" when unset.
  std::string classOf(::Window w) {
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint) == 0) return "";
    std::string cls = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    std::ranges::transform(cls, cls.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return cls;
  }

  // The class of the application that receives keys: the focus window or,
  // when focus follows the pointer (PointerRoot), the window under the
  // pointer. Walks up from the focus (a widget inside the client) and down
  // the pointer's chain (a window manager's frame around the client) to the
  // first window that names its class.
  std::string focusedClass() {
    if (dpy == nullptr) return "";
    ::Window root = DefaultRootWindow(dpy);
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus != None && focus != PointerRoot && focus != root) {
      for (::Window w = focus; w != None && w != root;) {
        if (auto cls = classOf(w); !cls.empty()) return cls;
        ::Window r = 0, parent = None, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(dpy, w, &r, &parent, &kids, &n) == 0) break;
        if (kids != nullptr) XFree(kids);
        w = parent;
      }
    }
    // Down from the root along the pointer, a bounded number of levels.
    ::Window w = root;
    for (int depth = 0; depth < 16; ++depth) {
      ::Window r = 0, child = None;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(dpy, w, &r, &child, &rx, &ry, &wx, &wy, &mask) == 0 || child == None) break;
      w = child;
      if (auto cls = classOf(w); !cls.empty()) return cls;
    }
    return "";
  }

  // A region of the display (the first one when the ID is unknown), from
  // the monitor's origin.
  std::vector<uint8_t> grab(uint32_t displayID, int x, int y, int w, int h) {
    if (dpy == nullptr) return {};
    const auto mons = x11::monitors(dpy);
    const x11::Monitor* pick = &mons.front();
    for (const auto& m : mons) {
      if (m.id == displayID) pick = &m;
    }
    x += pick->x;
    y += pick->y;
    ::Window root = DefaultRootWindow(dpy);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, root, &attrs) == 0) return {};
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + w, attrs.width), y1 = std::min(y + h, attrs.height);
    if (x1 <= x0 || y1 <= y0) return {};
    XImage* img = XGetImage(dpy, root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    Image out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.rgba.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
    const int rs = maskShift(img->red_mask), gs = maskShift(img->green_mask), bs = maskShift(img->blue_mask);
    for (int r = 0; r < out.height; ++r) {
      for (int c = 0; c < out.width; ++c) {
        unsigned long px = XGetPixel(img, c, r);
        uint8_t* p = &out.rgba[(static_cast<size_t>(r) * static_cast<size_t>(out.width) + static_cast<size_t>(c)) * 4];
        p[0] = static_cast<uint8_t>((px & img->red_mask) >> rs);
        p[1] = static_cast<uint8_t>((px & img->green_mask) >> gs);
        p[2] = static_cast<uint8_t>((px & img->blue_mask) >> bs);
        p[3] = 255;
      }
    }
    XDestroyImage(img);
    auto encoded = encodePNG(out);
    return encoded ? std::move(*encoded) : std::vector<uint8_t>{};
  }
};

Result<std::shared_ptr<X11Pasteboard>> X11Pasteboard::create(const std::string& display) {
  x11::initXlib();
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  if (auto st = impl->connect(); !st) return fail(st.error());
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return fail(posixError("pasteboard: eventfd", errno));
  return std::shared_ptr<X11Pasteboard>(new X11Pasteboard(std::move(impl)));
}

X11Pasteboard::X11Pasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  thread_ = std::jthread(guarded("pasteboard", [this](std::stop_token stop) {
    // Also when a fault ends the loop early: later calls must not wait for
    // a thread that has gone, and queued ones are released (their promises
    // break). After a normal end there is nothing left to do here.
    struct Ended {
      X11Pasteboard* pb;
      ~Ended() {
        std::lock_guard lock(pb->jobsMu_);
        pb->ended_ = true;
        pb->jobs_.clear();
      }
    } ended{this};
    Impl& m = *impl_;
    auto lastConnect = Clock::now();
    auto runJobs = [this] {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(jobsMu_);
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) j();
    };
    while (!stop.stop_requested()) {
      // Before the jobs: none of them may act on a selection that went with
      // its server (a new server starts with an empty one).
      if (m.dpy != nullptr && x11::connectionLost(m.dpy)) {
        m.disconnect();
        lastConnect = Clock::now();
      }
      if (m.dpy == nullptr && Clock::now() - lastConnect >= kReconnectInterval) {
        lastConnect = Clock::now();
        if (m.connect()) m.seq.fetch_add(1);
      }
      runJobs();
      while (m.dpy != nullptr && XPending(m.dpy) > 0) {
        XEvent ev;
        XNextEvent(m.dpy, &ev);
        m.handleEvent(ev);
      }
      // Without a connection only jobs and the reconnection timer wake us.
      pollfd p[2] = {{m.wakeFd, POLLIN, 0}, {m.dpy != nullptr ? ConnectionNumber(m.dpy) : -1, POLLIN, 0}};
      ::poll(p, 2, 500);
      if (p[0].revents & POLLIN) {
        uint64_t v;
        (void)::read(m.wakeFd, &v, sizeof v);
      }
      if (m.dpy != nullptr && (p[1].revents & (POLLHUP | POLLERR))) XPending(m.dpy);  // finds the loss
    }
    {
      std::lock_guard lock(jobsMu_);
      ended_ = true;
    }
    runJobs();
  }));
}

X11Pasteboard::~X11Pasteboard() {
  thread_.request_stop();
  uint64_t one = 1;
  (void)::write(impl_->wakeFd, &one, sizeof one);
  thread_.join();
}

bool X11Pasteboard::call(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  {
    std::lock_guard lock(jobsMu_);
    if (ended_) return false;
    jobs_.push_back([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
  }
  uint64_t one = 1;
  (void)::write(impl_->wakeFd, &one, sizeof one);
  fut.wait();
  return true;
}

uint32_t X11Pasteboard::pbSequence() { return impl_->seq.load(); }

std::string X11Pasteboard::pbReadText() {
  std::string out;
  call([&] {
    Impl& m = *impl_;
    if (m.owner) {
      out = m.ownText;
      return;
    }
    // Only the text forms the owner lists: owners that answer every target
    // with their data would otherwise hand an image over as "text". An owner
    // without TARGETS is asked directly.
    auto list = m.targetList();
    auto listed = [&](Atom a) { return !list || std::find(list->begin(), list->end(), a) != list->end(); };
    if (auto v = listed(m.utf8) ? m.convert(m.utf8) : std::nullopt) {
      out.assign(v->begin(), v->end());
    } else if (auto s = listed(XA_STRING) ? m.convert(XA_STRING) : std::nullopt) {
      out = latin1ToUTF8(std::string(s->begin(), s->end()));
    }
  });
  return out;
}

void X11Pasteboard::pbWriteText(const std::string& text) { pbWriteContent(text, {}); }

std::vector<std::string> X11Pasteboard::pbReadFiles() {
  std::string list;
  call([&] {
    Impl& m = *impl_;
    if (m.owner) return;  // we never offer files
    if (!m.offers(m.uriList)) return;
    if (auto v = m.convert(m.uriList)) list.assign(v->begin(), v->end());
  });
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view line(list.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto p = pathOfFileURI(line); !p.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<uint8_t> X11Pasteboard::pbReadImage() {
  std::vector<uint8_t> out;
  call([&] {
    Impl& m = *impl_;
    if (m.owner) {
      out = m.ownPNG;
      return;
    }
    if (!m.offers(m.png)) return;
    if (auto v = m.convert(m.png); v && readPNGHeader(*v)) out = std::move(*v);
  });
  return out;
}

bool X11Pasteboard::pbWriteImage(std::span<const uint8_t> png) {
  if (!readPNGHeader(png)) return false;
  call([&] { impl_->own("", png); });
  return true;
}

void X11Pasteboard::pbWriteContent(const std::string& text, std::span<const uint8_t> png) {
  call([&] { impl_->own(text, png); });
}

std::vector<uint8_t> X11Pasteboard::pbCaptureRegion(uint32_t displayID, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return {};
  std::vector<uint8_t> out;
  call([&] { out = impl_->grab(displayID, x, y, w, h); });
  return out;
}

namespace {

// Terminals take Ctrl+V as a literal control character (the next key then
// arrives quoted); they paste on Shift+Insert. Classes as their WM_CLASS
// gives them, lower-cased.
bool isTerminalClass(std::string_view cls) {
  static constexpr std::string_view kTerminals[] = {
      "xterm",          "uxterm",      "urxvt",         "rxvt",      "gnome-terminal", "gnome-terminal-server",
      "konsole",        "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal",   "terminator",
      "tilix",          "alacritty",   "kitty",         "st",        "st-256color",    "org.wezfurlong.wezterm",
      "foot",           "terminology", "sakura",        "guake",     "kgx",            "org.gnome.console",
      "com.mitchellh.ghostty", "xiterm", "eterm", "aterm"};
  return std::ranges::find(kTerminals, cls) != std::end(kTerminals);
}

}  // namespace

PasteKeystroke X11Pasteboard::pbPreparePaste() {
  // The text being pasted is what we offer on CLIPBOARD; into a terminal it
  // goes as PRIMARY too, since xterm's Shift+Insert pastes PRIMARY while
  // most others paste CLIPBOARD.
  bool terminal = false;
  call([&] {
    Impl& m = *impl_;
    if (!isTerminalClass(m.focusedClass())) return;
    std::string t = m.owner ? m.ownText : "";
    if (t.empty()) {
      if (auto v = m.convert(m.utf8)) t.assign(v->begin(), v->end());
    }
    terminal = m.ownPrimary(t);
  });
  return terminal ? PasteKeystroke::kShiftInsert : PasteKeystroke::kControlV;
}

}  // namespace vormel::input
