// Tangent-space estimate and signed simplex volume.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "compat/comp_llpmatrix.h"

namespace {

// Point_d takes the dimension first and then a coordinate range, whose length must match it.
Point_d P(double x, double y, double z) {
  const double c[3] = {x, y, z};
  return Point_d(3, c, c + 3);
}
Point_d P2(double x, double y) {
  const double c[2] = {x, y};
  return Point_d(2, c, c + 2);
}
// Between two vectors * is the inner product, while with a number it scales; the name keeps the
// two apart in the checks below.
double dot(const Vector_d& a, const Vector_d& b) { return a * b; }

}  // namespace

TEST(TangentSpace, PlanesThroughThePointInSeveralOrientations) {
  std::mt19937 rng(42);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    // A random orthonormal frame (u, v, normal) and a point p.
    double a[3] = {g(rng), g(rng), g(rng)}, b[3] = {g(rng), g(rng), g(rng)};
    Vector_d u(3, a, a + 3), v0(3, b, b + 3);
    u = u / std::sqrt(u.squared_length());
    // Taking away the part of v0 along u leaves a vector perpendicular to u, so after scaling to
    // length 1 the pair is orthonormal.
    Vector_d v = v0 - (v0 * u) * u;
    v = v / std::sqrt(v.squared_length());
    const Point_d p = P(g(rng), g(rng), g(rng));
    // Even trials lie exactly in the plane up to rounding; odd ones are scattered about it by 1e-3
    // in each coordinate.
    const double noise = (trial % 2) ? 1e-3 : 0.0;
    std::vector<Point_d> nb{p};
    for (int k = 0; k < 60; ++k) {
      const double s = g(rng) * 0.3, t = g(rng) * 0.3;
      Vector_d off = s * u + t * v;
      double nz[3] = {g(rng) * noise, g(rng) * noise, g(rng) * noise};
      nb.push_back(p + off + Vector_d(3, nz, nz + 3));
    }
    std::vector<Vector_d> t;
    est_tangent_space_lapack(p, nb, 0.5, 2, t);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_NEAR(dot(t[0], t[0]), 1.0, 1e-12);
    EXPECT_NEAR(dot(t[1], t[1]), 1.0, 1e-12);
    EXPECT_NEAR(dot(t[0], t[1]), 0.0, 1e-12);
    // Both tangents lie in span(u, v): their normal components are tiny.
    for (const Vector_d& x : t) {
      // For a unit vector this sum is 1 minus the squared normal component, so the tolerance 1e-4
      // admits a tilt of about 0.01 out of the plane, and 1e-12 one of about 1e-6.
      const double in_plane = dot(x, u) * dot(x, u) + dot(x, v) * dot(x, v);
      EXPECT_NEAR(in_plane, 1.0, noise ? 1e-4 : 1e-12) << "trial " << trial;
    }
  }
}

TEST(TangentSpace, LargestDirectionFirstAndFarNeighboursDoNotCount) {
  // The squares sum to 8 along x and 2 along y, but to 10000 along z: if the far point counted in
  // full, z would come first instead of last.
  const Point_d p = P(0, 0, 0);
  // Spread 2 along x, 1 along y; one far point along z.
  std::vector<Point_d> nb{P(2, 0, 0), P(-2, 0, 0), P(0, 1, 0), P(0, -1, 0), P(0, 0, 100)};
  std::vector<Vector_d> t;
  est_tangent_space_lapack(p, nb, 3.0, 3, t);
  ASSERT_EQ(t.size(), 3u);
  // A direction is determined only up to its sign, hence the absolute values.
  EXPECT_NEAR(std::fabs(t[0][0]), 1.0, 1e-9);
  EXPECT_NEAR(std::fabs(t[1][1]), 1.0, 1e-9);
  EXPECT_NEAR(std::fabs(t[2][2]), 1.0, 1e-9);
}

