// Properties of the finished Q and B on clouds built in code: rows sum to
// zero, Q is symmetric, Q f / B approximates the Laplacian on a flat patch,
// B sums to the area of a closed surface, duplicates and isolated points.
#include <algorithm>
#include <cfloat>
#include <map>

#include "compat/harvo.h"
#include "io/pcdwrapper.h"
#include "cloud/point_cloud.h"
#include "tests/fixtures.h"

namespace {

struct Operator {
  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  std::string out, err;
  bool ok = false;
  std::size_t n() const { return B.size(); }
};

Operator build(fixtures::Points pts) {
  Operator op;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  op.ok = cal_sym_pcd_qb(pts, op.I, op.J, op.S, op.B);
  std::fflush(stdout);
  op.out = testing::internal::GetCapturedStdout();
  op.err = testing::internal::GetCapturedStderr();
  return op;
}

// (Q f)_i for every row, and the row sums Q 1.
std::vector<double> multiply(const Operator& op, const std::vector<double>& f) {
  std::vector<double> y(op.n(), 0.0);
  for (std::size_t k = 0; k < op.S.size(); ++k) y[op.I[k] - 1] += op.S[k] * f[op.J[k] - 1];
  return y;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t c = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++c;
  return c;
}

// Off-diagonal entries stored from one side only; checks the other side's
// value is bit-identical where both are stored.
std::size_t one_sided_pairs(const Operator& op) {
  std::map<std::pair<uint32_t, uint32_t>, double> m;
  for (std::size_t k = 0; k < op.S.size(); ++k)
    if (op.I[k] != op.J[k]) m[{op.I[k], op.J[k]}] = op.S[k];
  std::size_t one = 0;
  for (const auto& e : m) {
    auto it = m.find({e.first.second, e.first.first});
    if (it == m.end())
      ++one;
    else
      EXPECT_EQ(it->second, e.second);
  }
  return one;
}

void expect_rows_sum_to_zero(const Operator& op) {
  const std::vector<double> ones(op.n(), 1.0);
  const std::vector<double> rows = multiply(op, ones);
  for (std::size_t k = 0; k + op.n() < op.S.size(); ++k) ASSERT_NE(op.I[k], op.J[k]);
  for (std::size_t i = 0; i < op.n(); ++i) {
    const double diag = op.S[op.S.size() - op.n() + i];
    EXPECT_NEAR(rows[i], 0.0, 1e-12 * (1 + std::fabs(diag)));
  }
}

}  // namespace

TEST(Operator, FlatPatchesApproximateTheLaplacian) {
  struct Case {
    const char* name;
    fixtures::Points pts;
    double extent;  // the patch is [0, extent]^2
    double tol;
  } cases[] = {
      {"regular grid", fixtures::flat_grid(30), 29, 0.05},
      {"random patch",
       [] {
         fixtures::Points p = fixtures::flat_patch(2500);
         for (auto& x : p) x[0] *= 30, x[1] *= 30;
         return p;
       }(),
       30, 0.1},
  };
  for (auto& c : cases) {
    Operator op = build(c.pts);
    ASSERT_TRUE(op.ok) << c.name << ": " << op.err;
    ASSERT_EQ(op.n(), c.pts.size());
    expect_rows_sum_to_zero(op);
    EXPECT_EQ(op.out.find("errornous"), std::string::npos);

    // h = 2 avg and r = 6 avg from the printed h.
    const double h = std::stod(op.out.substr(op.out.find("h: ") + 3));
    const double r = 3 * h;
    const double bound = 3.141592653589793 * r * r / 4.0;
    std::vector<double> f(op.n());
    for (std::size_t i = 0; i < op.n(); ++i)
      f[i] = c.pts[i][0] * c.pts[i][0] + c.pts[i][1] * c.pts[i][1];
    const std::vector<double> qf = multiply(op, f);
    std::vector<double> ratio;
    const double margin = r + h;
    std::size_t interior = 0;
    for (std::size_t i = 0; i < op.n(); ++i) {
      EXPECT_GT(op.B[i], 0.0);
      EXPECT_LE(op.B[i], bound) << c.name << " point " << i;
      const double x = c.pts[i][0], y = c.pts[i][1];
      if (x < margin || y < margin || x > c.extent - margin || y > c.extent - margin) continue;
      ++interior;
      ratio.push_back(qf[i] / op.B[i]);
    }
    ASSERT_GT(interior, 10u) << c.name;
    // Every interior row of the grid, and the rows of the random patch on
    // average (with a kernel two spacings wide, single rows of a random
    // sample scatter widely).
    std::sort(ratio.begin(), ratio.end());
    double mean = 0;
    for (double x : ratio) mean += x / ratio.size();
    EXPECT_NEAR(ratio[ratio.size() / 2], 4.0, 4.0 * c.tol) << c.name;
    EXPECT_NEAR(mean, 4.0, 4.0 * c.tol) << c.name;
    if (c.extent == 29) {
      EXPECT_NEAR(ratio.front(), 4.0, 4.0 * c.tol) << c.name;
      EXPECT_NEAR(ratio.back(), 4.0, 4.0 * c.tol) << c.name;
    }
    // Rim points are reported and get the mean area.
    EXPECT_GT(count(op.out, "cal_sym_pcd_qb: boundry detected.\n"), 0u) << c.name;
  }
}

