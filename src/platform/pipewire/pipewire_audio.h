// The host's sound through PipeWire: a capture stream on the default output's
// monitor (stream.capture.sink; the session manager moves it along when the
// default output changes) and a virtual source "Vormel microphone"
// (media.class Audio/Source) that desktop programs can pick.
//
// Threads: each capture and each microphone source runs its own PipeWire
// thread loop, stopped and joined when its handle is destroyed; the capture's
// sink runs there.
#pragma once

#include <memory>

#include "host/audio/audio_device.h"

namespace vormel::platform {

// The device; `available` looks for the PipeWire server's socket
// ($PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR, $PIPEWIRE_REMOTE or
// "pipewire-0").
std::shared_ptr<host::AudioDevice> pipewireAudio();

}  // namespace vormel::platform
