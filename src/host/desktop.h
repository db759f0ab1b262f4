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

struct Desktop {
  std::string name;  // "x11", "synthetic"
  std::unique_ptr<capture::CaptureBackend> capture;
  std::shared_ptr<input::Injector> injector;
  std::shared_ptr<input::Pasteboard> pasteboard;
  std::function<Result<std::function<void()>>()> keepDisplayAwake;
  SpawnFn spawnPty;
  PowerHooks power;  // AC power and the idle-sleep hold of server availability
  std::shared_ptr<FileManager> fileManager;  // drop folder, folder chooser, selection
};

// Makes the desktop the host serves: installs its capture back end, injector
// and pasteboard as the process's native side and keeps the rest for the
// features. Called once by the composition root before the listener starts
// (tests call it again between cases).
void useDesktop(Desktop desktop);

// The display-wake hold of the desktop in use (a no-op hold before
// useDesktop).
Result<std::function<void()>> keepDisplayAwake();
// The pseudo-terminal spawner of the desktop in use.
SpawnFn ptySpawner();
// The file manager of the desktop in use; never null (before useDesktop,
// one that knows no folders and no selection).
std::shared_ptr<FileManager> fileManager();
// The power hooks of the desktop in use (before useDesktop: never on AC).
PowerHooks powerHooks();

}  // namespace vormel::host
