/*
 * Maps frame pixels to global points by clamping them into the frame, dividing by the scale and
 * adding the origin; a scale of zero or less counts as 1.
 */
#include "base/transform.h"

#include <cmath>

namespace vormel::coord {

namespace {
double clampToFrame(double v, double size) {
  // Both rules apply in turn, so an empty frame maps everything to -1.
  if (v < 0) v = 0;
  if (v >= size) v = size - 1;
  return v;
}
}  // namespace

Point displayPixelToPoint(double frameX, double frameY, int w, int h, int ox, int oy, double scale) {
  double x = clampToFrame(frameX, w);
  double y = clampToFrame(frameY, h);
  double s = scale > 0 ? scale : 1;
  // With ox 10 and scale 2, frameX 101.7 becomes 10 + 101 / 2 = 60.5.
  return {ox + std::trunc(x) / s, oy + std::trunc(y) / s};
}

Point windowPixelToPoint(double frameX, double frameY, int pointsW, int pointsH, int ox, int oy,
                         double scale) {
  double s = scale > 0 ? scale : 1;
  // pointsW * s is the frame width in pixels, the unit of frameX.
  double x = clampToFrame(frameX, pointsW * s);
  double y = clampToFrame(frameY, pointsH * s);
  return {ox + x / s, oy + y / s};
}

}  // namespace vormel::coord
