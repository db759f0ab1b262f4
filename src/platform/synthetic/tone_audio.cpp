#include "platform/synthetic/tone_audio.h"

#include <cmath>
#include <numbers>
#include <thread>

#include "base/task.h"

namespace vormel::platform {

class ToneCapture final : public host::SoundCapture {
 public:
  ToneCapture(host::AudioDevice::PcmSink sink, ToneOptions o)
      : thread_(guarded("tone audio", [this, sink = std::move(sink), o](std::stop_token stop) {
          constexpr int kChunk = 480;
          std::vector<int16_t> buf(kChunk * 2);
          const double step = 2 * std::numbers::pi * o.frequency / 48000.0;
          double phase = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            for (int i = 0; i < kChunk; ++i) {
              auto v = static_cast<int16_t>(o.frequency > 0 ? std::lround(o.level * 32767 * std::sin(phase)) : 0);
              phase += step;
              buf[2 * i] = buf[2 * i + 1] = v;
            }
            phase = std::fmod(phase, 2 * std::numbers::pi);
            auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            sink(buf, now - std::chrono::microseconds(10000));
            next += std::chrono::milliseconds(10);
            sleepUntil(stop, next);
          }
        })) {}

 private:
  std::jthread thread_;
};

class ToneMic final : public host::MicrophoneSource {
 public:
  explicit ToneMic(ToneAudio& dev) : dev_(dev) {
    std::lock_guard lock(dev_.mu_);
    ++dev_.openMics_;
  }
  ~ToneMic() override {
    std::lock_guard lock(dev_.mu_);
    --dev_.openMics_;
  }
  void write(std::span<const int16_t> samples) override {
    std::lock_guard lock(dev_.mu_);
    dev_.mic_.insert(dev_.mic_.end(), samples.begin(), samples.end());
  }

 private:
  ToneAudio& dev_;
};

Result<std::unique_ptr<host::SoundCapture>> ToneAudio::startCapture(PcmSink sink) {
  return std::unique_ptr<host::SoundCapture>(std::make_unique<ToneCapture>(std::move(sink), opts_));
}

Result<std::unique_ptr<host::MicrophoneSource>> ToneAudio::openMicrophone(int) {
  return std::unique_ptr<host::MicrophoneSource>(std::make_unique<ToneMic>(*this));
}

std::vector<int16_t> ToneAudio::microphoneSamples() const {
  std::lock_guard lock(mu_);
  return mic_;
}

int ToneAudio::openMicrophones() const {
  std::lock_guard lock(mu_);
  return openMics_;
}

}  // namespace vormel::platform
