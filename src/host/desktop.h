// What the host needs from the desktop it runs on: one record made at start
// by the platform factory (X11, the synthetic test pattern, later macOS) and
// handed to the host by the program's composition root. Nothing under host/
// includes a platform header; every platform service arrives through here.
//
// Contract: `capture` is always set; `injector` and `pasteboard` may be null
// (input is then dropped with one log line, clipboard sync is off).
// `keepDisplayAwake`, `spawnPty`, `fileManager` and both power hooks are always set and may be called from any
// thread; the release keepDisplayAwake returns acts once, however often it is
// called.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "capture/backend.h"
#include "host/availability.h"
#include "host/shell/shell.h"
#include "host/transfer/file_manager.h"
#include "input/input.h"
#include "input/pasteboard.h"

namespace vormel::host {

// The defaults of a desktop that offers nothing: a display-wake hold that
// holds nothing, a spawner that refuses, never on AC, a file manager that
// knows no folders and no selection.
Result<std::function<void()>> noDisplayWake();
Result<Spawned> noTerminal(const std::string& shell, OutputSink sink);
std::shared_ptr<FileManager> noFileManager();

struct Desktop {
  std::string name;  // "x11", "synthetic"
  std::unique_ptr<capture::CaptureBackend> capture;
  std::shared_ptr<input::Injector> injector;
  std::shared_ptr<input::Pasteboard> pasteboard;
  std::function<Result<std::function<void()>>()> keepDisplayAwake = noDisplayWake;
  SpawnFn spawnPty = noTerminal;
  PowerHooks power;  // AC power and the idle-sleep hold of server availability
  std::shared_ptr<FileManager> fileManager = noFileManager();  // drop folder, folder chooser, selection
};

// Hands the desktop's capture back end, injector and pasteboard to the
// capture and input layers, which still keep them process-wide (the rest of
// the record stays with the caller's context). Called once by the
// composition root before the listener starts (tests call it again between
// cases).
void installDesktopBackends(Desktop& desktop);

}  // namespace vormel::host