TEST(Operator, UnitSphere) {
  const fixtures::Points pts = fixtures::unit_sphere(3000);
  Operator op = build(pts);
  ASSERT_TRUE(op.ok) << op.err;
  expect_rows_sum_to_zero(op);
  double area = 0;
  for (double b : op.B) area += b;
  EXPECT_NEAR(area, 4 * 3.141592653589793, 0.04 * 4 * 3.141592653589793);
  const std::size_t off = op.S.size() - op.n();
  EXPECT_LT(one_sided_pairs(op), off / 1000 + 1);
  EXPECT_EQ(count(op.out, "boundry detected"), 0u);
  EXPECT_EQ(op.err.find("repeat"), std::string::npos);
  // Every off-diagonal value is positive, every diagonal negative.
  for (std::size_t k = 0; k < op.S.size(); ++k) {
    if (k < off) {
      EXPECT_GT(op.S[k], 0.0);
    } else {
      EXPECT_LT(op.S[k], 0.0);
    }
  }
}

TEST(Operator, DuplicateVerticesAreKeptAsPointsOfTheirOwn) {
  fixtures::Points pts = fixtures::unit_sphere(800);
  for (int k = 0; k < 20; ++k) pts.push_back(pts[k * 7]);
  // More copies of one place than a search-tree bucket holds.
  for (int k = 0; k < 15; ++k) pts.push_back(pts[3]);
  Operator op = build(pts);
  ASSERT_TRUE(op.ok) << op.err;
  ASSERT_EQ(op.n(), 835u);
  expect_rows_sum_to_zero(op);
  EXPECT_NE(op.err.find("35 vertices repeat the coordinates"), std::string::npos) << op.err;
  EXPECT_EQ(count(op.out, "boundry detected"), 0u);
  for (double b : op.B) EXPECT_GT(b, 0.0);
  // A copy and its original have the same row, with each other at distance 0.
  std::map<std::pair<uint32_t, uint32_t>, double> q;
  for (std::size_t k = 0; k < op.S.size(); ++k) q[{op.I[k], op.J[k]}] = op.S[k];
  for (int k = 0; k < 20; ++k) {
    const uint32_t a = k * 7 + 1, b = 800 + k + 1;
    ASSERT_TRUE(q.count(std::make_pair(a, b)) && q.count(std::make_pair(b, a)));
    EXPECT_EQ(q[std::make_pair(a, b)], q[std::make_pair(b, a)]);
    EXPECT_EQ(op.B[a - 1], op.B[b - 1]);
  }
}

TEST(Operator, IsolatedPointGetsTheMeanArea) {
  fixtures::Points pts = fixtures::unit_sphere(600);
  pts.push_back({50, 50, 50});
  Operator op = build(pts);
  ASSERT_TRUE(op.ok) << op.err;
  EXPECT_NE(op.err.find("point 600 has fewer than two other points"), std::string::npos) << op.err;
  EXPECT_EQ(count(op.out, "boundry detected"), 1u);
  double sum = 0;
  for (int i = 0; i < 600; ++i) sum += op.B[i];
  EXPECT_DOUBLE_EQ(op.B[600], sum / 600);
  expect_rows_sum_to_zero(op);
  for (std::size_t k = 0; k < op.S.size(); ++k)
    if (op.I[k] == 601) {
      EXPECT_EQ(op.J[k], 601u);
    }
}

TEST(Operator, BundledModelsRunToTheEnd) {
  for (const char* name : {"horse.m", "face.m", "mannequin2.m"}) {
    pcdwrapper w;
    ASSERT_TRUE(w.readMFile((std::string(HARVO_DATA_DIR) + "/" + name).c_str()));
    Operator op = build(w.vertices);
    ASSERT_TRUE(op.ok) << name << ": " << op.err;
    expect_rows_sum_to_zero(op);
    // No cell stretching far past its neighbourhood reaches B.
    std::vector<double> sorted = op.B;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted.back(), 40 * sorted[sorted.size() / 2]) << name;
    EXPECT_GT(sorted.front(), 0.0) << name;
  }
}

