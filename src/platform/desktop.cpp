#include "platform/desktop.h"

#include <cstdlib>

#include "base/log.h"
#include "capture/capture.h"
#include "platform/linux/file_manager_linux.h"
#include "platform/linux/power.h"
#include "platform/linux/pty.h"
#include "platform/synthetic/capture_synthetic.h"
#include "platform/synthetic/pasteboard_memory.h"
#include "platform/synthetic/tone_audio.h"
#ifdef VORMEL_HAVE_PIPEWIRE
#include "platform/pipewire/pipewire_audio.h"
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

}  // namespace

Result<host::Desktop> createDesktop(const std::string& which) {
  if (which == "synthetic") {
    VLOG("capture back end: synthetic (chosen on the command line)");
    return synthetic();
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
    VLOG("capture back end: x11 ({})", which == "x11" ? "chosen on the command line"
                                                       : "an X display is open");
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
