// Sound figures of the host's audio path (the shared capture's framing, Opus
// encoding with FEC and DTX, each packet's message and its sealing for the
// secure channel), fed as fast as it runs:
//   - CPU as a share of one core for music-like content (a chord), speech-like
//     content (voiced talk spurts with pauses) and silence;
//   - bytes per minute of each on the wire (messages, sealing, WebSocket
//     framing), and the number of messages.
//
//   audio_bench [seconds of sound per content=120]
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "base/crypto.h"
#include "host/audio/audio_hub.h"
#include "protocol/audio_header.h"

namespace {

using namespace vormel;

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A device whose capture hands its sink to the benchmark, which feeds it.
class FedDevice final : public host::AudioDevice {
 public:
  PcmSink sink;
  Status available() override { return {}; }
  Result<std::unique_ptr<host::SoundCapture>> startCapture(PcmSink s) override {
    sink = std::move(s);
    return std::make_unique<host::SoundCapture>();
  }
  Result<std::unique_ptr<host::MicrophoneSource>> openMicrophone(int) override { return fail("none"); }
};

// 10 ms of content at sample n (stereo).
using Content = void (*)(std::vector<int16_t>& out, uint64_t n, std::mt19937& rng);

void chord(std::vector<int16_t>& out, uint64_t n, std::mt19937&) {
  for (size_t i = 0; i < out.size() / 2; ++i) {
    double t = double(n + i) / 48000;
    double v = 0.2 * std::sin(2 * std::numbers::pi * 261.6 * t) + 0.15 * std::sin(2 * std::numbers::pi * 329.6 * t) +
               0.15 * std::sin(2 * std::numbers::pi * 392.0 * t) + 0.05 * std::sin(2 * std::numbers::pi * 1046.5 * t);
    out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(v * 32767);
  }
}

// Voiced spurts of 0.8 to 2.5 s (a pitch gliding between 100 and 220 Hz, ten
// harmonics, syllables at about 4 Hz, a little breath noise) and pauses of
// 0.3 to 1.2 s of digital silence, as a call between a person and a quiet room.
void speech(std::vector<int16_t>& out, uint64_t n, std::mt19937& rng) {
  static uint64_t segmentEnd = 0;
  static bool talking = false;
  static double phase = 0;
  if (n == 0) segmentEnd = 0, talking = false, phase = 0;
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> noise(0, 1);
  for (size_t i = 0; i < out.size() / 2; ++i) {
    const uint64_t s = n + i;
    if (s >= segmentEnd) {
      talking = !talking;
      segmentEnd = s + static_cast<uint64_t>((talking ? 0.8 + 1.7 * u(rng) : 0.3 + 0.9 * u(rng)) * 48000);
    }
    double v = 0;
    if (talking) {
      double t = double(s) / 48000;
      double f0 = 160 + 60 * std::sin(2 * std::numbers::pi * 0.7 * t);
      phase += 2 * std::numbers::pi * f0 / 48000;
      double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
      for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
      v = 0.15 * env * v + 0.01 * noise(rng);
    }
    out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
  }
}

void silence(std::vector<int16_t>& out, uint64_t, std::mt19937&) { std::fill(out.begin(), out.end(), int16_t{0}); }

struct Figures {
  double cpuShare = 0;  // of one core
  double bytesPerMinute = 0;
  double messagesPerMinute = 0;
};

Figures run(Content content, int seconds) {
  auto dev = std::make_shared<FedDevice>();
  host::AudioHub hub(dev);
  std::array<uint8_t, 32> key{};
  auto aead = crypto::Aead::create(key);
  crypto::Aead::Nonce nonce{};
  uint64_t bytes = 0, messages = 0;
  std::vector<uint8_t> sealed;
  uint32_t seq = 0;
  auto handle = hub.listen([&](const host::AudioPacketOut& p) {
    auto msg = protocol::makeAudioMessage({.captured = p.captured, .seq = ++seq, .samples = p.samples}, p.opus);
    // What the secure channel adds: the counter, the type tag and the
    // cipher's tag; then the WebSocket's 2-byte frame head.
    sealed.assign(8 + 1 + msg.size() + crypto::Aead::kOverhead, 0);
    uint8_t tag = 3;
    (void)aead->sealGather(nonce, {std::span(&tag, 1), std::span<const uint8_t>(msg)},
                           std::span(sealed.data() + 8, 1 + msg.size()),
                           std::span<uint8_t, crypto::Aead::kOverhead>(sealed.data() + sealed.size() - 16, 16));
    bytes += sealed.size() + 2;
    ++messages;
  });
  if (!handle) {
    std::fprintf(stderr, "audio_bench: %s\n", handle.error().message().c_str());
    std::exit(1);
  }
  std::mt19937 rng(7);
  std::vector<int16_t> chunk(480 * 2);
  const uint64_t chunks = uint64_t(seconds) * 100;
  auto t0 = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const double c0 = threadCpu();
  for (uint64_t i = 0; i < chunks; ++i) {
    content(chunk, i * 480, rng);
    dev->sink(chunk, t0 + std::chrono::microseconds(i * 10000));
  }
  const double cpu = threadCpu() - c0;
  // What making the content itself cost is not the host's: measured alone.
  const double g0 = threadCpu();
  for (uint64_t i = 0; i < chunks; ++i) content(chunk, i * 480, rng);
  const double gen = threadCpu() - g0;
  Figures f;
  f.cpuShare = std::max(0.0, cpu - gen) / seconds;
  f.bytesPerMinute = double(bytes) * 60 / seconds;
  f.messagesPerMinute = double(messages) * 60 / seconds;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
  std::printf("audio path: Opus 48 kHz stereo, 10 ms frames, %d kbps, in-band FEC, DTX; %d s of each content\n",
              host::AudioHub::kBitrate / 1000, seconds);
  struct {
    const char* name;
    Content fn;
  } contents[] = {{"music", chord}, {"speech", speech}, {"silence", silence}};
  for (const auto& c : contents) {
    auto f = run(c.fn, seconds);
    std::printf("%-8s cpu %.3f%% of a core, %.0f bytes per minute (%.0f kB), %.0f messages per minute\n", c.name,
                100 * f.cpuShare, f.bytesPerMinute, f.bytesPerMinute / 1000, f.messagesPerMinute);
  }
  return 0;
}
