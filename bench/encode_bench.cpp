// Real-time encoding through the synthetic back end at 1920x1080: frames per
// second delivered, per-frame draw and encode time, bitrate reached, picture
// quality (luma PSNR of the decoded stream against the drawn pictures) and
// CPU, first at the "quality" level (60 fps, 10000 kbit/s) with the x264
// preset it uses, then for each quality level (its frame rate and bitrate
// ceiling) with several x264 presets, ending with the preset each level
// would pick by the rule the encoder's table was chosen by (see
// h264PresetFor): the best PSNR among the presets that keep the frame
// rate (at least 97 % of it, no more than 2 % late pictures) on at most
// 60 % of one core.
//
// Usage: encode_bench [seconds for the default preset, default 10]
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "platform/synthetic/capture_synthetic.h"

using namespace vormel::capture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct RunResult {
  std::string preset;
  int fps = 60;
  double seconds = 0;
  size_t frames = 0;
  size_t bytes = 0;
  size_t late = 0;  // gaps between deliveries above 1.5 frame intervals
  double cpuSeconds = 0;  // process CPU time (all encoder threads) during the run
  double load = 0;        // one-minute load average at the end of the run
  std::vector<double> encodeMs, drawMs;
  double psnr = 0;
  int decodeErrors = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Luma PSNR of the decoded stream against the pattern, picture by picture
// after the first second (the synthetic back end draws picture n for the
// n-th access unit).
void measureQuality(const std::vector<std::vector<uint8_t>>& units, RunResult& r) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 2;
  ctx->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  TestPattern pattern(kWidth, kHeight);
  uint64_t n = 0;
  double mseSum = 0;
  size_t compared = 0;
  std::vector<uint8_t> padded;
  for (const auto& au : units) {
    padded.assign(au.begin(), au.end());
    padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = padded.data();
    pkt->size = static_cast<int>(au.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ++r.decodeErrors;
    while (avcodec_receive_frame(ctx, frame) == 0) {
      pattern.draw(n++);
      if (n <= static_cast<uint64_t>(r.fps)) {  // the first second is the rate control settling in
        av_frame_unref(frame);
        continue;
      }
      const uint8_t* ref = pattern.picture().planes[0];
      double sq = 0;
      for (int y = 0; y < kHeight; ++y) {
        const uint8_t* a = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        const uint8_t* b = ref + static_cast<ptrdiff_t>(y) * kWidth;
        for (int x = 0; x < kWidth; ++x) {
          int d = a[x] - b[x];
          sq += d * d;
        }
      }
      mseSum += sq / (kWidth * kHeight);
      ++compared;
      av_frame_unref(frame);
    }
  }
  double mse = compared ? mseSum / static_cast<double>(compared) : 0;
  r.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

RunResult run(const std::string& preset, int fps, int kbps, double seconds) {
  RunResult r;
  r.preset = preset;
  r.fps = fps;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> units;
  units.reserve(static_cast<size_t>(seconds * fps) + 16);
  Clock::time_point last{};
  const auto lateGap = std::chrono::microseconds(1'500'000 / fps);

  CaptureCallbacks cb;
  cb.onFrame = [&](const uint8_t* d, int32_t n, bool, uint64_t, int32_t, int32_t) {
    auto now = Clock::now();
    std::lock_guard lock(mu);
    if (last != Clock::time_point{} && now - last > lateGap) ++r.late;
    last = now;
    units.emplace_back(d, d + n);
    r.bytes += static_cast<size_t>(n);
  };
  cb.onLog = [](std::string_view line) { fmt::print("  [log] {}\n", line); };
  SyntheticBackend backend(cb, SyntheticOptions{"", preset});
  backend.setTimingHook([&](std::chrono::nanoseconds draw, std::chrono::nanoseconds encode) {
    std::lock_guard lock(mu);
    r.drawMs.push_back(draw.count() / 1e6);
    r.encodeMs.push_back(encode.count() / 1e6);
  });

  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  const double cpu0 = cpuNow();
  const auto t0 = Clock::now();
  if (!backend.pipelineStart(1, fps, kbps, false)) {
    fmt::print("start failed for preset {}\n", preset);
    return r;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  (void)backend.pipelineStop();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpuSeconds = cpuNow() - cpu0;
  getloadavg(&r.load, 1);
  r.frames = units.size();
  measureQuality(units, r);
  return r;
}

void report(const RunResult& r) {
  fmt::print(
      "{:<10} {:6.1f} fps  encode median {:5.2f} ms  p99 {:5.2f} ms  max {:6.2f} ms  "
      "draw median {:4.2f} ms  late {:3}  {:6.0f} kbit/s  PSNR-Y {:5.2f} dB  "
      "CPU {:5.2f} ms/frame  load {:4.2f}{}\n",
      r.preset, r.frames / r.seconds, percentile(r.encodeMs, 0.5), percentile(r.encodeMs, 0.99),
      percentile(r.encodeMs, 1.0), percentile(r.drawMs, 0.5), r.late,
      r.bytes * 8 / r.seconds / 1000, r.psnr, r.frames ? r.cpuSeconds * 1000 / r.frames : 0.0,
      r.load,
      r.decodeErrors ? fmt::format("  ({} decode errors)", r.decodeErrors) : "");
}

// Keeps the frame rate on a modest share of the machine.
bool keepsUp(const RunResult& r) {
  const double cpuShare = r.seconds > 0 ? r.cpuSeconds / r.seconds : 1;
  return r.frames > 0 && r.frames / r.seconds >= 0.97 * r.fps && r.late <= r.frames / 50 && cpuShare <= 0.6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) seconds = 10.0;
  fmt::print("synthetic {}x{}, {} hardware threads\n", kWidth, kHeight, std::thread::hardware_concurrency());

  const std::string qualityPreset = h264PresetFor(60);
  fmt::print("\nquality level (60 fps, 10000 kbit/s) with its preset ({}), {:.0f} s:\n", qualityPreset, seconds);
  report(run(qualityPreset, 60, 10000, seconds));

  struct Level {
    const char* name;
    int fps, kbps;
  };
  const Level levels[] = {{"quality", 60, 10000}, {"balance", 60, 5000}, {"speed", 30, 2000}};
  const double each = std::max(2.0, seconds / 2);
  std::vector<std::string> picks;
  for (const Level& l : levels) {
    fmt::print("\nlevel {} ({} fps, {} kbit/s), {:.0f} s per preset:\n", l.name, l.fps, l.kbps, each);
    const RunResult* best = nullptr;
    std::vector<RunResult> results;
    results.reserve(4);
    for (const char* preset : {"ultrafast", "superfast", "veryfast", "faster"}) {
      results.push_back(run(preset, l.fps, l.kbps, each));
      report(results.back());
    }
    for (const RunResult& r : results) {
      if (keepsUp(r) && (best == nullptr || r.psnr > best->psnr)) best = &r;
    }
    picks.push_back(fmt::format("{:<8} {:>3} fps {:>6} kbit/s  measured pick {:<10} encoder uses {}", l.name, l.fps,
                                l.kbps, best ? best->preset : "none", h264PresetFor(l.fps)));
  }
  fmt::print("\npicks (best PSNR that keeps the frame rate on <= 60 % of a core):\n");
  for (const auto& p : picks) fmt::print("  {}\n", p);
  return 0;
}
