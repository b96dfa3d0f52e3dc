// Voronoi cell area of the first of a set of 2-D sites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "compat/lapackUtil.h"

namespace {

typedef std::vector<std::vector<double>> Sites;

const char kNoSource[] = "voronoi_cell_area : error : no source.\n";
const char kNotValid[] = "voronoi_cell_area: not valid \n";

struct Outcome {
  double area;
  std::string err;
};

// Runs voronoi_cell_area, capturing what it writes to standard error.
Outcome measure(Sites sites) {
  testing::internal::CaptureStderr();
  const double area = voronoi_cell_area(sites);
  return {area, testing::internal::GetCapturedStderr()};
}

// The origin and its four axis neighbours at distance 1.
Sites plus_shape() { return {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}}; }

// The m x m unit grid with columns a = 0..m-1 and rows b = 0..m-1, shifted so
// that grid point (first_a, first_b) is the origin, rotated by angle theta,
// with the origin put first (it also stays in the grid, so it occurs twice).
Sites rotated_grid(int m, int first_a, int first_b, double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  Sites sites{{0.0, 0.0}};
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) {
      const double x = a - first_a, y = b - first_b;
      sites.push_back({x * c - y * s, x * s + y * c});
    }
  return sites;
}

// ---- independent area: the cell as the intersection of half-planes ----------

struct P2 {
  double x, y;
};

// Keeps the part of the convex polygon where (q - mid) . dir <= 0, i.e. the
// side of the bisector of (site, other) that holds the site.
std::vector<P2> clip(const std::vector<P2>& poly, P2 mid, P2 dir) {
  std::vector<P2> out;
  const std::size_t n = poly.size();
  for (std::size_t k = 0; k < n; ++k) {
    const P2 a = poly[k], b = poly[(k + 1) % n];
    const double fa = (a.x - mid.x) * dir.x + (a.y - mid.y) * dir.y;
    const double fb = (b.x - mid.x) * dir.x + (b.y - mid.y) * dir.y;
    if (fa <= 0) out.push_back(a);
    if ((fa < 0 && fb > 0) || (fa > 0 && fb < 0)) {
      const double t = fa / (fa - fb);
      out.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
    }
  }
  return out;
}

double shoelace(const std::vector<P2>& poly) {
  double s = 0;
  for (std::size_t k = 0; k < poly.size(); ++k) {
    const P2 a = poly[k], b = poly[(k + 1) % poly.size()];
    s += a.x * b.y - a.y * b.x;
  }
  return 0.5 * s;
}

// The cell of sites[0], starting from a box of half-width `box` around it.
// `touches_box` tells whether the result still reaches the box (unbounded or
// too big a cell for the box).
double clipped_cell_area(const Sites& sites, double box, bool* touches_box) {
  const P2 p{sites[0][0], sites[0][1]};
  std::vector<P2> poly{{p.x - box, p.y - box},
                       {p.x + box, p.y - box},
                       {p.x + box, p.y + box},
                       {p.x - box, p.y + box}};
  for (std::size_t k = 1; k < sites.size(); ++k) {
    const P2 q{sites[k][0], sites[k][1]};
    if (q.x == p.x && q.y == p.y) continue;
    poly = clip(poly, {0.5 * (p.x + q.x), 0.5 * (p.y + q.y)}, {q.x - p.x, q.y - p.y});
  }
  *touches_box = false;
  for (const P2& v : poly)
    if (std::max(std::fabs(v.x - p.x), std::fabs(v.y - p.y)) > 0.5 * box) *touches_box = true;
  return shoelace(poly);
}

}  // namespace

// ---- exact small cases -------------------------------------------------------

struct SmallCase {
  const char* name;
  Sites sites;
  double area;
  const char* err;  // the whole of standard error
};

