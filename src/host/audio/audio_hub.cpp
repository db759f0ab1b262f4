#include "host/audio/audio_hub.h"

#include <algorithm>

#include "audio/opus_codec.h"
#include "base/log.h"

namespace vormel::host {
namespace {

constexpr size_t kFrameLen = audio::kFrameSamples * 2;

bool digitalSilence(std::span<const int16_t> frame) {
  return std::all_of(frame.begin(), frame.end(), [](int16_t s) { return s == 0; });
}

class NoAudio final : public AudioDevice {
 public:
  explicit NoAudio(std::string why) : why_(std::move(why)) {}
  Status available() override { return fail(Error(why_, &kNoAudioError)); }
  Result<std::unique_ptr<SoundCapture>> startCapture(PcmSink) override { return fail(Error(why_, &kNoAudioError)); }
  Result<std::unique_ptr<MicrophoneSource>> openMicrophone(int) override { return fail(Error(why_, &kNoAudioError)); }

 private:
  std::string why_;
};

}  // namespace

std::shared_ptr<AudioDevice> noAudio(std::string why) { return std::make_shared<NoAudio>(std::move(why)); }

AudioHub::AudioHub(std::shared_ptr<AudioDevice> device)
    : device_(device ? std::move(device) : noAudio()), frame_(kFrameLen) {}

AudioHub::~AudioHub() {
  std::unique_ptr<SoundCapture> c;
  {
    std::lock_guard op(opMu_);
    c = std::move(capture_);
  }
}

Status AudioHub::available() {
  auto st = audio::opusAvailable() ? device_->available()
                                   : Status(fail(Error(std::string(audio::kOpusUnavailableError.name), &kNoAudioError)));
  if (!st) {
    std::lock_guard lock(mu_);
    if (!loggedUnavailable_) {
      loggedUnavailable_ = true;
      VLOG("audio: {}; no sound is offered", st.error().message());
    }
  }
  return st;
}

AudioHub::Handle::~Handle() { hub_.drop(id_); }

Result<std::unique_ptr<AudioHub::Handle>> AudioHub::listen(Listener l) {
  std::lock_guard op(opMu_);
  uint64_t id = 0;
  if (!capture_) {
    auto enc = audio::makeEncoder({.channels = 2, .bitrate = kBitrate});
    if (!enc) return fail(Error::wrap("audio encoder", enc.error()));
    {
      std::lock_guard lock(mu_);
      encoder_ = std::move(*enc);
      filled_ = 0;
      prevSilent_ = true;
    }
    auto c = device_->startCapture([this](std::span<const int16_t> s, AudioTime t) { onPcm(s, t); });
    if (!c) {
      (void)available();  // says once why there is no sound
      return fail(c.error());
    }
    capture_ = std::move(*c);
    VLOG("audio: capture started");
  }
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    listeners_.push_back({id, std::move(l)});
  }
  return std::unique_ptr<Handle>(new Handle(*this, id));
}

void AudioHub::drop(uint64_t id) {
  std::unique_ptr<SoundCapture> stopping;
  std::lock_guard op(opMu_);
  {
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
    if (listeners_.empty()) stopping = std::move(capture_);
  }
  // Destroyed outside mu_: the device waits for a running sink call, which
  // takes mu_.
  if (stopping) {
    stopping.reset();
    VLOG("audio: capture stopped");
  }
}

size_t AudioHub::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

void AudioHub::onPcm(std::span<const int16_t> stereo, AudioTime first) {
  std::lock_guard lock(mu_);
  if (!encoder_) return;
  size_t pos = 0;
  while (pos + 1 < stereo.size()) {
    if (filled_ == 0) {
      frameStart_ = first + std::chrono::microseconds(static_cast<int64_t>(pos / 2) * 1'000'000 / audio::kRate);
    }
    size_t n = std::min(kFrameLen - filled_, (stereo.size() - pos) & ~size_t{1});
    std::copy_n(stereo.begin() + static_cast<ptrdiff_t>(pos), n, frame_.begin() + static_cast<ptrdiff_t>(filled_));
    filled_ += n;
    pos += n;
    if (filled_ < kFrameLen) break;
    filled_ = 0;
    const bool silent = digitalSilence(frame_);
    const bool skip = silent && prevSilent_;
    prevSilent_ = silent;
    // A run of silence is not even encoded: the encoder saw its first frame.
    if (skip) continue;
    auto packet = encoder_->encode(frame_);
    if (!packet) {
      VLOG("audio: {}", packet.error().message());
      continue;
    }
    if (packet->empty()) continue;
    AudioPacketOut out{frameStart_, static_cast<uint16_t>(audio::kFrameSamples), *packet};
    for (auto& e : listeners_) e.fn(out);
  }
}

}  // namespace vormel::host
