#include "capture/cursor.h"

#include <algorithm>
#include <cstddef>

namespace vormel::capture {

void blendCursor(uint8_t* bgra, int stride, int width, int height, const uint32_t* cursor, int cw,
                 int ch, int x, int y) {
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(width, x + cw), y1 = std::min(height, y + ch);
  for (int py = y0; py < y1; ++py) {
    uint8_t* row = bgra + static_cast<ptrdiff_t>(py) * stride;
    const uint32_t* src = cursor + static_cast<ptrdiff_t>(py - y) * cw;
    for (int px = x0; px < x1; ++px) {
      const uint32_t c = src[px - x];
      const uint32_t a = c >> 24;
      if (a == 0) continue;
      uint8_t* d = row + static_cast<ptrdiff_t>(px) * 4;
      const uint32_t inv = 255 - a;
      // Premultiplied: out = src + dst * (1 - alpha).
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (c & 0xFF) + (d[0] * inv + 127) / 255));
      d[1] = static_cast<uint8_t>(
          std::min<uint32_t>(255, ((c >> 8) & 0xFF) + (d[1] * inv + 127) / 255));
      d[2] = static_cast<uint8_t>(
          std::min<uint32_t>(255, ((c >> 16) & 0xFF) + (d[2] * inv + 127) / 255));
    }
  }
}

}  // namespace vormel::capture
