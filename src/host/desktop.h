// What the host needs from the desktop it runs on: one record made at start
// by the platform factory (X11, the synthetic test pattern, later macOS) and
// handed to the host by the program's composition root, which keeps it in
// the host's context. Nothing under host/ includes a platform header; every
// platform service arrives through here.
//
// Contract: every member is always set and may be used from any thread; a
// default record offers nothing (the no* defaults below). `input` without an
// injector drops what it is given, `clipboard` without a pasteboard reads
// empty and drops writes. The release keepDisplayAwake returns acts once,
// however often it is called. `capture` outlives every pipeline started on
// it: the record outlives every session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "capture/capture.h"
#include "host/audio/audio_device.h"
#include "host/availability.h"
#include "host/shell/shell.h"
#include "host/transfer/file_manager.h"
#include "input/clipboard.h"
#include "input/input.h"

namespace vormel::host {

// The defaults of a desktop that offers nothing: a capture with no displays
// and no windows, input and a clipboard that drop what they are given, a
// display-wake hold that holds nothing, a spawner that refuses, never on AC,
// a file manager that knows no folders and no selection.
std::unique_ptr<capture::Capture> noCapture();
Result<std::function<void()>> noDisplayWake();
Result<Spawned> noTerminal(const std::string& shell, OutputSink sink);
std::shared_ptr<FileManager> noFileManager();

struct Desktop {
  std::string name;  // "x11", "synthetic"
  std::unique_ptr<capture::Capture> capture = noCapture();
  std::unique_ptr<input::RemoteInput> input = std::make_unique<input::RemoteInput>(nullptr);
  std::unique_ptr<input::Clipboard> clipboard = std::make_unique<input::Clipboard>(nullptr, nullptr);
  std::function<Result<std::function<void()>>()> keepDisplayAwake = noDisplayWake;
  SpawnFn spawnPty = noTerminal;
  PowerHooks power;  // AC power and the idle-sleep hold of server availability
  std::shared_ptr<FileManager> fileManager = noFileManager();  // drop folder, folder chooser, selection
  std::shared_ptr<AudioDevice> audio = noAudio();  // the output's sound, the virtual microphone
};

}  // namespace vormel::host
