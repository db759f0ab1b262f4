// The host's one sound capture, shared by every session that asked for it:
// the capture starts with the first listener and stops with the last, its
// samples are cut into 10 ms frames and encoded once (Opus, 48 kHz stereo,
// in-band FEC and DTX), and each packet goes to every listener. Frames of
// silence are not sent: DTX leaves them out, and so does the hub when a
// frame and the one before it are digital silence.
//
// Threads: listen and the listeners' handles may be used from any thread.
// Listeners run on the device's capture thread, under the hub's lock, and
// must not block (they queue the packet and return) nor drop a handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "host/audio/audio_device.h"

namespace vormel::audio {
class Encoder;
}

namespace vormel::host {

struct AudioPacketOut {
  AudioTime captured;  // the packet's first sample
  uint16_t samples;    // per channel
  std::span<const uint8_t> opus;
};

class AudioHub {
 public:
  using Listener = std::function<void(const AudioPacketOut&)>;
  static constexpr int kBitrate = 64000;

  explicit AudioHub(std::shared_ptr<AudioDevice> device);
  ~AudioHub();
  AudioHub(const AudioHub&) = delete;
  AudioHub& operator=(const AudioHub&) = delete;

  // Whether the host offers sound now. The first failure is logged once
  // ("audio: WHY; no sound is offered").
  Status available();
  // The bits per second the stream takes while it sounds.
  int bitrate() const { return kBitrate; }
  // What a listening session leaves free of its link for it, in kbps: the
  // Opus bitrate and each packet's header, sealing and framing (about 45
  // bytes, 100 times a second).
  static constexpr int kReservedKbps = kBitrate / 1000 + 36;

  class Handle {
   public:
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

   private:
    friend class AudioHub;
    Handle(AudioHub& hub, uint64_t id) : hub_(hub), id_(id) {}
    AudioHub& hub_;
    uint64_t id_;
  };
  // Adds a listener until the handle is destroyed; starts the capture for
  // the first one. Fails when the device has no sound.
  Result<std::unique_ptr<Handle>> listen(Listener l);

  std::shared_ptr<AudioDevice> device() const { return device_; }
  // Listeners now (tests).
  size_t listeners() const;

 private:
  void onPcm(std::span<const int16_t> stereo, AudioTime first);
  void drop(uint64_t id);

  const std::shared_ptr<AudioDevice> device_;
  std::mutex opMu_;  // starts and stops of the capture; before mu_
  std::unique_ptr<SoundCapture> capture_;  // under opMu_
  mutable std::mutex mu_;  // the listeners and the frame being filled
  struct Entry {
    uint64_t id;
    Listener fn;
  };
  std::vector<Entry> listeners_;
  uint64_t nextId_ = 1;
  std::unique_ptr<audio::Encoder> encoder_;
  std::vector<int16_t> frame_;
  size_t filled_ = 0;  // samples of frame_ filled (both channels)
  AudioTime frameStart_{};
  bool prevSilent_ = true;
  bool loggedUnavailable_ = false;
};

}  // namespace vormel::host
