// `vormel-client audio SECONDS --out FILE.wav`: records the host's sound over
// a tools session (the live viewer is left alone) into a 48 kHz stereo WAV.
// Packets are placed by their capture time: a gap (DTX silence, a lost
// packet) is silence of its length at its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "protocol/secure_channel.h"

namespace vormel::client {

struct AudioRecordResult {
  uint64_t packets = 0;  // audio messages received
  uint64_t bytes = 0;    // their size
  uint64_t frames = 0;   // samples per channel written
  uint64_t skipped = 0;  // packets that did not parse or decode, or came too late
};

// Asks for the host's sound, records `duration` of it into `outPath` and
// stops it. Fails when the host offers no sound (with its reason) or the
// file cannot be written.
Result<AudioRecordResult> recordAudio(protocol::SecureChannel& ch, std::chrono::milliseconds duration,
                                      const std::string& outPath);

}  // namespace vormel::client