std::vector<SmallCase> small_cases() {
  Sites plus_dup_mid = plus_shape();
  plus_dup_mid.insert(plus_dup_mid.begin() + 2, {0, 0});
  Sites plus_dup_end = plus_shape();
  plus_dup_end.push_back({0, 0});
  Sites plus_3d = plus_shape();
  for (std::vector<double>& s : plus_3d) s.push_back(7.5);  // ignored
  plus_3d[1].push_back(-3.0);

  // 3 x 3 grid, origin first: four co-circular quadruples around the origin.
  Sites grid3{{0, 0}};
  for (int a = -1; a <= 1; ++a)
    for (int b = -1; b <= 1; ++b)
      if (a != 0 || b != 0) grid3.push_back({double(a), double(b)});
  Sites grid3_reversed(grid3.rbegin(), grid3.rend() - 1);
  grid3_reversed.insert(grid3_reversed.begin(), {0, 0});

  // Unit-spacing triangular lattice: the origin's cell is a regular hexagon
  // of area sqrt(3)/2.
  Sites hex{{0, 0}};
  for (int k = 0; k < 6; ++k) hex.push_back({std::cos(k * M_PI / 3), std::sin(k * M_PI / 3)});
  for (int k = 0; k < 6; ++k)
    hex.push_back({std::sqrt(3.0) * std::cos(M_PI / 6 + k * M_PI / 3),
                   std::sqrt(3.0) * std::sin(M_PI / 6 + k * M_PI / 3)});

  return {
      {"plus", plus_shape(), 1.0, ""},
      {"plus_origin_repeated_inside", plus_dup_mid, 1.0, ""},
      {"plus_origin_repeated_last", plus_dup_end, 1.0, ""},
      {"plus_extra_coordinates_ignored", plus_3d, 1.0, ""},
      {"grid3_cocircular", grid3, 1.0, ""},
      {"grid3_cocircular_reversed", grid3_reversed, 1.0, ""},
      {"hexagonal_lattice", hex, std::sqrt(3.0) / 2, ""},
      {"unbounded_corner", {{0, 0}, {1, 0}, {0, 1}}, 0.0, kNoSource},
      {"site_on_hull_of_plus", {{1, 0}, {0, 0}, {-1, 0}, {0, 1}, {0, -1}}, 0.0, kNoSource},
      {"collinear", {{0, 0}, {1, 1}, {-2, -2}, {3, 3}}, 0.0, kNoSource},
      {"collinear_first_in_middle", {{0.5, 0}, {0, 0}, {1, 0}, {2, 0}}, 0.0, kNoSource},
      {"two_sites", {{0, 0}, {1, 0}}, 0.0, kNoSource},
      // One location: the cell is the whole plane, there is no boundary.
      {"single_site", {{0.25, -4}}, 0.0, kNoSource},
      {"one_location_repeated", {{2, 3}, {2, 3}, {2, 3, 9}}, 0.0, kNoSource},
      {"empty_list", {}, 0.0, kNoSource},
      // Almost collinear: the exact orientation test sees a triangle, but the
      // circumcentre's determinant rounds to zero and CGAL's check fails.
      // These are the origin and grid points (0,2), (0,3) of a unit grid
      // rotated by 1.7317233869856228 rad.
      {"almost_collinear_circumcentre_fails",
       {{0, 0},
        {-1.9741583231964011, -0.32046671426900752},
        {-2.9612374847946015, -0.48070007140351129}},
       0.0,
       kNotValid},
  };
}

