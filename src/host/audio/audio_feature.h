// Sound in a session (docs/audio.md): the host's sound to a viewer or tools
// session that sent "audio-start", and a live viewer's microphone into the
// host's "Vormel microphone" source once its "mic-start" was accepted.
//
//   viewer -> host  {"type":"audio-start"} / {"type":"audio-stop"}
//   host -> viewer  {"type":"audio","state":"on","rate":48000,"channels":2,"frameMs":10}
//                   {"type":"audio","state":"unavailable","reason":...} / {"type":"audio","state":"off"}
//   viewer -> host  {"type":"mic-start"} / {"type":"mic-stop"}
//   host -> viewer  {"type":"mic","state":"on"|"refused"|"off"[,"reason"]}
//   both ways       audio messages (protocol/audio_header.h), plaintext tag 3
//
// A session that never asks gets no audio message. Microphone packets from a
// peer whose "mic-start" was not accepted, packets that do not parse, that
// come late (a sequence number not above the newest) or whose Opus does not
// decode are skipped, each at the cost of its header check (and at most one
// decode), and counted; the first of each kind is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/opus_codec.h"
#include "host/audio/audio_hub.h"
#include "host/router.h"

namespace vormel::host {

class Session;
class SessionPort;
struct HostContext;

// What a session's microphone packets came to (tests read it).
struct MicCounters {
  std::atomic<uint64_t> played{0};      // decoded into the source
  std::atomic<uint64_t> notAllowed{0};  // before "mic-start" was accepted, or after "mic-stop"
  std::atomic<uint64_t> malformed{0};   // the message or its Opus packet did not parse or decode
  std::atomic<uint64_t> late{0};        // sequence number not above the newest
};

struct AudioState {
  bool viewer = false;  // a live viewer (set by the start hook, before the reader runs)
  std::mutex mu;        // the fields below
  std::unique_ptr<AudioHub::Handle> listening;  // the host's sound goes out while set
  std::shared_ptr<std::atomic<uint32_t>> seq;   // of the current "audio-start"
  std::unique_ptr<MicrophoneSource> mic;        // set while the microphone is on
  std::unique_ptr<audio::Decoder> micDecoder;
  uint32_t micNewest = 0;
  uint8_t logged = 0;  // kinds of skipped microphone packets already logged
  MicCounters counters;
};

std::span<const RouteEntry> audioRoutes();
// The start hook: notes whether the session is a live viewer.
void startAudioFeature(const std::shared_ptr<Session>& s);
// The stop hook: the sound stops and the microphone's source goes away.
void stopAudioFeature(SessionPort& s);
// A plaintext tag 3 message from the peer (the reader, or the "audio" data
// channel's thread).
void handleAudioMessage(SessionPort& s, std::span<const uint8_t> message);
// Whether the host offers sound now (the "audio" key of "config").
bool audioOffered(const HostContext& host);

}  // namespace vormel::host
