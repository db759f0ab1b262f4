#include "audio/wav.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vormel::audio {
namespace {

void le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> header(int rate, int channels, uint64_t dataBytes) {
  const uint32_t data = dataBytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(dataBytes);
  std::vector<uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  le(h, 36 + data, 4);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  le(h, 16, 4);
  le(h, 1, 2);  // PCM
  le(h, static_cast<uint32_t>(channels), 2);
  le(h, static_cast<uint32_t>(rate), 4);
  le(h, static_cast<uint32_t>(rate * channels * 2), 4);
  le(h, static_cast<uint32_t>(channels * 2), 2);
  le(h, 16, 2);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  le(h, data, 4);
  return h;
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::string& path, int rate, int channels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail(posixError(fmt::format("open {}", path), errno));
  auto h = header(rate, channels, 0);
  if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) {
    int e = errno;
    std::fclose(f);
    return fail(posixError(fmt::format("write {}", path), e));
  }
  return WavWriter(f, path, rate, channels);
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : f_(std::exchange(o.f_, nullptr)), path_(std::move(o.path_)), rate_(o.rate_), channels_(o.channels_), bytes_(o.bytes_) {}

WavWriter::~WavWriter() {
  if (f_ != nullptr) std::fclose(f_);
}

Status WavWriter::write(std::span<const int16_t> samples) {
  if (f_ == nullptr) return fail("wav: finished");
  // WAV is little-endian, as is every host this builds for.
  if (std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f_) != samples.size()) {
    return fail(posixError(fmt::format("write {}", path_), errno));
  }
  bytes_ += samples.size() * sizeof(int16_t);
  return {};
}

Status WavWriter::writeSilence(uint64_t frames) {
  static const std::vector<int16_t> zeros(4800 * 2, 0);
  uint64_t left = frames * static_cast<uint64_t>(channels_);
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    if (auto st = write(std::span(zeros.data(), n)); !st) return st;
    left -= n;
  }
  return {};
}

Status WavWriter::finish() {
  if (f_ == nullptr) return {};
  auto h = header(rate_, channels_, bytes_);
  bool ok = std::fseek(f_, 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, h.size(), f_) == h.size();
  int e = errno;
  ok = std::fclose(std::exchange(f_, nullptr)) == 0 && ok;
  if (!ok) return fail(posixError(fmt::format("write {}", path_), e));
  return {};
}

}  // namespace vormel::audio
