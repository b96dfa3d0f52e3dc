// The colour ramp of the point output and of harvo-eigs's pictures
// (get_color, cloud/point_cloud.h).
#include <cmath>

#include "cloud/point_cloud.h"

// Turns a scalar into an RGB colour by linear interpolation in a fixed table of 31 rows. get_color
// first settles the cases that have no place between two rows, copying a single row through
// scaled_entry, and interpolates only what remains. The components of a row sum to 1 and change by
// 1/16 from row to row, except that the half-and-half mixes are left out, so rows 7 to 8 and 22 to
// 23 change by 1/8.
const double __partcolorgrtable[31][3] = {{0, 0, 1},
                                          {0, 0.0625, 0.9375},
                                          {0, 0.125, 0.875},
                                          {0, 0.1875, 0.8125},
                                          {0, 0.25, 0.75},
                                          {0, 0.3125, 0.6875},
                                          {0, 0.375, 0.625},
                                          {0, 0.4375, 0.5625},
                                          {0, 0.5625, 0.4375},
                                          {0, 0.625, 0.375},
                                          {0, 0.6875, 0.3125},
                                          {0, 0.75, 0.25},
                                          {0, 0.8125, 0.1875},
                                          {0, 0.875, 0.125},
                                          {0, 0.9375, 0.0625},
                                          {0, 1, 0},
                                          {0.0625, 0.9375, 0},
                                          {0.125, 0.875, 0},
                                          {0.1875, 0.8125, 0},
                                          {0.25, 0.75, 0},
                                          {0.3125, 0.6875, 0},
                                          {0.375, 0.625, 0},
                                          {0.4375, 0.5625, 0},
                                          {0.5625, 0.4375, 0},
                                          {0.625, 0.375, 0},
                                          {0.6875, 0.3125, 0},
                                          {0.75, 0.25, 0},
                                          {0.8125, 0.1875, 0},
                                          {0.875, 0.125, 0},
                                          {0.9375, 0.0625, 0},
                                          {1, 0, 0}};

namespace {

// The factor 0.8 has to match the one in get_color's interpolation, or the colour would jump at
// the ends of the range. k is not checked and must lie in 0..30.
void scaled_entry(int k, double* rgb) {
  for (int c = 0; c < 3; ++c) rgb[c] = 0.8 * __partcolorgrtable[k][c];
}

}  // namespace

void get_color(double value, double vmin, double vmax, double* rgb) {
  // Tested before the bounds, since with vmin == vmax every ordinary value would come out blue or
  // red.
  if (std::fabs(vmax - vmin) < 1e-10) {
    scaled_entry(15, rgb);  // degenerate range: green
    return;
  }
  if (value <= vmin) {
    scaled_entry(0, rgb);
    return;
  }
  if (value >= vmax) {
    scaled_entry(30, rgb);
    return;
  }
  const double t = 30.0 * (value - vmin) / (vmax - vmin);
  // Must come before the cast below: converting a NaN to int is undefined.
  if (std::isnan(t)) {
    // A NaN value or bound that got past the tests above, or infinite
    // bounds (inf / inf): no position on the ramp, so the colour of the
    // degenerate range.
    scaled_entry(15, rgb);
    return;
  }
  const int k = static_cast<int>(t);
  // With k = 30 the loop below would read row 31, one past the table.
  if (k >= 30) {
    scaled_entry(30, rgb);  // rounding brought t up to the end of the ramp
    return;
  }
  // For value 0.25 in [0, 1], t = 7.5, so k = 7 and f = 0.5: halfway between rows 7 and 8 is (0,
  // 0.5, 0.5), written as (0, 0.4, 0.4).
  const double f = t - k;
  for (int c = 0; c < 3; ++c) {
    const double a = __partcolorgrtable[k][c];
    const double b = __partcolorgrtable[k + 1][c];
    rgb[c] = 0.8 * (a + f * (b - a));
  }
}
