// Angular gap and rim cell of the first of a set of 2-D sites: a grid's
// interior, edge and corner points, against the plain Voronoi area.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/console_sink.h"
#include "operator/rim_cell_area.h"
#include "operator/voronoi_cell_area.h"

namespace {

// The unit grid of columns a = a0..a1, rows b = b0..b1 (the origin among
// them), without the open quadrant a > 0, b < 0 when `notch`, rotated by
// theta, as x, y pairs with the origin first.
std::vector<double> grid(int a0, int a1, int b0, int b1, double theta, bool notch = false) {
  const double c = std::cos(theta), s = std::sin(theta);
  std::vector<double> xy = {0.0, 0.0};
  for (int a = a0; a <= a1; ++a)
    for (int b = b0; b <= b1; ++b) {
      if ((a == 0 && b == 0) || (notch && a > 0 && b < 0)) continue;
      xy.push_back(a * c - b * s);
      xy.push_back(a * s + b * c);
    }
  return xy;
}

TEST(RimCellArea, GridPointsInsideOnAnEdgeAndInACorner) {
  struct Case {
    const char* what;
    int a0, a1, b0, b1;
    bool notch;
    double gap, area;  // gap in units of pi, area of the cut unit cell
  };
  const Case cases[] = {
      {"interior of a 3 x 3 grid", -1, 1, -1, 1, false, 0.25, 7.0 / 8.0},
      {"edge (half plane)", -3, 3, 0, 3, false, 1.0, 0.5},
      {"corner (quarter plane)", 0, 3, 0, 3, false, 1.5, 0.25},
      {"inner corner (one quadrant missing)", -3, 3, -3, 3, true, 0.5, 0.75},
  };
  for (const Case& c : cases) {
    for (double theta : {0.0, 0.3, 1.1}) {
      const std::vector<double> xy = grid(c.a0, c.a1, c.b0, c.b1, theta, c.notch);
      const std::size_t n = xy.size() / 2;
      EXPECT_NEAR(harvo::largest_angular_gap(xy.data(), n) / M_PI, c.gap, 1e-12) << c.what;
      EXPECT_NEAR(harvo::rim_cell_area_xy(xy.data(), n), c.area, 1e-12) << c.what;
    }
  }
}

// An interior cell is the plain Voronoi cell; the gap rule only cuts the sector.
TEST(RimCellArea, InteriorCellsOfRandomSitesAreTheVoronoiCells) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  harvo::SilentSink sink;
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<double> xy = {0.0, 0.0};
    for (int k = 0; k < 60; ++k) {
      xy.push_back(u(rng));
      xy.push_back(u(rng));
    }
    const std::size_t n = xy.size() / 2;
    ASSERT_LT(harvo::largest_angular_gap(xy.data(), n), M_PI);
    const double plain = harvo::voronoi_cell_area_xy(xy.data(), n, sink);
    // Without the sector of the largest gap, the cell is at most the full one.
    const double cut = harvo::rim_cell_area_xy(xy.data(), n);
    EXPECT_GT(plain, 0.0);
    EXPECT_LE(cut, plain * (1 + 1e-12));
    EXPECT_GE(cut, 0.5 * plain);
  }
}

TEST(RimCellArea, CopiesOfTheSiteAndDegenerateSets) {
  // Copies of site 0 leave the edge cell as it is.
  std::vector<double> xy = grid(-3, 3, 0, 3, 0.2);
  const std::size_t n = xy.size() / 2;
  const double edge = harvo::rim_cell_area_xy(xy.data(), n);
  xy.insert(xy.end(), {0.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(harvo::rim_cell_area_xy(xy.data(), n + 2), edge);
  EXPECT_EQ(harvo::largest_angular_gap(xy.data(), n + 2), harvo::largest_angular_gap(xy.data(), n));
  // Nothing but copies, or a single direction: no cell.
  const std::vector<double> copies = {1.0, 2.0, 1.0, 2.0, 1.0, 2.0};
  EXPECT_EQ(harvo::largest_angular_gap(copies.data(), 3), 2 * M_PI);
  EXPECT_EQ(harvo::rim_cell_area_xy(copies.data(), 3), 0.0);
  const std::vector<double> ray = {0.0, 0.0, 1.0, 1.0, 2.0, 2.0};
  EXPECT_EQ(harvo::rim_cell_area_xy(ray.data(), 3), 0.0);
}

}  // namespace
