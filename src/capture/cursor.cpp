// The pointer: drawn into a picture, or its shape as viewers that draw it
// themselves get it.
#include "capture/cursor.h"

#include <algorithm>
#include <cstddef>

#include "capture/backend.h"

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

std::shared_ptr<const CursorShape> cursorShapeFromARGB(const uint32_t* argb, int width, int height, int hotX,
                                                       int hotY) {
  if (argb == nullptr || width <= 0 || height <= 0) return nullptr;
  hotX = std::clamp(hotX, 0, width - 1);
  hotY = std::clamp(hotY, 0, height - 1);
  // A big image keeps the part nearest its hotspot.
  const int w = std::min(width, kMaxCursorSide), h = std::min(height, kMaxCursorSide);
  const int x0 = std::clamp(hotX - w / 2, 0, width - w), y0 = std::clamp(hotY - h / 2, 0, height - h);
  auto shape = std::make_shared<CursorShape>();
  shape->width = w;
  shape->height = h;
  shape->hotX = hotX - x0;
  shape->hotY = hotY - y0;
  shape->rgba.resize(static_cast<size_t>(w) * h * 4);
  uint8_t* out = shape->rgba.data();
  for (int y = 0; y < h; ++y) {
    const uint32_t* row = argb + static_cast<ptrdiff_t>(y + y0) * width + x0;
    for (int x = 0; x < w; ++x, out += 4) {
      const uint32_t c = row[x];
      const uint32_t a = c >> 24;
      auto straight = [a](uint32_t v) {
        return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (v * 255 + a / 2) / a));
      };
      out[0] = straight((c >> 16) & 0xFF);
      out[1] = straight((c >> 8) & 0xFF);
      out[2] = straight(c & 0xFF);
      out[3] = static_cast<uint8_t>(a);
    }
  }
  // FNV-1a over the size, the hotspot and the pixels.
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](uint8_t b) { hash = (hash ^ b) * 0x100000001b3ull; };
  for (int v : {w, h, shape->hotX, shape->hotY}) {
    for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  for (uint8_t b : shape->rgba) mix(b);
  shape->id = (hash & ((uint64_t{1} << 53) - 1)) | 1;  // never 0
  return shape;
}

}  // namespace vormel::capture
