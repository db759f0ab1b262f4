// A 16-bit PCM WAV file written as samples arrive; the header's sizes are
// filled in by finish().
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "base/error.h"

namespace vormel::audio {

class WavWriter {
 public:
  static Result<WavWriter> create(const std::string& path, int rate, int channels);
  WavWriter(WavWriter&& o) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  ~WavWriter();

  // Interleaved samples.
  Status write(std::span<const int16_t> samples);
  // `frames` samples per channel of silence.
  Status writeSilence(uint64_t frames);
  // Completes the header and closes the file.
  Status finish();
  uint64_t frames() const { return bytes_ / (2 * static_cast<uint64_t>(channels_)); }

 private:
  WavWriter(FILE* f, std::string path, int rate, int channels) : f_(f), path_(std::move(path)), rate_(rate), channels_(channels) {}
  FILE* f_ = nullptr;
  std::string path_;
  int rate_;
  int channels_;
  uint64_t bytes_ = 0;
};

}  // namespace vormel::audio
