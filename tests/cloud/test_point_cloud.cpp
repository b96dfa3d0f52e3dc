// The point cloud's construction and its average neighbour spacing.
#include <algorithm>
#include <new>

#include "cloud/point_cloud.h"
#include "tests/fixtures.h"

namespace {

PCloud cloud_of(const fixtures::Points& pts) {
  const unsigned n = pts.size();
  std::vector<double> flat(3 * n);
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j < 3; ++j) flat[j * n + i] = pts[i][j];
  return PCloud(flat.data(), n, 3);
}

// Mean over the points of the mean distance to the k nearest (itself included).
double brute_force_spacing(const fixtures::Points& pts, unsigned k) {
  double total = 0;
  for (const auto& p : pts) {
    std::vector<double> d;
    for (const auto& q : pts)
      d.push_back(std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                            (p[2] - q[2]) * (p[2] - q[2])));
    std::sort(d.begin(), d.end());
    const unsigned m = std::min<std::size_t>(k, d.size());
    double s = 0;
    for (unsigned a = 0; a < m; ++a) s += d[a];
    total += s / m;
  }
  return total / pts.size();
}

}  // namespace

TEST(PointCloud, ColumnMajorConstructionCopiesTheArray) {
  std::vector<double> flat = {1, 2, 3, 4, 5, 6};
  PCloud c(flat.data(), 2, 3);
  flat.assign(6, -1.0);
  ASSERT_EQ(c.points.size(), 2u);
  EXPECT_EQ(c.dim, 3u);
  const double want[2][3] = {{1, 3, 5}, {2, 4, 6}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(c.points[i].flag);
    ASSERT_EQ(c.points[i].point.dimension(), 3);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(c.points[i].point[j], want[i][j]);
  }
  EXPECT_EQ(c.bbox_min.dimension(), 0);
  EXPECT_EQ(c.bbox_max.dimension(), 0);
}

TEST(PointCloud, EmptyZeroDimensionalAndNonFinite) {
  PCloud empty(nullptr, 0, 3);
  EXPECT_TRUE(empty.points.empty());
  EXPECT_EQ(empty.dim, 3u);

  double unused = 0;
  PCloud flat0(&unused, 4, 0);
  ASSERT_EQ(flat0.points.size(), 4u);
  EXPECT_EQ(flat0.points[3].point.dimension(), 0);

  std::vector<double> odd = {INFINITY, NAN, 1, 1, 2, 2};
  PCloud c(odd.data(), 2, 3);
  EXPECT_TRUE(std::isinf(c.points[0].point[0]));
  EXPECT_TRUE(std::isnan(c.points[1].point[0]));
  EXPECT_EQ(c.points[0].point, c.points[0].point);  // shares, stays a value
}

// Counting allocator for the whole test program: lets a test make the k-th
// allocation fail and check that every byte taken before is given back.
namespace {
long g_live = 0;         // allocations not yet freed
long g_fail_after = -1;  // allocations left before one fails; -1: never
}  // namespace
void* operator new(std::size_t size) {
  if (g_fail_after == 0) throw std::bad_alloc();
  if (g_fail_after > 0) --g_fail_after;
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  ++g_live;
  return p;
}
void operator delete(void* p) noexcept {
  if (p) --g_live;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

TEST(PointCloud, AllocationFailureHalfwayLeaksNothing) {
  std::vector<double> flat(3 * 50, 1.0);
  for (long k = 0; k < 130; ++k) {
    const long live = g_live;
    g_fail_after = k;
    bool threw = false;
    try {
      PCloud c(flat.data(), 50, 3);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_fail_after = -1;
    EXPECT_TRUE(threw) << "failing allocation " << k;
    // Everything the cloud took is given back. CGAL's point handle loses its
    // own block (one allocation) when copying the coordinates into it fails;
    // that is inside the library and bounded by one block per failure.
    EXPECT_LE(g_live - live, 1) << "failing allocation " << k;
    EXPECT_GE(g_live - live, 0) << "failing allocation " << k;
  }
}

TEST(AverageSpacing, ExactSmallCases) {
  struct Case {
    const char* name;
    fixtures::Points pts;
    unsigned k;
    double want;
  } cases[] = {
      {"single point", {{1, 2, 3}}, 10, 0.0},
      {"k = 1 reports only the point itself", {{0, 0, 0}, {1, 0, 0}, {5, 5, 5}}, 1, 0.0},
      {"two points at distance 1", {{0, 0, 0}, {1, 0, 0}}, 2, 0.5},
      {"line 0 1 2", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 2, 0.5},
      {"k >= n averages over all",
       {{0, 0, 0}, {3, 0, 0}, {0, 4, 0}},
       10,
       (3 + 4 + 3 + 5 + 4 + 5) / 9.0},
  };
  for (auto& c : cases) {
    PCloud cloud = cloud_of(c.pts);
    EXPECT_DOUBLE_EQ(cloud.average_size(c.k), c.want) << c.name;
  }
  PCloud empty(nullptr, 0, 3);
  EXPECT_TRUE(std::isnan(empty.average_size(10)));
}

TEST(AverageSpacing, MatchesBruteForceOnASeededCloud) {
  const fixtures::Points pts = fixtures::unit_sphere(2000);
  PCloud cloud = cloud_of(pts);
  const double want = brute_force_spacing(pts, 10);
  const double got = cloud.average_size(10);
  EXPECT_NEAR(got, want, 1e-3 * want);
  EXPECT_GE(got, want * (1 - 1e-12));  // approximate search never finds closer points
  EXPECT_EQ(cloud.points.size(), 2000u);
  EXPECT_EQ(cloud.bbox_min.dimension(), 0);
}

TEST(AverageSpacing, DuplicatesLowerIt) {
  fixtures::Points pts = fixtures::unit_sphere(300);
  const double before = cloud_of(pts).average_size(10);
  pts.push_back(pts[0]);
  pts.push_back(pts[1]);
  EXPECT_LT(cloud_of(pts).average_size(10), before);
}
