// BGRA -> I420 conversion of a 1920x1080 screen picture: libyuv against
// libswscale, the two converters the X11 capture back end can use. Prints
// the median time per picture of each and their ratio.
#include <cstdio>

#if defined(VORMEL_HAVE_X11) && __has_include(<libswscale/swscale.h>)
extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs f the given number of times and returns the middle of the sorted times, so a few slow runs
// do not move the result. With 200 runs that is t[100], the upper of the two middle values. runs
// must be at least 1, as an empty list has no middle to read.
template <class F>
double medianMs(F&& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  // The product alone repeats every 256 bytes; the shifted index changes the pattern every 512
  // bytes, so byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);

  double yuvMs = medianMs(
      [&] {
        libyuv::ARGBToI420(bgra.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
      },
      200);

  // Made once, outside the timed call, so its setup is not counted. Source and destination sizes
  // are equal, which leaves only the format conversion to measure.
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  const uint8_t* src[1] = {bgra.data()};
  int srcStride[1] = {w * 4};
  uint8_t* dst[3] = {y.data(), u.data(), v.data()};
  int dstStride[3] = {w, w / 2, w / 2};
  double swsMs = medianMs([&] { sws_scale(sws, src, srcStride, 0, h, dst, dstStride); }, 200);
  sws_freeContext(sws);

  std::printf("BGRA->I420 1920x1080: libyuv %.3f ms, libswscale %.3f ms, swscale/libyuv %.2fx\n",
              yuvMs, swsMs, swsMs / yuvMs);
  return 0;
}

#else
int main() {
  std::printf("x11_convert_bench: built without libyuv or libswscale\n");
  return 0;
}
#endif
