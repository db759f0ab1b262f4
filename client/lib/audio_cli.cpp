#include "client/lib/audio_cli.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "audio/opus_codec.h"
#include "audio/wav.h"
#include "protocol/audio_header.h"

namespace vormel::client {
namespace {

using Clock = std::chrono::steady_clock;

Status sendJSON(protocol::SecureChannel& ch, const nlohmann::json& j) {
  std::string s = j.dump();
  return ch.writeMessage(net::kTextMessage, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

Result<AudioRecordResult> recordAudio(protocol::SecureChannel& ch, std::chrono::milliseconds duration,
                                      const std::string& outPath) {
  auto dec = audio::makeDecoder(2);
  if (!dec) return fail(dec.error());
  if (auto st = sendJSON(ch, {{"type", "audio-start"}}); !st) return fail(Error::wrap("audio-start", st.error()));

  // The host's answer first.
  ch.setReadDeadline(Clock::now() + std::chrono::seconds(15));
  for (;;) {
    auto m = ch.readMessage();
    if (!m) return fail(Error::wrap("waiting for the host's answer", m.error()));
    if (m->type != net::kTextMessage) continue;
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    if (!j.is_object()) continue;
    const std::string type = j.value("type", "");
    if (type == "error") return fail(fmt::format("host: {}", j.value("msg", "")));
    if (type != "audio") continue;
    const std::string state = j.value("state", "");
    if (state == "on") break;
    return fail(fmt::format("the host offers no sound: {}", j.value("reason", state)));
  }

  auto wav = audio::WavWriter::create(outPath, audio::kRate, 2);
  if (!wav) return fail(wav.error());
  AudioRecordResult r;
  const auto start = Clock::now();
  const auto end = start + duration;
  const uint64_t total = static_cast<uint64_t>(duration.count()) * audio::kRate / 1000;
  // The first packet's capture time is placed at the local time it arrived
  // after the start; later packets by their capture times from there.
  bool anchored = false;
  int64_t anchorUs = 0;       // capture time of the first packet
  uint64_t anchorFrame = 0;   // where it went
  uint64_t written = 0;
  uint32_t lastSeq = 0;
  ch.setReadDeadline(end);
  while (Clock::now() < end && written < total) {
    auto m = ch.readMessage();
    if (!m) break;  // the deadline (or the host's end) ends the recording
    if (m->type != protocol::kAudioMessage) continue;
    ++r.packets;
    r.bytes += m->data.size();
    auto p = protocol::parseAudioMessage(m->data);
    if (!p) {
      ++r.skipped;
      continue;
    }
    const int64_t us = p->header.captured.time_since_epoch().count();
    if (!anchored) {
      anchored = true;
      anchorUs = us;
      anchorFrame = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() * audio::kRate / 1'000'000);
      anchorFrame = std::min(anchorFrame, total);
    } else if (p->header.seq <= lastSeq) {
      ++r.skipped;  // late: its place has been written
      continue;
    }
    lastSeq = p->header.seq;
    const int64_t rel = (us - anchorUs) * audio::kRate / 1'000'000;
    if (rel < -static_cast<int64_t>(anchorFrame)) {
      ++r.skipped;
      continue;
    }
    uint64_t at = anchorFrame + static_cast<uint64_t>(std::max<int64_t>(rel, -static_cast<int64_t>(anchorFrame)));
    // Within half a packet of where the last one ended counts as straight on.
    if (at > written + p->header.samples / 2) {
      auto st = wav->writeSilence(std::min(at, total) - written);
      if (!st) return fail(st.error());
      written = std::min(at, total);
    } else if (at + p->header.samples / 2 < written) {
      ++r.skipped;  // overlaps what was written
      continue;
    }
    auto pcm = (*dec)->decode(p->opus);
    if (!pcm) {
      ++r.skipped;
      continue;
    }
    uint64_t frames = std::min<uint64_t>(pcm->size() / 2, total - written);
    if (auto st = wav->write(pcm->subspan(0, frames * 2)); !st) return fail(st.error());
    written += frames;
  }
  (void)sendJSON(ch, {{"type", "audio-stop"}});
  if (written < total) {
    if (auto st = wav->writeSilence(total - written); !st) return fail(st.error());
    written = total;
  }
  if (auto st = wav->finish(); !st) return fail(st.error());
  r.frames = written;
  return r;
}

}  // namespace vormel::client
