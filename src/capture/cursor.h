// The pointer drawn into a captured picture, shared by the back ends whose
// compositor hands the cursor apart from the screen (XFixes, PipeWire's
// cursor metadata).
#pragma once

#include <cstdint>

namespace vormel::capture {

// Draws a premultiplied ARGB cursor image (one uint32 per pixel, 0xAARRGGBB,
// as XFixes delivers it) into a BGRA picture at (x, y), clipped to the picture.
void blendCursor(uint8_t* bgra, int stride, int width, int height, const uint32_t* cursor,
                 int cw, int ch, int x, int y);

}  // namespace vormel::capture
