#include "platform/desktop.h"

#include <cstdlib>

#include "base/log.h"
#include "capture/capture.h"
#include "platform/backend_choice.h"
#include "platform/linux/file_manager_linux.h"
#include "platform/linux/power.h"
#include "platform/linux/pty.h"
#include "platform/synthetic/capture_synthetic.h"
#include "platform/synthetic/pasteboard_memory.h"
#include "platform/synthetic/tone_audio.h"
#ifdef VORMEL_HAVE_PIPEWIRE
#include "platform/pipewire/pipewire_audio.h"
#endif
#ifdef VORMEL_HAVE_WAYLAND
#include "platform/wayland/capture_mutter.h"
#include "platform/wayland/capture_portal.h"
#include "platform/wayland/input_portal.h"
#include "platform/wayland/input_wayland.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pasteboard_wayland.h"
#include "platform/wayland/portal_session.h"
#endif
#ifdef VORMEL_HAVE_X11
#include "platform/x11/input_x11.h"
#include "platform/x11/pasteboard_x11.h"
#include "platform/x11/x11_backend.h"
#endif

namespace vormel::platform {
namespace {

// Back ends without a display to keep awake (the synthetic pattern) hold
// nothing; the release is still safe to call.
Result<std::function<void()>> holdNothing() { return std::function<void()>([] {}); }

// Server availability is the machine's, whatever desktop is served.
host::PowerHooks linuxPower() {
  return {.onAC = [] { return onACPower(); }, .acquire = preventIdleSystemSleep};
}

// The host's sound: PipeWire where it is built in; VORMEL_SYNTHETIC_AUDIO
// "tone" (440 Hz) or "silence" puts a generated source in its place.
std::shared_ptr<host::AudioDevice> hostAudio() {
  if (const char* s = std::getenv("VORMEL_SYNTHETIC_AUDIO"); s != nullptr && *s != 0) {
    std::string which = s;
    if (which == "tone" || which == "silence") {
      VLOG("audio: a generated {} in place of the host's sound", which);
      return std::make_shared<ToneAudio>(ToneOptions{.frequency = which == "tone" ? 440.0 : 0.0});
    }
    VLOG("audio: VORMEL_SYNTHETIC_AUDIO={} is neither tone nor silence; ignored", which);
  }
#ifdef VORMEL_HAVE_PIPEWIRE
  return pipewireAudio();
#else
  return host::noAudio("this host was built without PipeWire");
#endif
}

host::Desktop synthetic() {
  capture::SyntheticOptions opts;
  if (const char* layout = std::getenv("VORMEL_SYNTHETIC_LAYOUT"); layout != nullptr) opts.layoutPath = layout;
  auto made = capture::Capture::create([&](const capture::CaptureCallbacks& callbacks)
                                           -> Result<std::unique_ptr<capture::CaptureBackend>> {
    return std::make_unique<capture::SyntheticBackend>(callbacks, opts);
  });
  host::Desktop d;
  d.name = "synthetic";
  d.capture = std::move(*made);
  VLOG("input injection unavailable on the synthetic desktop: viewer input is dropped");
  d.clipboard = std::make_unique<input::Clipboard>(std::make_shared<input::MemoryPasteboard>(), nullptr);
  d.keepDisplayAwake = holdNothing;
  d.spawnPty = newPty;
  d.power = linuxPower();
  d.fileManager = std::make_shared<LinuxFileManager>();
  d.audio = hostAudio();
  return d;
}

#ifdef VORMEL_HAVE_WAYLAND
// GNOME through Mutter's remote-desktop session on the session bus; the
// capture, input and clipboard back ends share the one session.
Result<host::Desktop> gnome() {
  auto started = wayland::MutterSession::start();
  if (!started) return fail(started.error());
  std::shared_ptr<wayland::MutterSession> session = std::move(*started);
  auto cap = capture::Capture::create([&](const capture::CaptureCallbacks& callbacks)
                                          -> Result<std::unique_ptr<capture::CaptureBackend>> {
    return std::make_unique<wayland::MutterCaptureBackend>(callbacks, session);
  });
  if (!cap) return fail(cap.error());
  host::Desktop d;
  d.name = "gnome";
  d.capture = std::move(*cap);
  // The clipboard first: text the layout lacks is typed through it.
  std::shared_ptr<wayland::MutterPasteboard> board;
  if (auto pb = wayland::MutterPasteboard::create(session)) {
    board = *pb;
  } else {
    VLOG("clipboard unavailable on GNOME: {}", pb.error().message());
  }
  auto injector = std::make_shared<wayland::WaylandInjector>(session, board);
  d.input = std::make_unique<input::RemoteInput>(injector);
  d.clipboard = std::make_unique<input::Clipboard>(board, injector);
  d.keepDisplayAwake = holdNothing;
  d.spawnPty = newPty;
  d.power = linuxPower();
  d.fileManager = std::make_shared<LinuxFileManager>();
  d.audio = hostAudio();
  return d;
}

// Other Wayland compositors through the desktop portal: the screens its user
// granted (once; the restore token beside vormel.ini keeps the permission),
// input through its remote desktop where it offers one.
Result<host::Desktop> portal() {
  wayland::PortalOptions o;
  o.tokenPath = wayland::RestoreTokenStore::defaultPath();
  auto started = wayland::PortalSession::start(o);
  if (!started) return fail(started.error());
  std::shared_ptr<wayland::PortalSession> session = std::move(*started);
  auto cap = capture::Capture::create([&](const capture::CaptureCallbacks& callbacks)
                                          -> Result<std::unique_ptr<capture::CaptureBackend>> {
    return std::make_unique<wayland::PortalCaptureBackend>(callbacks, session);
  });
  if (!cap) return fail(cap.error());
  host::Desktop d;
  d.name = "portal";
  d.capture = std::move(*cap);
  // Without a remote desktop the session has logged why input is unavailable.
  std::shared_ptr<input::Injector> injector;
  if (session->inputAvailable()) injector = std::make_shared<wayland::PortalInjector>(session);
  VLOG("clipboard sync unavailable: the desktop portal offers no clipboard to this host");
  d.input = std::make_unique<input::RemoteInput>(injector);
  d.clipboard = std::make_unique<input::Clipboard>(nullptr, nullptr);
  d.keepDisplayAwake = holdNothing;
  d.spawnPty = newPty;
  d.power = linuxPower();
  d.fileManager = std::make_shared<LinuxFileManager>();
  d.audio = hostAudio();
  return d;
}
#endif

}  // namespace

Result<host::Desktop> createDesktop(const std::string& which) {
  if (which == "synthetic") {
    VLOG("capture back end: synthetic (chosen on the command line)");
    return synthetic();
  }
  // "auto" asks the session: GNOME's remote desktop where Mutter offers it,
  // the desktop portal in another Wayland session, else X11; x11Reason says
  // why X11 when it is not the obvious choice.
  std::string x11Reason = which == "x11" ? "chosen on the command line" : "an X display is open";
  std::string wanted = which;  // "gnome", "portal" or "x11" once "auto" is decided
  std::string reason = "chosen on the command line";
  if (which == "auto") {
    const BackendChoice choice = chooseBackend(sessionFacts());
    wanted = choice.name;
    reason = choice.reason;
    if (wanted == "x11") x11Reason = choice.reason;
  }
  if (wanted == "gnome" || wanted == "portal") {
#ifdef VORMEL_HAVE_WAYLAND
    auto d = wanted == "gnome" ? gnome() : portal();
    if (d) {
      VLOG("capture back end: {} ({})", wanted, reason);
      return d;
    }
    if (which == wanted) return fail(Error::wrap("capture back end " + wanted + " is not available", d.error()));
    VLOG("capture back end {} did not start ({}); trying X11", wanted, d.error().message());
    x11Reason = wanted == "gnome" ? "GNOME's remote desktop did not start" : "the desktop portal did not start";
#else
    if (which == wanted) return fail("capture back end " + wanted + " is not available in this build");
#endif
  }
#ifdef VORMEL_HAVE_X11
  // The hold is taken on the display the capture uses; the back end lives
  // as long as the desktop's capture.
  const capture::X11Backend* backend = nullptr;
  auto x11 = capture::Capture::create([&](const capture::CaptureCallbacks& callbacks)
                                          -> Result<std::unique_ptr<capture::CaptureBackend>> {
    auto made = capture::X11Backend::create(callbacks);
    if (!made) return fail(made.error());
    backend = made->get();
    return std::move(*made);
  });
  if (x11) {
    VLOG("capture back end: x11 ({})", x11Reason);
    host::Desktop d;
    d.name = "x11";
    d.capture = std::move(*x11);
    std::shared_ptr<input::Injector> injector;
    if (auto made = input::X11Injector::create()) {
      injector = std::move(*made);
    } else {
      VLOG("input injection unavailable: {}", made.error().message());
    }
    std::shared_ptr<input::Pasteboard> board;
    if (auto made = input::X11Pasteboard::create()) {
      board = std::move(*made);
    } else {
      VLOG("clipboard sync unavailable: {}", made.error().message());
    }
    d.input = std::make_unique<input::RemoteInput>(injector);
    d.clipboard = std::make_unique<input::Clipboard>(std::move(board), std::move(injector));
    // On X11 the screen saver and DPMS are suspended while capturing.
    d.keepDisplayAwake = [backend] { return backend->keepDisplayAwake(); };
    d.spawnPty = newPty;
    d.power = linuxPower();
    d.fileManager = std::make_shared<LinuxFileManager>();
    d.audio = hostAudio();
    return d;
  }
  if (which == "x11") return fail(Error::wrap("capture back end x11 is not available", x11.error()));
  VLOG("capture back end: synthetic ({}; the picture is a test pattern)", x11.error().message());
#else
  if (which == "x11") return fail("capture back end x11 is not available in this build");
  VLOG("capture back end: synthetic (no X11 back end in this build; the picture is a test pattern)");
#endif
  return synthetic();
}

}  // namespace vormel::platform
