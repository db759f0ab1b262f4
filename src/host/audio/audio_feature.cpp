#include "host/audio/audio_feature.h"

#include <nlohmann/json.hpp>

#include "audio/opus_codec.h"
#include "base/log.h"
#include "host/config.h"
#include "host/context.h"
#include "host/session.h"
#include "host/session_port.h"
#include "protocol/audio_header.h"

namespace vormel::host {
namespace {

using nlohmann::json;

constexpr int kMicChannels = 1;

// The kinds of skipped microphone packets, logged once each per session.
enum LogKind : uint8_t { kLogNotAllowed = 1, kLogMalformed = 2, kLogLate = 4 };

void logOnce(AudioState& a, LogKind kind, const std::string& what) {
  if ((a.logged & kind) != 0) return;
  a.logged |= kind;
  VLOG("audio: microphone packet skipped: {} (further ones are counted, not logged)", what);
}

void handleAudioStart(SessionPort& s, Incoming) {
  auto& a = s.state<AudioState>();
  auto& hub = *s.host().audio;
  if (auto st = hub.available(); !st) {
    s.writeJSON({{"type", "audio"}, {"state", "unavailable"}, {"reason", st.error().message()}});
    return;
  }
  std::lock_guard lock(a.mu);
  // A second start restarts the numbering.
  a.listening.reset();
  auto seq = std::make_shared<std::atomic<uint32_t>>(0);
  a.seq = seq;
  // The handle is dropped by "audio-stop" or the stop hook, both before the
  // session goes, and its destruction waits for a running call: the raw
  // port stays valid for every call.
  SessionPort* port = &s;
  auto handle = hub.listen([port, seq](const AudioPacketOut& p) {
    protocol::AudioHeader h{.captured = p.captured, .seq = seq->fetch_add(1) + 1, .samples = p.samples};
    port->writeAudio(protocol::makeAudioMessage(h, p.opus));
  });
  if (!handle) {
    s.writeJSON({{"type", "audio"}, {"state", "unavailable"}, {"reason", handle.error().message()}});
    return;
  }
  a.listening = std::move(*handle);
  s.reserveBitrate(AudioHub::kReservedKbps);
  s.writeJSON({{"type", "audio"},
               {"state", "on"},
               {"rate", audio::kRate},
               {"channels", 2},
               {"frameMs", audio::kFrameSamples * 1000 / audio::kRate}});
}

void handleAudioStop(SessionPort& s, Incoming) {
  auto& a = s.state<AudioState>();
  std::unique_ptr<AudioHub::Handle> h;
  {
    std::lock_guard lock(a.mu);
    h = std::move(a.listening);
  }
  h.reset();
  s.reserveBitrate(0);
  s.writeJSON({{"type", "audio"}, {"state", "off"}});
}

void refuseMic(SessionPort& s, const std::string& reason) {
  s.writeJSON({{"type", "mic"}, {"state", "refused"}, {"reason", reason}});
}

void handleMicStart(SessionPort& s, Incoming) {
  auto& a = s.state<AudioState>();
  if (!a.viewer) return refuseMic(s, "only the live viewer can send a microphone");
  if (!s.host().settings.microphoneAllowed()) {
    return refuseMic(s, "the microphone is turned off in this host's settings");
  }
  auto dec = audio::makeDecoder(kMicChannels);
  if (!dec) return refuseMic(s, dec.error().message());
  std::lock_guard lock(a.mu);
  if (!a.mic) {
    auto src = s.host().audio->device()->openMicrophone(kMicChannels);
    if (!src) return refuseMic(s, src.error().message());
    a.mic = std::move(*src);
    VLOG("audio: the viewer's microphone is on");
  }
  a.micDecoder = std::move(*dec);
  a.micNewest = 0;
  s.writeJSON({{"type", "mic"}, {"state", "on"}});
}

void closeMic(AudioState& a) {
  std::unique_ptr<MicrophoneSource> mic;
  {
    std::lock_guard lock(a.mu);
    mic = std::move(a.mic);
    a.micDecoder.reset();
  }
  if (mic) VLOG("audio: the viewer's microphone is off");
}

void handleMicStop(SessionPort& s, Incoming) {
  closeMic(s.state<AudioState>());
  s.writeJSON({{"type", "mic"}, {"state", "off"}});
}

const RouteEntry kRoutes[] = {
    {.type = "audio-start", .handle = handleAudioStart},
    {.type = "audio-stop", .handle = handleAudioStop},
    {.type = "mic-start", .handle = handleMicStart},
    {.type = "mic-stop", .handle = handleMicStop},
};

}  // namespace

std::span<const RouteEntry> audioRoutes() { return kRoutes; }

void startAudioFeature(const std::shared_ptr<Session>& s) {
  s->state<AudioState>().viewer = s->kind() == SessionKind::kViewer;
}

void stopAudioFeature(SessionPort& s) {
  auto& a = s.state<AudioState>();
  std::unique_ptr<AudioHub::Handle> h;
  {
    std::lock_guard lock(a.mu);
    h = std::move(a.listening);
  }
  h.reset();
  closeMic(a);
}

void handleAudioMessage(SessionPort& s, std::span<const uint8_t> message) {
  auto& a = s.state<AudioState>();
  std::lock_guard lock(a.mu);
  if (!a.mic || !a.micDecoder) {
    ++a.counters.notAllowed;
    logOnce(a, kLogNotAllowed, "the microphone is not on");
    return;
  }
  auto p = protocol::parseAudioMessage(message);
  if (!p) {
    ++a.counters.malformed;
    logOnce(a, kLogMalformed, p.error().message());
    return;
  }
  if (p->header.seq <= a.micNewest) {
    ++a.counters.late;
    logOnce(a, kLogLate, fmt::format("sequence number {} after {}", p->header.seq, a.micNewest));
    return;
  }
  auto samples = audio::packetSamples(p->opus);
  if (!samples || *samples != p->header.samples) {
    ++a.counters.malformed;
    logOnce(a, kLogMalformed,
            samples ? fmt::format("the header says {} samples, the packet holds {}", p->header.samples, *samples)
                    : samples.error().message());
    return;
  }
  auto pcm = a.micDecoder->decode(p->opus);
  if (!pcm) {
    ++a.counters.malformed;
    logOnce(a, kLogMalformed, pcm.error().message());
    return;
  }
  a.micNewest = p->header.seq;
  a.mic->write(*pcm);
  ++a.counters.played;
}

bool audioOffered(const HostContext& host) { return host.audio->available().has_value(); }

}  // namespace vormel::host