TEST(VoronoiCellArea, SmallCasesGiveTheirAreaAndMessage) {
  for (const SmallCase& c : small_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome r = measure(c.sites);
    if (c.area == 0.0)
      EXPECT_EQ(r.area, 0.0);
    else
      EXPECT_DOUBLE_EQ(r.area, c.area);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(VoronoiCellArea, SitesAreLeftUntouched) {
  for (const SmallCase& c : small_cases()) {
    SCOPED_TRACE(c.name);
    Sites sites = c.sites;
    testing::internal::CaptureStderr();
    voronoi_cell_area(sites);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sites, c.sites);
  }
}

// ---- the last bits on co-circular sets ----------------------------------------

// Where sites share circumcircles, the cell's corners and the start of the fan
// (the triangulation's star of the first site, from the face its vertex
// keeps) decide the last bits of the area: the files of every build so far
// carry exactly these values. Reversing the sites after the first changes the
// triangulation and, on some sets, the last bit.
TEST(VoronoiCellArea, CoCircularSetsKeepTheirLastBits) {
  auto rotated = [](double theta) {
    Sites s{{0.0, 0.0}};
    const double c = std::cos(theta), sn = std::sin(theta);
    for (int a = 0; a < 5; ++a)
      for (int b = 0; b < 5; ++b) s.push_back({(a - 2) * c - (b - 2) * sn, (a - 2) * sn + (b - 2) * c});
    return s;
  };
  Sites fine_grid{{0.3, 0.4}};
  for (int a = 0; a < 7; ++a)
    for (int b = 0; b < 7; ++b) fine_grid.push_back({0.1 * a, 0.1 * b});
  Sites polygon{{0.1, -0.2}};
  for (int k = 0; k < 12; ++k)
    polygon.push_back({0.1 + 0.7 * std::cos(k * M_PI / 6), -0.2 + 0.7 * std::sin(k * M_PI / 6)});
  Sites hex{{0.3, 0.0}};
  for (int a = -3; a <= 3; ++a)
    for (int b = -3; b <= 3; ++b) hex.push_back({0.3 * (a + 0.5 * b), 0.3 * b * std::sqrt(3.0) / 2});
  Sites rings{{0.0, 0.0}};
  for (int r = 1; r <= 2; ++r)
    for (int k = 0; k < 8; ++k) {
      const double a = k * M_PI / 4 + (r - 1) * M_PI / 8;
      rings.push_back({0.37 * r * std::cos(a), 0.37 * r * std::sin(a)});
    }
  // Sites of a rotated grid as the generator projects them, the coordinates
  // made of the same two values, so that quadruples are exactly co-circular
  // while their triangles' circumcentres differ in the last bit: the corner
  // chosen among them decides the area's last bits.
  const double a = 0x1.d9a12a51336fbp-1, b = 0x1.84f141162499ap-2;
  const Sites rotated_rows{{0.0, 0.0},
                           {2 * a, -2 * b},
                           {b, a},
                           {-b, -a},
                           {a, -b},
                           {0x1.172889c62122ep-1, -0x1.4e0ce56e22de4p+0},
                           {-0x1.1d6ebd4b5e4b1p+1, -0x1.52bfa4ec3b584p-3}};
  auto reversed = [](Sites s) {
    std::reverse(s.begin() + 1, s.end());
    return s;
  };
  const struct {
    const char* name;
    Sites sites;
    double area;
  } cases[] = {
      {"rotated grid", rotated(0.3), 0x1.ffffffffffffep-1},
      {"rotated grid rows, corner chosen among co-circular faces", rotated_rows,
       0x1.bfffffffffffcp+0},
      {"grid of spacing 0.1", fine_grid, 0x1.47ae147ae1482p-8},
      {"12-gon around the site", polygon, 0x1.9356abe4ab815p-2},
      {"hexagonal lattice", hex, 0x1.3f40692ceef83p-4},
      {"hexagonal lattice reversed", reversed(hex), 0x1.3f40692ceef85p-4},
      {"two rings", rings, 0x1.d088c24245fabp-4},
      {"two rings reversed", reversed(rings), 0x1.d088c24245facp-4},
  };
  for (const auto& c : cases) {
    const Outcome r = measure(c.sites);
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.area, c.area) << c.name << ": " << std::hexfloat << r.area;
  }
}

// ---- invariants -------------------------------------------------------------