// Scaling the cloud by 2^k leaves Q as it is and multiplies B by 4^k, up to
// the limits of the arithmetic; just past them the run is refused with a line
// that names the cause (never a spacing of "inf" or "0").
TEST(Operator, ScalingByPowersOfTwoUpToTheLimits) {
  const fixtures::Points pts = fixtures::unit_sphere(400, 7);
  const Operator base = build(pts);
  ASSERT_TRUE(base.ok) << base.err;
  std::vector<double> flat;
  for (int c = 0; c < 3; ++c)
    for (const auto& p : pts) flat.push_back(p[c]);
  const double avg = PCloud(flat.data(), 400, 3).average_size(10);
  // The spacings the kernel accepts (see harvo::kernel_width), as powers of two.
  const double pi = 3.141592653589793;
  const int k_high = static_cast<int>(
      std::floor(std::log2(std::pow(std::exp(-10.0) / DBL_MIN / (4 * pi), 0.25) / avg)));
  const int k_low =
      static_cast<int>(std::ceil(std::log2(std::pow(DBL_MIN / (4 * pi), 0.25) / avg)));

  struct Case {
    int k;
    bool exact;         // bit for bit, or to rounding
    const char* error;  // refused with this part of the message, or computed
  } cases[] = {
      {60, true, nullptr},
      {-60, true, nullptr},
      {k_high, false, nullptr},
      {k_low, false, nullptr},
      {k_high + 1, false, "; the kernel weights underflow (the spacing must be at most about"},
      {k_low - 1, false, "; the kernel's h^4 underflows (the spacing must be at least about"},
      {600, false,
       "overflow the squared distances (at most 3.35195e+153 in magnitude can be used)"},
      {-600, false,
       "are too small for the kernel: its h^4 underflows (the largest magnitude must be "
       "at least 1.07952e-78)"},
  };
  for (const Case& c : cases) {
    fixtures::Points scaled = pts;
    for (auto& p : scaled)
      for (double& x : p) x = std::ldexp(x, c.k);
    const Operator op = build(scaled);
    if (c.error != nullptr) {
      EXPECT_FALSE(op.ok) << c.k;
      EXPECT_NE(op.err.find(c.error), std::string::npos) << c.k << ": " << op.err;
      EXPECT_TRUE(op.S.empty() && op.B.empty()) << c.k;
      continue;
    }
    ASSERT_TRUE(op.ok) << c.k << ": " << op.err;
    ASSERT_EQ(op.I, base.I) << c.k;
    ASSERT_EQ(op.J, base.J) << c.k;
    for (std::size_t m = 0; m < base.S.size(); ++m) {
      if (c.exact) {
        ASSERT_EQ(op.S[m], base.S[m]) << c.k << " at " << m;
      } else {
        ASSERT_NEAR(op.S[m], base.S[m], 1e-12 * std::fabs(base.S[m])) << c.k << " at " << m;
      }
    }
    for (std::size_t m = 0; m < base.B.size(); ++m) {
      const double b = std::ldexp(op.B[m], -2 * c.k);
      if (c.exact) {
        ASSERT_EQ(b, base.B[m]) << c.k << " at " << m;
      } else {
        ASSERT_NEAR(b, base.B[m], 1e-12 * base.B[m]) << c.k << " at " << m;
      }
    }
  }
}

TEST(Operator, CoordinateRangeLimits) {
  const double over = std::nextafter(harvo::kLargestCoordinate, INFINITY);
  const double under = std::nextafter(harvo::kSmallestLargestCoordinate, 0.0);
  const struct {
    double m;
    const char* problem;  // start of the message, "" when accepted
  } cases[] = {
      {0.0, ""},
      {1.0, ""},
      {harvo::kLargestCoordinate, ""},
      {-harvo::kLargestCoordinate, ""},
      {harvo::kSmallestLargestCoordinate, ""},
      {over, "cal_sym_pcd_qb: coordinates up to 3.35195e+153 overflow the squared distances"},
      {-over, "cal_sym_pcd_qb: coordinates up to 3.35195e+153 overflow"},
      {under, "cal_sym_pcd_qb: coordinates up to 1.07952e-78 are too small for the kernel"},
      {5e-324, "cal_sym_pcd_qb: coordinates up to 4.94066e-324 are too small"},
  };
  for (const auto& c : cases) {
    const std::vector<std::vector<double>> v = {{0, 0, 0}, {0, c.m, 0}, {c.m / 2, 0, 0}};
    const std::string p = harvo::check_coordinate_range(v).message;
    EXPECT_EQ(p.substr(0, std::strlen(c.problem)), c.problem) << c.m;
    EXPECT_EQ(p.empty(), *c.problem == '\0') << c.m;
  }
}
