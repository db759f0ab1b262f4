// A generated sound device for tests and benchmarks: the capture plays a
// sine tone (or, with frequency 0, digital silence) paced by the clock in
// 10 ms chunks on a thread of its own; the microphone keeps what it is
// given in memory.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "host/audio/audio_device.h"

namespace vormel::platform {

struct ToneOptions {
  double frequency = 440;  // Hz; 0 is silence
  double level = 0.25;     // of full scale
};

class ToneAudio final : public host::AudioDevice {
 public:
  explicit ToneAudio(ToneOptions o = {}) : opts_(o) {}
  Status available() override { return {}; }
  Result<std::unique_ptr<host::SoundCapture>> startCapture(PcmSink sink) override;
  Result<std::unique_ptr<host::MicrophoneSource>> openMicrophone(int channels) override;

  // What the microphones received, interleaved, and how many are open.
  std::vector<int16_t> microphoneSamples() const;
  int openMicrophones() const;

 private:
  friend class ToneMic;
  const ToneOptions opts_;
  mutable std::mutex mu_;
  std::vector<int16_t> mic_;
  int openMics_ = 0;
};

}  // namespace vormel::platform
