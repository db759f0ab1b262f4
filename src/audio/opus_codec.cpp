#include "audio/opus_codec.h"

#include <opus/opus.h>

#include <fmt/format.h>

namespace vormel::audio {
namespace {

struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

class OpusEnc final : public Encoder {
 public:
  OpusEnc(std::unique_ptr<OpusEncoder, EncoderFree> e, int channels, int bitrate)
      : enc_(std::move(e)), channels_(channels), bitrate_(bitrate) {}

  Result<std::span<const uint8_t>> encode(std::span<const int16_t> frame) override {
    if (frame.size() != static_cast<size_t>(kFrameSamples * channels_)) {
      return fail(fmt::format("opus encode: {} samples, want {}", frame.size(), kFrameSamples * channels_));
    }
    int n = opus_encode(enc_.get(), frame.data(), kFrameSamples, out_.data(), static_cast<opus_int32>(out_.size()));
    if (n < 0) return fail(fmt::format("opus encode: {}", opus_strerror(n)));
    // With DTX a frame of silence comes out as its table of contents alone
    // (1 or 2 bytes): nothing worth sending.
    if (n <= 2) return std::span<const uint8_t>();
    return std::span<const uint8_t>(out_.data(), static_cast<size_t>(n));
  }
  int bitrate() const override { return bitrate_; }

 private:
  std::unique_ptr<OpusEncoder, EncoderFree> enc_;
  int channels_;
  int bitrate_;
  std::array<uint8_t, 1500> out_{};
};

class OpusDec final : public Decoder {
 public:
  OpusDec(std::unique_ptr<OpusDecoder, DecoderFree> d, int channels)
      : dec_(std::move(d)), channels_(channels), pcm_(static_cast<size_t>(kMaxDecodeSamples * channels)) {}

  Result<std::span<const int16_t>> decode(std::span<const uint8_t> packet) override {
    if (packet.empty() || packet.size() > kMaxPacket) {
      return fail(fmt::format("opus decode: a packet of {} bytes", packet.size()));
    }
    int n = opus_decode(dec_.get(), packet.data(), static_cast<opus_int32>(packet.size()), pcm_.data(),
                        kMaxDecodeSamples, 0);
    if (n < 0) return fail(fmt::format("opus decode: {}", opus_strerror(n)));
    return std::span<const int16_t>(pcm_.data(), static_cast<size_t>(n * channels_));
  }

  Result<std::span<const int16_t>> conceal(int samples, std::span<const uint8_t> next) override {
    if (samples <= 0 || samples > kMaxDecodeSamples || samples % 120 != 0) {
      return fail(fmt::format("opus conceal: {} samples", samples));
    }
    const bool fec = !next.empty() && next.size() <= kMaxPacket;
    int n = opus_decode(dec_.get(), fec ? next.data() : nullptr, fec ? static_cast<opus_int32>(next.size()) : 0,
                        pcm_.data(), samples, fec ? 1 : 0);
    if (n < 0) return fail(fmt::format("opus conceal: {}", opus_strerror(n)));
    return std::span<const int16_t>(pcm_.data(), static_cast<size_t>(n * channels_));
  }
  int channels() const override { return channels_; }

 private:
  std::unique_ptr<OpusDecoder, DecoderFree> dec_;
  int channels_;
  std::vector<int16_t> pcm_;
};

}  // namespace

bool opusAvailable() { return true; }

Result<std::unique_ptr<Encoder>> makeEncoder(const EncoderOptions& o) {
  if (o.channels != 1 && o.channels != 2) return fail(fmt::format("opus encoder: {} channels", o.channels));
  int err = 0;
  std::unique_ptr<OpusEncoder, EncoderFree> e(opus_encoder_create(kRate, o.channels, OPUS_APPLICATION_AUDIO, &err));
  if (err != OPUS_OK || !e) return fail(fmt::format("opus encoder: {}", opus_strerror(err)));
  opus_encoder_ctl(e.get(), OPUS_SET_BITRATE(o.bitrate));
  opus_encoder_ctl(e.get(), OPUS_SET_INBAND_FEC(o.fec ? 1 : 0));
  opus_encoder_ctl(e.get(), OPUS_SET_PACKET_LOSS_PERC(o.expectedLossPercent));
  opus_encoder_ctl(e.get(), OPUS_SET_DTX(o.dtx ? 1 : 0));
  opus_encoder_ctl(e.get(), OPUS_SET_COMPLEXITY(5));
  return std::unique_ptr<Encoder>(std::make_unique<OpusEnc>(std::move(e), o.channels, o.bitrate));
}

Result<std::unique_ptr<Decoder>> makeDecoder(int channels) {
  if (channels != 1 && channels != 2) return fail(fmt::format("opus decoder: {} channels", channels));
  int err = 0;
  std::unique_ptr<OpusDecoder, DecoderFree> d(opus_decoder_create(kRate, channels, &err));
  if (err != OPUS_OK || !d) return fail(fmt::format("opus decoder: {}", opus_strerror(err)));
  return std::unique_ptr<Decoder>(std::make_unique<OpusDec>(std::move(d), channels));
}

Result<int> packetSamples(std::span<const uint8_t> packet) {
  if (packet.empty()) return fail("opus packet: empty");
  int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), kRate);
  if (n < 0) return fail(fmt::format("opus packet: {}", opus_strerror(n)));
  return n;
}

}  // namespace vormel::audio
