// The build without libopus: no encoder, no decoder.
#include "audio/opus_codec.h"

namespace vormel::audio {

bool opusAvailable() { return false; }

Result<std::unique_ptr<Encoder>> makeEncoder(const EncoderOptions&) { return fail(Error(std::string(kOpusUnavailableError.name), &kOpusUnavailableError)); }

Result<std::unique_ptr<Decoder>> makeDecoder(int) { return fail(Error(std::string(kOpusUnavailableError.name), &kOpusUnavailableError)); }

Result<int> packetSamples(std::span<const uint8_t>) { return fail(Error(std::string(kOpusUnavailableError.name), &kOpusUnavailableError)); }

}  // namespace vormel::audio
