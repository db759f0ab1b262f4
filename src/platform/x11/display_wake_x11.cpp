// Our headers first: Xlib defines Status as a macro.
#include "platform/x11/display_wake_x11.h"
#include "platform/x11/x11_util.h"
#include "base/log.h"
#include "base/io.h"
#include "base/paths.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#undef Status

namespace vormel::x11 {
namespace {

// What a hold changes, as it was before.
struct Saved {
  int timeout = 0, interval = 0, blanking = 0, exposures = 0;
  bool dpms = false;       // the server has DPMS
  bool dpmsWasOn = false;  // DPMS was enabled
};

constexpr const char* kFileTag = "vormel-display-wake-1";

// The display's name without the screen number: ":1" and ":1.0" are one
// server, hence one file.
std::string serverName(::Display* dpy) {
  std::string name = DisplayString(dpy);
  if (auto colon = name.rfind(':'); colon != std::string::npos) {
    if (auto dot = name.find('.', colon); dot != std::string::npos) name.resize(dot);
  }
  return name;
}

std::string stateFile(const std::string& stateDir, const std::string& server) {
  std::string safe;
  for (char c : server) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_');
  return (stateDir.empty() ? logsDir() : stateDir) + "/display-wake-" + safe;
}

std::optional<Saved> readSaved(const std::string& path) {
  std::ifstream in(path);
  std::string tag;
  long pid = 0;
  Saved s;
  int dpms = 0, wasOn = 0;
  if (!(in >> tag >> pid >> s.timeout >> s.interval >> s.blanking >> s.exposures >> dpms >> wasOn) ||
      tag != kFileTag) {
    return std::nullopt;
  }
  s.dpms = dpms != 0;
  s.dpmsWasOn = wasOn != 0;
  return s;
}

// Written through a temporary file and a rename, so a crash leaves either
// no file or a whole one.
bool writeSaved(const std::string& path, const Saved& s) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ostringstream text;
  text << kFileTag << ' ' << ::getpid() << ' ' << s.timeout << ' ' << s.interval << ' ' << s.blanking << ' '
       << s.exposures << ' ' << (s.dpms ? 1 : 0) << ' ' << (s.dpmsWasOn ? 1 : 0) << '\n';
  return atomicReplace(path, text.str(), 0600).has_value();
}

Saved current(::Display* dpy) {
  Saved s;
  XGetScreenSaver(dpy, &s.timeout, &s.interval, &s.blanking, &s.exposures);
  int ev = 0, err = 0;
  if (DPMSQueryExtension(dpy, &ev, &err) && DPMSCapable(dpy)) {
    s.dpms = true;
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    s.dpmsWasOn = enabled;
  }
  return s;
}

void apply(::Display* dpy, const Saved& s) {
  XSetScreenSaver(dpy, s.timeout, s.interval, s.blanking, s.exposures);
  if (s.dpms && s.dpmsWasOn) DPMSEnable(dpy);
  XSync(dpy, False);
}

// User activity first, then the suspension.
void hold(::Display* dpy, const Saved& before) {
  XResetScreenSaver(dpy);
  XSetScreenSaver(dpy, 0, before.interval, before.blanking, before.exposures);
  if (before.dpms) {
    DPMSForceLevel(dpy, DPMSModeOn);
    DPMSDisable(dpy);
  }
  XSync(dpy, False);
}

// The holds of this process, by state file. A held display's file records
// the settings from before the first hold.
struct Holds {
  std::mutex mu;
  std::map<std::string, std::pair<int, Saved>> held;  // count, settings before
};

Holds& holds() {
  static Holds* h = new Holds;  // released holds may run during exit
  return *h;
}

// Puts a leftover file's settings back and removes it; mu of holds() held.
bool restoreLeftover(::Display* dpy, const std::string& path, const std::string& server) {
  auto saved = readSaved(path);
  if (!saved) return false;
  apply(dpy, *saved);
  ::unlink(path.c_str());
  VLOG("power: restored the screen saver and DPMS settings of {} left by an unreleased display-wake hold",
       server);
  return true;
}

}  // namespace

bool restoreDisplayWake(const std::string& display, const std::string& stateDir) {
  ::Display* dpy = openDisplay(display);
  if (dpy == nullptr) return false;
  const std::string server = serverName(dpy);
  const std::string path = stateFile(stateDir, server);
  bool restored = false;
  {
    std::lock_guard lock(holds().mu);
    if (!holds().held.contains(path)) restored = restoreLeftover(dpy, path, server);
  }
  closeDisplay(dpy);
  return restored;
}

Result<std::function<void()>> keepDisplayAwake(const std::string& display, const std::string& stateDir) {
  ::Display* dpy = openDisplay(display);
  if (dpy == nullptr) return fail("display activation failed (cannot open the X display)");
  const std::string server = serverName(dpy);
  const std::string path = stateFile(stateDir, server);
  {
    std::lock_guard lock(holds().mu);
    auto it = holds().held.find(path);
    if (it != holds().held.end()) {
      ++it->second.first;
      XResetScreenSaver(dpy);  // still counts as user activity
      XSync(dpy, False);
    } else {
      // Not held by us: a file here is a dead holder's, and its settings
      // are the ones to come back to.
      restoreLeftover(dpy, path, server);
      const Saved before = current(dpy);
      if (!writeSaved(path, before)) {
        VLOG("power: cannot record the display settings in {}; a crash would leave the display awake", path);
      }
      hold(dpy, before);
      holds().held.emplace(path, std::make_pair(1, before));
    }
  }
  closeDisplay(dpy);

  auto released = std::make_shared<std::once_flag>();
  return std::function<void()>([released, path, display] {
    std::call_once(*released, [&] {
      std::lock_guard lock(holds().mu);
      auto it = holds().held.find(path);
      if (it == holds().held.end() || --it->second.first > 0) return;
      const Saved before = it->second.second;
      holds().held.erase(it);
      // The hold's own connection is long closed; the server may even have
      // gone, and then the file stays for the next start.
      ::Display* d = openDisplay(display);
      if (d == nullptr) return;
      apply(d, before);
      closeDisplay(d);
      ::unlink(path.c_str());
    });
  });
}

}  // namespace vormel::x11