// The vector is never cleared between calls, so its size shows that results are appended: 2, then
// 4, then still 4 when no direction is asked for. Even without usable neighbours the vectors have
// unit length.
TEST(TangentSpace, EmptyListsAndCountsAppend) {
  const Point_d p = P(1, 2, 3);
  std::vector<Vector_d> t;
  est_tangent_space_lapack(p, {}, 1.0, 2, t);
  EXPECT_EQ(t.size(), 2u);
  est_tangent_space_lapack(p, {p}, 1.0, 2, t);  // only p: as if empty
  EXPECT_EQ(t.size(), 4u);
  est_tangent_space_lapack(p, {P(1, 3, 3)}, 1.0, 0, t);
  EXPECT_EQ(t.size(), 4u);
  for (const Vector_d& x : t) EXPECT_NEAR(x.squared_length(), 1.0, 1e-12);
}

// Asking for 4 directions in 3 dimensions must abort. The call runs in a child process, and the
// pattern is matched against what that process writes to stderr.
TEST(TangentSpaceDeathTest, MoreDirectionsThanDimensions) {
  const Point_d p = P(0, 0, 0);
  std::vector<Vector_d> t;
  EXPECT_DEATH(est_tangent_space_lapack(p, {}, 1.0, 4, t), "comp_llpmatrix.*tdim <= dim");
}

// Swapping two vertices flips the sign: the unit right triangle gives 0.5 or -0.5, the unit corner
// tetrahedron 1/6 or -1/6. Collinear points give 0.
TEST(SimplexVolume, ExactCases) {
  const double sixth = 1.0 / 6.0;
  struct Case {
    std::vector<Point_d> pts;
    double want;
  } cases[] = {
      {{P2(0, 0), P2(1, 0), P2(0, 1)}, 0.5},
      {{P2(0, 0), P2(0, 1), P2(1, 0)}, -0.5},
      {{P2(0, 0), P2(1, 1), P2(2, 2)}, 0.0},
      {{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)}, sixth},
      {{P(0, 0, 0), P(1, 0, 0), P(0, 0, 1), P(0, 1, 0)}, -sixth},
  };
  for (auto& c : cases) EXPECT_NEAR(simplex_sign_volume(c.pts), c.want, 1e-15);
}

TEST(SimplexVolume, AgreesWithCrossProductsOnRandomSimplices) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-5, 5);
  for (int k = 0; k < 200; ++k) {
    double a[3], b[3], c[3], d[3];
    for (int j = 0; j < 3; ++j) a[j] = u(rng), b[j] = u(rng), c[j] = u(rng), d[j] = u(rng);
    // Triangle: half the z component of the cross product.
    const double tri = 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
    // The tolerance grows with the value: for an area of 40 it is 4.1e-11.
    EXPECT_NEAR(simplex_sign_volume({P2(a[0], a[1]), P2(b[0], b[1]), P2(c[0], c[1])}), tri,
                1e-12 * (1 + std::fabs(tri)));
    // Tetrahedron: the triple product over 6.
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double e3[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    const double tet =
        (e1[0] * (e2[1] * e3[2] - e2[2] * e3[1]) - e1[1] * (e2[0] * e3[2] - e2[2] * e3[0]) +
         e1[2] * (e2[0] * e3[1] - e2[1] * e3[0])) /
        6.0;
    // Moving all four vertices by the same amount leaves the volume as it is but adds rounding, so
    // the bound below is ten times wider than the triangle's.
    const double shift = u(rng);
    EXPECT_NEAR(simplex_sign_volume({P(a[0] + shift, a[1], a[2]), P(b[0] + shift, b[1], b[2]),
                                     P(c[0] + shift, c[1], c[2]), P(d[0] + shift, d[1], d[2])}),
                tet, 1e-11 * (1 + std::fabs(tet)));
  }
}

TEST(SimplexVolumeDeathTest, WrongPointCounts) {
  // Two points in the plane are one short of the three a triangle needs.
  EXPECT_DEATH(simplex_sign_volume({P2(0, 0), P2(1, 0)}),
               "comp_llpmatrix.*points.size\\(\\) == dim \\+ 1");
  // An empty list has no point to take the dimension from, so it fails a check of its own. The
  // parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH(simplex_sign_volume({}), "comp_llpmatrix.*points.size\\(\\) > 0");
}
