// The sound feature of a session over a generated tone: the host's sound to
// a session that asks, the numbering and the silence rule, and every kind of
// microphone packet a peer may send wrongly.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "audio/opus_codec.h"
#include "host/audio/audio_feature.h"
#include "host/context.h"
#include "host/session_port.h"
#include "platform/synthetic/tone_audio.h"
#include "protocol/audio_header.h"
#include "support/temp_dir.h"

namespace vormel::host {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A session as the sound routes see it: what it writes, and its AudioState.
class AudioPort final : public SessionPort {
 public:
  explicit AudioPort(const HostContext& host) : host_(host), states_({FeatureStates::make<AudioState>}) {}
  bool writeJSON(const json& j) override {
    std::lock_guard lock(mu_);
    replies_.push_back(j);
    cv_.notify_all();
    return true;
  }
  bool writeText(std::string) override { return true; }
  void sendError(const std::string&) override {}
  void writeActionResultMsg(const std::string&, const Error*, const std::string&) override {}
  bool writeAudio(std::vector<uint8_t> m) override {
    std::lock_guard lock(mu_);
    audio_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  bool writeClosed() const override { return false; }
  void reserveBitrate(int kbps) override { reserved = kbps; }
  std::atomic<int> reserved{-1};
  std::shared_ptr<const CaptureGeometry> geometry() const override { return nullptr; }
  bool cloud() const override { return false; }
  TaskGroup& tasks() override { return tasks_; }
  std::shared_ptr<SessionPort> self() override { return nullptr; }
  const HostContext& host() const override { return host_; }

  // The next reply of `type`.
  json reply(const std::string& type) {
    std::unique_lock lock(mu_);
    json out;
    cv_.wait_for(lock, 10s, [&] {
      for (size_t i = 0; i < replies_.size(); ++i) {
        if (replies_[i].value("type", "") == type) {
          out = replies_[i];
          replies_.erase(replies_.begin() + static_cast<ptrdiff_t>(i));
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::vector<std::vector<uint8_t>> waitAudio(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return audio_.size() >= n; });
    return audio_;
  }
  size_t audioCount() {
    std::lock_guard lock(mu_);
    return audio_.size();
  }

  void run(void (*handler)(SessionPort&, Incoming), const std::string& type) {
    json obj = {{"type", type}};
    handler(*this, Incoming{type, obj, ""});
  }
  void route(const std::string& type) {
    for (const auto& e : audioRoutes()) {
      if (e.type == type) return run(e.handle, type);
    }
    ADD_FAILURE() << "no route " << type;
  }

 protected:
  const FeatureStates& featureStates() const override { return states_; }

 private:
  const HostContext& host_;
  FeatureStates states_;
  TaskGroup tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> replies_;
  std::vector<std::vector<uint8_t>> audio_;
};

// The tone device, counting the chunks it has delivered.
class CountingTone final : public AudioDevice {
 public:
  explicit CountingTone(double f) : tone_(platform::ToneOptions{.frequency = f}) {}
  Status available() override { return {}; }
  Result<std::unique_ptr<SoundCapture>> startCapture(PcmSink sink) override {
    return tone_.startCapture([this, sink](std::span<const int16_t> s, AudioTime t) {
      sink(s, t);
      std::lock_guard lock(mu_);
      ++chunks_;
      cv_.notify_all();
    });
  }
  Result<std::unique_ptr<MicrophoneSource>> openMicrophone(int ch) override { return tone_.openMicrophone(ch); }
  void waitChunks(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return chunks_ >= n; });
  }
  platform::ToneAudio tone_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int chunks_ = 0;
};

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<CountingTone> device;
  HostContext host;
  explicit Fixture(double f = 440, const std::string& ini = "") : device(std::make_shared<CountingTone>(f)) {
    std::ofstream(dir.path() + "/vormel.ini") << ini;
    host.settings = Settings(dir.path() + "/vormel.ini");
    host.audio = std::make_shared<AudioHub>(device);
  }
};

TEST(AudioFeature, ASessionThatAsksGetsNumberedPacketsUntilItStops) {
  Fixture f;
  AudioPort port(f.host);
  port.route("audio-start");
  auto on = port.reply("audio");
  EXPECT_EQ(on, json({{"type", "audio"}, {"state", "on"}, {"rate", 48000}, {"channels", 2}, {"frameMs", 10}}));
  auto got = port.waitAudio(20);
  ASSERT_GE(got.size(), 20u);
  int64_t prevUs = 0;
  for (size_t i = 0; i < 20; ++i) {
    auto p = protocol::parseAudioMessage(got[i]);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->header.seq, i + 1);
    EXPECT_EQ(p->header.samples, 480);
    EXPECT_EQ(audio::packetSamples(p->opus).value_or(0), 480);
    const int64_t us = p->header.captured.time_since_epoch().count();
    if (i > 0) {
      EXPECT_GT(us, prevUs);
    }
    prevUs = us;
  }
  EXPECT_EQ(f.host.audio->listeners(), 1u);
  // The sound's share of the link is taken out of the video's while it runs.
  EXPECT_EQ(port.reserved.load(), AudioHub::kReservedKbps);
  port.route("audio-stop");
  EXPECT_EQ(port.reply("audio"), json({{"type", "audio"}, {"state", "off"}}));
  EXPECT_EQ(f.host.audio->listeners(), 0u);
  EXPECT_EQ(port.reserved.load(), 0);
  // A new start numbers from 1 again.
  const size_t before = port.audioCount();
  port.route("audio-start");
  auto again = port.waitAudio(before + 1);
  ASSERT_GT(again.size(), before);
  EXPECT_EQ(protocol::parseAudioMessage(again[before])->header.seq, 1u);
  stopAudioFeature(port);
  EXPECT_EQ(f.host.audio->listeners(), 0u);
}

TEST(AudioFeature, SilenceSendsNothing) {
  Fixture f(0);
  AudioPort port(f.host);
  port.route("audio-start");
  EXPECT_EQ(port.reply("audio").value("state", ""), "on");
  f.device->waitChunks(50);  // half a second of digital silence
  EXPECT_EQ(port.audioCount(), 0u);
  stopAudioFeature(port);
}

TEST(AudioFeature, AHostWithoutSoundSaysWhy) {
  HostContext host;  // the default: no audio device
  AudioPort port(host);
  port.route("audio-start");
  auto r = port.reply("audio");
  EXPECT_EQ(r.value("state", ""), "unavailable");
  EXPECT_EQ(r.value("reason", ""), "no audio server on this host");
  EXPECT_FALSE(audioOffered(host));
}

TEST(AudioFeature, MicrophoneIsRefusedToToolsSessionsAndWhenTurnedOff) {
  {
    Fixture f;
    AudioPort tools(f.host);  // viewer stays false: not a live viewer
    tools.route("mic-start");
    EXPECT_EQ(tools.reply("mic").value("state", ""), "refused");
  }
  Fixture f(440, "[audio]\nmicrophone = false\n");
  AudioPort port(f.host);
  port.state<AudioState>().viewer = true;
  port.route("mic-start");
  EXPECT_EQ(port.reply("mic"), json({{"type", "mic"},
                                      {"state", "refused"},
                                      {"reason", "the microphone is turned off in this host's settings"}}));
  EXPECT_EQ(f.device->tone_.openMicrophones(), 0);
}

std::vector<uint8_t> micMessage(uint32_t seq, std::span<const uint8_t> opus, uint16_t samples = 480) {
  return protocol::makeAudioMessage({.seq = seq, .samples = samples}, opus);
}

TEST(AudioFeature, BadMicrophonePacketsAreSkippedAndCounted) {
  Fixture f;
  AudioPort port(f.host);
  auto& a = port.state<AudioState>();
  a.viewer = true;
  auto enc = audio::makeEncoder({.channels = 1, .bitrate = 32000, .dtx = false});
  ASSERT_TRUE(enc);
  std::vector<int16_t> frame(480);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>((i % 48) * 300);
  auto pkt = (*enc)->encode(frame);
  ASSERT_TRUE(pkt && !pkt->empty());
  const std::vector<uint8_t> good(pkt->begin(), pkt->end());

  // Before "mic-start": not allowed, nothing opened.
  handleAudioMessage(port, micMessage(1, good));
  EXPECT_EQ(a.counters.notAllowed.load(), 1u);
  EXPECT_EQ(f.device->tone_.openMicrophones(), 0);

  port.route("mic-start");
  ASSERT_EQ(port.reply("mic"), json({{"type", "mic"}, {"state", "on"}}));
  EXPECT_EQ(f.device->tone_.openMicrophones(), 1);

  // Packets of 20 ms frames with a frame count (code 3): none, 48 (more
  // than 120 ms), and two of equal length in three bytes (decoding fails).
  const std::vector<uint8_t> noFrames = {0xFB, 0x00, 0x01, 0x02};
  const std::vector<uint8_t> tooLong = {0xFB, 0x30, 0x01, 0x02};
  const std::vector<uint8_t> oddSplit = {0xFB, 0x02, 0x01, 0x02, 0x03};
  const struct {
    const char* name;
    std::vector<uint8_t> msg;
    std::atomic<uint64_t> MicCounters::*counter;
  } cases[] = {
      {"a good packet", micMessage(5, good), &MicCounters::played},
      {"the same number again", micMessage(5, good), &MicCounters::late},
      {"an older number", micMessage(3, good), &MicCounters::late},
      {"header only", micMessage(6, {}), &MicCounters::malformed},
      {"oversized", micMessage(6, std::vector<uint8_t>(protocol::kMaxOpusPacket + 1, 1)), &MicCounters::malformed},
      {"no Opus duration", micMessage(6, good, 441), &MicCounters::malformed},
      {"duration other than the packet's", micMessage(6, good, 960), &MicCounters::malformed},
      {"no frames", micMessage(6, noFrames, 960), &MicCounters::malformed},
      {"more than 120 ms", micMessage(6, tooLong, 2880), &MicCounters::malformed},
      {"frames that do not split evenly", micMessage(6, oddSplit, 1920), &MicCounters::malformed},
      {"short", std::vector<uint8_t>(5, 0), &MicCounters::malformed},
      {"the next good packet", micMessage(6, good), &MicCounters::played},
  };
  for (const auto& c : cases) {
    const uint64_t before = (a.counters.*(c.counter)).load();
    handleAudioMessage(port, c.msg);
    EXPECT_EQ((a.counters.*(c.counter)).load(), before + 1) << c.name;
  }
  EXPECT_EQ(a.counters.played.load(), 2u);
  EXPECT_EQ(f.device->tone_.microphoneSamples().size(), 2 * 480u);

  // After "mic-stop" the source is gone and packets are not allowed again.
  port.route("mic-stop");
  EXPECT_EQ(port.reply("mic"), json({{"type", "mic"}, {"state", "off"}}));
  EXPECT_EQ(f.device->tone_.openMicrophones(), 0);
  handleAudioMessage(port, micMessage(7, good));
  EXPECT_EQ(a.counters.notAllowed.load(), 2u);
  EXPECT_EQ(a.counters.played.load(), 2u);
}

}  // namespace
}  // namespace vormel::host
