// The host's sound as the desktop offers it: the capture of what the default
// output plays, and a virtual microphone source that desktop programs can
// pick. PipeWire implements it (platform/pipewire), a generated tone in tests
// (platform/synthetic); a host without either has noAudio.
//
// Samples are 48 kHz interleaved signed 16-bit: stereo from the capture,
// mono or stereo into the microphone.
//
// Threads: available, startCapture and openMicrophone may be called from
// any thread. A capture's sink runs on the device's own thread, one call at
// a time, until the capture handle has been destroyed (its destructor
// returns only once no call is running or will start).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace vormel::host {

// The device has no audio server to talk to (or none was built in).
inline constexpr ErrorTag kNoAudioError{"no audio"};

using AudioTime = std::chrono::sys_time<std::chrono::microseconds>;

class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
};

class MicrophoneSource {
 public:
  virtual ~MicrophoneSource() = default;
  // Interleaved samples of the channel count it was opened with; what the
  // source cannot hold (no program reads it) is dropped.
  virtual void write(std::span<const int16_t> samples) = 0;
};

class AudioDevice {
 public:
  // Interleaved stereo samples and the capture time of the first of them.
  using PcmSink = std::function<void(std::span<const int16_t> stereo, AudioTime firstSample)>;

  virtual ~AudioDevice() = default;
  // Whether sound can be captured now; the reason when not (tagged
  // kNoAudioError).
  virtual Status available() = 0;
  // Starts following the default output's monitor (a change of the default
  // output moves the capture along).
  virtual Result<std::unique_ptr<SoundCapture>> startCapture(PcmSink sink) = 0;
  // Opens the source "Vormel microphone"; it goes away with the handle.
  virtual Result<std::unique_ptr<MicrophoneSource>> openMicrophone(int channels) = 0;
};

// A device without sound: every call fails with kNoAudioError and `why`.
std::shared_ptr<AudioDevice> noAudio(std::string why = "no audio server on this host");

}  // namespace vormel::host
