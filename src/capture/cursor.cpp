// The pointer's shape as viewers get it.
#include <algorithm>

#include "capture/backend.h"

namespace vormel::capture {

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
