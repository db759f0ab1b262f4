// What a recording holds: 16-bit PCM WAV files read back, and the strength
// of one frequency in them (Goertzel), for tests of sound end to end.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace vormel::testing {

struct Pcm {
  int rate = 0;
  int channels = 0;
  std::vector<float> mono;  // the channels averaged, in [-1, 1]
};

// Reads a 16-bit PCM WAV (its "fmt " and "data" chunks); empty on anything else.
inline Pcm readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  Pcm p;
  auto u32 = [&](size_t o) { return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24; };
  auto u16 = [&](size_t o) { return uint16_t(b[o] | b[o + 1] << 8); };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return p;
  size_t pos = 12;
  int bits = 0;
  while (pos + 8 <= b.size()) {
    uint32_t len = u32(pos + 4);
    size_t body = pos + 8;
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && body + 16 <= b.size()) {
      p.channels = u16(body + 2);
      p.rate = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0 && bits == 16 && p.channels > 0) {
      size_t end = std::min(b.size(), body + static_cast<size_t>(len));
      // pw-record may leave the length open (0 or all ones): the rest of the file.
      if (len == 0 || len == 0xFFFFFFFFu) end = b.size();
      const size_t frameBytes = 2 * static_cast<size_t>(p.channels);
      for (size_t o = body; o + frameBytes <= end; o += frameBytes) {
        float sum = 0;
        for (int c = 0; c < p.channels; ++c) sum += static_cast<int16_t>(u16(o + 2 * c)) / 32768.0f;
        p.mono.push_back(sum / static_cast<float>(p.channels));
      }
      return p;
    }
    pos = body + len + (len & 1);
  }
  return p;
}

// The amplitude of frequency f in x (a full-scale sine of f gives about 1).
inline double goertzel(const std::vector<float>& x, size_t from, size_t n, int rate, double f) {
  const double w = 2 * std::numbers::pi * f / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n && i < x.size(); ++i) {
    double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(n);
}

inline double rms(const std::vector<float>& x, size_t from, size_t n) {
  double sum = 0;
  size_t k = 0;
  for (size_t i = from; i < from + n && i < x.size(); ++i, ++k) sum += double(x[i]) * x[i];
  return k == 0 ? 0 : std::sqrt(sum / double(k));
}

struct ToneFound {
  double frequency = 0;  // the strongest from 200 to 2000 Hz, in 1 Hz steps
  double amplitude = 0;  // its amplitude
  double level = 0;      // RMS of the window
};

// The loudest second of the recording (in steps of a tenth), and the
// strongest frequency in it.
inline ToneFound findTone(const Pcm& p) {
  ToneFound t;
  if (p.rate <= 0 || p.mono.empty()) return t;
  const size_t win = std::min(p.mono.size(), static_cast<size_t>(p.rate));
  size_t best = 0;
  for (size_t from = 0; from + win <= p.mono.size(); from += win / 10) {
    double r = rms(p.mono, from, win);
    if (r > t.level) {
      t.level = r;
      best = from;
    }
  }
  for (int f = 200; f <= 2000; ++f) {
    double a = goertzel(p.mono, best, win, p.rate, f);
    if (a > t.amplitude) {
      t.amplitude = a;
      t.frequency = f;
    }
  }
  return t;
}

}  // namespace vormel::testing
