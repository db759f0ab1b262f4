// Frame pixels to global screen points.
#pragma once

namespace vormel::coord {

struct Point {
  double x = 0, y = 0;
};

// Display capture: the frame is the display's pixels (w x h) at origin
// (ox, oy) in points with `scale` pixels per point. Pixels are clamped into
// the frame and truncated before scaling.
Point displayPixelToPoint(double frameX, double frameY, int w, int h, int ox, int oy, double scale);

// Window capture: the frame is the window (pointsW x pointsH at (ox, oy))
// scaled by `scale`. Pixels are clamped into the frame; no rounding.
Point windowPixelToPoint(double frameX, double frameY, int pointsW, int pointsH, int ox, int oy,
                         double scale);

}  // namespace vormel::coord