TEST(VoronoiCellArea, ScalesWithTheSquareAndIgnoresTranslation) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Sites base{{0, 0}};
  for (int k = 0; k < 40; ++k) base.push_back({u(rng), u(rng)});
  const Outcome ref = measure(base);
  ASSERT_EQ(ref.err, "");
  ASSERT_GT(ref.area, 0.0);

  // Scaling by a power of two is exact in every operation.
  for (double s : {0.125, 4.0, 1024.0}) {
    Sites scaled = base;
    for (std::vector<double>& p : scaled) p = {p[0] * s, p[1] * s};
    EXPECT_EQ(measure(scaled).area, ref.area * s * s) << "scale " << s;
  }
  Sites moved = base;
  for (std::vector<double>& p : moved) p = {p[0] + 3.25, p[1] - 7.5};
  EXPECT_NEAR(measure(moved).area, ref.area, 1e-12 * ref.area);
}

TEST(VoronoiCellArea, RandomInteriorCellsMatchClippedHalfPlanes) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int checked = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int n = 5 + trial * 3;
    // The measured site near the middle, the others around it; some sets hold
    // the measured site a second time, as the generator's lists do.
    Sites sites{{0.1 * u(rng), 0.1 * u(rng)}};
    for (int k = 0; k < n; ++k) sites.push_back({u(rng), u(rng)});
    if (trial % 2) sites.insert(sites.begin() + 1 + trial % n, sites[0]);

    bool touches_box = false;
    const double expected = clipped_cell_area(sites, 1e3, &touches_box);
    const Outcome r = measure(sites);
    SCOPED_TRACE("trial " + std::to_string(trial));
    if (touches_box) {
      // A site on the hull of the set: an unbounded cell.
      EXPECT_EQ(r.area, 0.0);
      EXPECT_EQ(r.err, kNoSource);
      continue;
    }
    ASSERT_EQ(r.err, "");
    EXPECT_NEAR(r.area, expected, 1e-12 * expected);
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

// ---- almost collinear rows of a rotated regular grid -------------------------

// Interior sites of a rotated grid: their cells are unit squares, although the
// rotated quadruples are only nearly co-circular.
TEST(VoronoiCellArea, RotatedGridInteriorCellIsTheUnitSquare) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
  for (int trial = 0; trial < 50; ++trial) {
    const double theta = angle(rng);
    const Outcome r = measure(rotated_grid(5, 2, 1 + trial % 3, theta));
    SCOPED_TRACE("theta " + std::to_string(theta));
    EXPECT_EQ(r.err, "");
    EXPECT_NEAR(r.area, 1.0, 1e-12);
  }
}

// The grid's edge rows are almost collinear after the rotation; their thin
// Delaunay triangles make CGAL's circumcentre check fail on some angles. The
// routine must then report an invalid diagram and return 0.0 instead of
// letting the failure escape. On other angles the edge site is a hull vertex
// (unbounded cell, 0.0), or rounding has moved it just inside the hull: then
// its cell is bounded but reaches far beyond the grid, and its far corners
// are circumcentres of slivers, so inexact that the fan's sum has no reliable
// sign or size; only finiteness is asked of it here.
TEST(VoronoiCellArea, RotatedGridEdgeSiteNeverEscapesCGALFailure) {
  // A known failing case: 4 x 4 grid, the first site at its corner.
  const Outcome known = measure(rotated_grid(4, 0, 0, 1.7317233869856228));
  EXPECT_EQ(known.area, 0.0);
  EXPECT_EQ(known.err, kNotValid);

  std::mt19937 rng(42);
  std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
  int not_valid = 0, no_source = 0, inside = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const double theta = angle(rng);
    const int m = 4 + trial % 4;
    for (int a = 0; a < m; ++a) {
      Outcome r;
      EXPECT_NO_THROW(r = measure(rotated_grid(m, a, 0, theta)));
      SCOPED_TRACE("m " + std::to_string(m) + " a " + std::to_string(a) + " theta " +
                   std::to_string(theta));
      if (r.err == kNotValid || r.err == kNoSource) {
        EXPECT_EQ(r.area, 0.0);
        ++(r.err == kNotValid ? not_valid : no_source);
      } else {
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::isfinite(r.area)) << r.area;
        ++inside;
      }
    }
  }
  // The failure path was really exercised, next to the two others.
  EXPECT_GT(not_valid, 0);
  EXPECT_GT(no_source, 0);
  EXPECT_GT(inside, 0);
}
