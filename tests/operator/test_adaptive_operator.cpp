// The adaptive operator (operator/adaptive_operator.h) and the sampling
// figure behind the default run's "uneven sampling" line
// (operator/sampling_report.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <utility>

#include "operator/adaptive_operator.h"
#include "operator/graph_pieces.h"
#include "operator/operator_core.h"
#include "operator/sampling_report.h"
#include "operator/streamed_operator.h"
#include "operator/tangent_space.h"
#include "compat/dense.h"
#include "tests/fixtures.h"

using fixtures::sphere_with_hanging_patch;

namespace {

using harvo::CollectingSink;
using harvo::StatusCode;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::size_t count_in(const std::string& text, const std::string& what) {
  std::size_t c = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++c;
  return c;
}

struct Built {
  harvo::Status status;
  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  std::string out, err;
  harvo::AdaptiveSummary summary;
  harvo::OperatorDetails details;  // default runs only
};

Built adaptive(const fixtures::Points& pts, unsigned threads = 1) {
  Built b;
  CollectingSink sink;
  b.status = harvo::build_adaptive_operator(pts, b.I, b.J, b.S, b.B, sink, &b.summary, threads);
  b.out = sink.out_text();
  b.err = sink.err_text();
  return b;
}

Built standard(const fixtures::Points& pts) {
  Built b;
  CollectingSink sink;
  b.status = harvo::build_operator(pts, b.I, b.J, b.S, b.B, sink, nullptr, &b.details);
  b.out = sink.out_text();
  b.err = sink.err_text();
  return b;
}

// An uneven sphere with a few points repeated (copies are points of their own).
fixtures::Points uneven_with_copies() {
  fixtures::Points pts = fixtures::uneven_sphere(1200, 0.1, 3);
  for (std::size_t k = 0; k < 40; k += 7) pts.push_back(pts[k]);
  pts.push_back(pts[3]);
  return pts;
}

double squared_distance(const std::vector<double>& p, const std::vector<double>& q) {
  const double v0 = q[0] - p[0], v1 = q[1] - p[1], v2 = q[2] - p[2];
  return 0 + v2 * v2 + v1 * v1 + v0 * v0;
}

TEST(AdaptiveOperator, QIsSymmetricWithZeroRowSumsAndExactlyThePairsWithinReach) {
  const fixtures::Points pts = uneven_with_copies();
  const std::size_t n = pts.size();
  const Built b = adaptive(pts);
  ASSERT_TRUE(b.status.ok()) << b.status.message;
  ASSERT_EQ(b.B.size(), n);
  const std::vector<double>& h = b.summary.area_widths;
  ASSERT_EQ(h.size(), n);

  // Widths (brute force): the 16th smallest distance to the other points,
  // or less where the nearest locations are not flat: the distance to the
  // (m-1)-th nearest other location for the largest m from 17 down to 7
  // whose m nearest locations (itself included) have a scatter about the
  // point with smallest eigenvalue below 0.05 times the middle one (the 6th
  // nearest location when none is); where that ratio r is above 0.005 (flat
  // but bent), the chosen distance times sqrt(0.005 / r), but not below the
  // distance to the min(10, m-1)-th nearest other location; then raised to
  // max(h_i, h_j - 0.5 d_ij) over d_ij < 2.5 h_i until stable.
  std::vector<double> want(n);
  std::size_t narrowed = 0, bent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> d;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) d.push_back(squared_distance(pts[i], pts[j]));
    std::vector<double> sorted(d);
    std::sort(sorted.begin(), sorted.end());
    want[i] = std::sqrt(sorted[15]);
    std::vector<std::pair<double, std::size_t>> places;  // distinct locations
    for (std::size_t j = 0; j < n; ++j) {
      bool seen = false;
      for (const auto& e : places) seen = seen || pts[e.second] == pts[j];
      if (!seen) places.emplace_back(squared_distance(pts[i], pts[j]), j);
    }
    std::sort(places.begin(), places.end());
    double chosen = std::sqrt(places[6].first);
    for (std::size_t m = 17; m > 6; --m) {
      std::vector<double> off;
      for (std::size_t a = 0; a < m; ++a)
        for (int c = 0; c < 3; ++c) off.push_back(pts[places[a].second][c] - pts[i][c]);
      double mat[6], ev[3], vr[9], work[9];
      harvo::tangent_scatter_eigen(off.data(), m, 3, 1e150, mat, ev, vr, work);
      if (ev[0] < 0.05 * ev[1]) {
        chosen = std::sqrt(places[m - 1].first);
        const double r = ev[0] / ev[1];
        if (r > 0.005) {
          const double low = std::sqrt(places[std::min<std::size_t>(10, m - 1)].first);
          const double shrunk = std::max(low, chosen * std::sqrt(0.005 / r));
          if (shrunk < chosen) ++bent;
          chosen = shrunk;
        }
        break;
      }
    }
    if (chosen < want[i]) ++narrowed;
    want[i] = std::min(want[i], chosen);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const double d = std::sqrt(squared_distance(pts[i], pts[j]));
        if (d < 2.5 * want[i] && want[j] - 0.5 * d > want[i] * (1 + 1e-13)) {
          want[i] = want[j] - 0.5 * d;
          changed = true;
        }
      }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The search's distances may round differently in the last bit.
    ASSERT_NEAR(h[i], want[i], 1e-12 * h[i]) << "point " << i;
  }
  EXPECT_GT(b.summary.raised_widths, 0u) << "the dense side of the border should be widened";
  EXPECT_GT(narrowed, 0u) << "the sparse half's curvature should narrow some widths";
  EXPECT_GT(bent, 0u) << "some flat neighbourhoods should be bent enough to narrow";

  // Off-diagonal triplets first (rows ascending, columns ascending within a
  // row), then one diagonal triplet per row.
  const std::size_t off = b.S.size() - n;
  ASSERT_EQ(off, 2 * b.summary.pairs);
  std::map<std::pair<uint32_t, uint32_t>, double> q;
  std::vector<double> row_sum(n, 0.0);
  for (std::size_t k = 0; k < off; ++k) {
    ASSERT_NE(b.I[k], b.J[k]);
    if (k > 0) {
      ASSERT_TRUE(b.I[k - 1] < b.I[k] || (b.I[k - 1] == b.I[k] && b.J[k - 1] < b.J[k]));
    }
    EXPECT_GT(b.S[k], 0.0);
    q[{b.I[k] - 1, b.J[k] - 1}] = b.S[k];
    row_sum[b.I[k] - 1] += b.S[k];
  }
  for (std::size_t m = 0; m < n; ++m) {
    ASSERT_EQ(b.I[off + m], m + 1);
    ASSERT_EQ(b.J[off + m], m + 1);
    EXPECT_TRUE(same_bits(b.S[off + m], 0 - row_sum[m]));
  }
  for (const auto& e : q) {
    const auto mirror = q.find({e.first.second, e.first.first});
    ASSERT_NE(mirror, q.end());
    EXPECT_TRUE(same_bits(e.second, mirror->second));
  }
  // The pairs' widths: the areas' where no rim correction applies, never
  // wider. A closed surface has no rim, but the sparse points next to the
  // dense half see all their nearest points on one side, and the slope
  // limit carries their narrower widths to a few more (this sparse half
  // holds about 110 points, nearly all of them near the border).
  const std::vector<double>& w = b.summary.widths;
  ASSERT_EQ(w.size(), n);
  std::size_t same_width = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_LE(w[i], h[i]) << "point " << i;
    same_width += w[i] == h[i];
  }
  EXPECT_GT(same_width, n * 8 / 10);
  // The pair set is {d^2 < 6.25 w_i w_j}, whichever end is wider, less the
  // steep pairs (none here but a few across the sparse half's curvature).
  std::size_t wider_other_end = 0, reach_pairs = 0;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const bool reach = squared_distance(pts[i], pts[j]) < 6.25 * (w[i] * w[j]);
      reach_pairs += reach;
      if (!reach) {
        ASSERT_EQ(q.count({i, j}), 0u) << i << ", " << j;
      }
      if (q.count({i, j}) && squared_distance(pts[i], pts[j]) >= 6.25 * w[i] * w[i])
        ++wider_other_end;
    }
  EXPECT_EQ(q.size() + 2 * b.summary.steep_pairs, reach_pairs);
  EXPECT_LT(b.summary.steep_pairs, b.summary.pairs / 100);
  EXPECT_GT(wider_other_end, 0u) << "the cloud should have pairs a row-local search misses";
}

TEST(AdaptiveOperator, AreasAreTheDefaultsInsideAndCutAtTheRim) {
  // An open unit square: the default's rim cells reach beyond the square
  // (or take the mean area); the adaptive operator cuts them at the rim.
  const fixtures::Points square = fixtures::flat_patch(900, 4);
  const Built a = adaptive(square), d = standard(square);
  ASSERT_TRUE(a.status.ok() && d.status.ok());
  ASSERT_EQ(a.B.size(), d.B.size());
  double sum_a = 0, sum_d = 0;
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.B.size(); ++i) {
    sum_a += a.B[i];
    sum_d += d.B[i];
    same += std::abs(a.B[i] - d.B[i]) <= 1e-12 * d.B[i];
  }
  // A random sample's outermost points lie a little inside the square's
  // edge, so the cut cells fall short of it by a thin strip.
  EXPECT_GT(sum_a, 0.93);
  EXPECT_LT(sum_a, 1.0);
  EXPECT_GT(sum_d, 1.2);
  // Away from the rim the cells are the default's.
  EXPECT_GT(same, 800u);
  for (std::size_t i = 0; i < a.B.size(); ++i) {
    const double x = square[i][0], y = square[i][1];
    if (std::min({x, y, 1 - x, 1 - y}) > 0.15) {
      ASSERT_NEAR(a.B[i], d.B[i], 1e-12 * d.B[i]) << i;
    }
  }
  EXPECT_NE(a.err.find("harvo: adaptive operator: widths from the 16th nearest point (down to the 6th "
                        "where a part is thin), "),
            std::string::npos)
      << a.err;
  // A closed surface has no rim: the areas of a uniform sphere are the default's.
  const fixtures::Points sphere = fixtures::unit_sphere(3000, 6);
  const Built as = adaptive(sphere), ds = standard(sphere);
  ASSERT_TRUE(as.status.ok() && ds.status.ok());
  // (to the tangent planes: the adaptive cells' planes weight the scatter
  // by each point's own width, the default's by the cloud's)
  for (std::size_t i = 0; i < as.B.size(); ++i) ASSERT_NEAR(as.B[i], ds.B[i], 0.01 * ds.B[i]) << i;
}

TEST(AdaptiveOperator, PiecesTheDefaultKeepsApartStayApart) {
  // Open patches whose rims face each other across a gap a little wider
  // than the default kernel's reach: the default's graph has one piece per
  // patch, and so must the adaptive one's, with and without normals. (A rim
  // point's 16 nearest points lie on one side of it, so their distance
  // alone would give it a width about 1.4 times an inner point's, and more
  // at a corner: enough to reach across.)
  const fixtures::Points one = fixtures::flat_patch(1200, 5);
  double reach = 0;
  harvo::neighbourhood_pieces(one, 1, &reach);
  ASSERT_GT(reach, 0.0);
  const double gap = 1.1 * reach;
  struct Case {
    const char* name;
    double dx, dy;  // the other patch's offset
  } cases[] = {{"side by side", 1 + gap, 0},
               {"corner to corner", 1 + gap / std::sqrt(2.0), 1 + gap / std::sqrt(2.0)}};
  for (const Case& c : cases) {
    fixtures::Points pts = one;
    for (const std::vector<double>& p : fixtures::flat_patch(1200, 6))
      pts.push_back({p[0] + c.dx, p[1] + c.dy, 0.0});
    std::vector<double> normals;
    for (std::size_t i = 0; i < pts.size(); ++i) normals.insert(normals.end(), {0.0, 0.0, 1.0});
    const harvo::GraphPieces apart = harvo::neighbourhood_pieces(pts, 1);
    ASSERT_EQ(apart.count, 2u) << c.name;
    for (const std::vector<double>* n : {static_cast<const std::vector<double>*>(nullptr),
                                         static_cast<const std::vector<double>*>(&normals)}) {
      Built b;
      CollectingSink sink;
      b.status =
          harvo::build_adaptive_operator(pts, b.I, b.J, b.S, b.B, sink, &b.summary, 2, n);
      ASSERT_TRUE(b.status.ok()) << b.status.message;
      EXPECT_EQ(harvo::q_pieces(pts.size(), b.I, b.J, b.S).count, 2u)
          << c.name << (n != nullptr ? ", with normals" : "");
      // The rim's pair widths are those of the inner points, within the
      // sampling's scatter.
      std::vector<double> inner, rim;
      for (std::size_t i = 0; i < one.size(); ++i) {
        const double x = one[i][0], y = one[i][1];
        const double edge = std::min({x, y, 1 - x, 1 - y});
        if (edge > 0.2) inner.push_back(b.summary.widths[i]);
        if (edge < 0.01) rim.push_back(b.summary.widths[i]);
      }
      std::sort(inner.begin(), inner.end());
      EXPECT_LT(*std::max_element(rim.begin(), rim.end()), 1.5 * inner[inner.size() / 2])
          << c.name;
    }
  }
}

TEST(AdaptiveOperator, EveryThreadCountGivesTheSameArraysAndText) {
  // An uneven sphere with copies and an open patch with a rim: more blocks
  // than threads, and raised widths, cut cells and console lines in them.
  fixtures::Points patch = fixtures::flat_patch(1500, 9);
  for (auto& p : patch) p[2] = 0.1 * p[0] * p[0];
  for (const fixtures::Points& pts : {uneven_with_copies(), patch}) {
    const Built one = adaptive(pts, 1);
    ASSERT_TRUE(one.status.ok()) << one.status.message;
    for (unsigned threads : {2u, 7u}) {
      const Built many = adaptive(pts, threads);
      ASSERT_TRUE(many.status.ok());
      EXPECT_EQ(many.I, one.I);
      EXPECT_EQ(many.J, one.J);
      ASSERT_EQ(many.S.size(), one.S.size());
      for (std::size_t k = 0; k < one.S.size(); ++k) ASSERT_TRUE(same_bits(many.S[k], one.S[k]));
      ASSERT_EQ(many.B.size(), one.B.size());
      for (std::size_t k = 0; k < one.B.size(); ++k) ASSERT_TRUE(same_bits(many.B[k], one.B[k]));
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
      EXPECT_EQ(many.summary.raised_widths, one.summary.raised_widths);
    }
  }
}

TEST(AdaptiveOperator, ScalingByPowersOfTwoKeepsQAndScalesB) {
  const fixtures::Points pts = uneven_with_copies();
  const Built base = adaptive(pts);
  ASSERT_TRUE(base.status.ok());
  for (int k : {-9, -1, 3, 20}) {
    fixtures::Points scaled = pts;
    for (auto& p : scaled)
      for (double& x : p) x = std::ldexp(x, k);
    const Built b = adaptive(scaled);
    ASSERT_TRUE(b.status.ok()) << "k = " << k << ": " << b.status.message;
    EXPECT_EQ(b.I, base.I) << "k = " << k;
    EXPECT_EQ(b.J, base.J) << "k = " << k;
    ASSERT_EQ(b.S.size(), base.S.size());
    std::size_t differ = 0;
    for (std::size_t t = 0; t < b.S.size(); ++t) differ += !same_bits(b.S[t], base.S[t]);
    EXPECT_EQ(differ, 0u) << "k = " << k << ": Q values that changed";
    differ = 0;
    for (std::size_t i = 0; i < b.B.size(); ++i)
      differ += !same_bits(b.B[i], std::ldexp(base.B[i], 2 * k));
    EXPECT_EQ(differ, 0u) << "k = " << k << ": B entries not times 4^k";
  }
}

// mu_1 ... mu_15 of -Q v = mu B v against l(l+1) on the unit sphere: mean
// relative error (dense: B^-1/2 (-Q) B^-1/2 is symmetric).
double sphere_error(const Built& b) {
  const std::size_t n = b.B.size();
  std::vector<double> a(n * n, 0.0), w(n);
  for (std::size_t k = 0; k < b.S.size(); ++k) {
    const std::size_t i = b.I[k] - 1, j = b.J[k] - 1;
    a[j * n + i] += -b.S[k] / std::sqrt(b.B[i] * b.B[j]);
  }
  EXPECT_EQ(solve_eigen(a.data(), w.data(), static_cast<long>(n)), 0);
  std::sort(w.begin(), w.end());
  double sum = 0;
  for (int m = 1; m <= 15; ++m) {
    const int l = m < 4 ? 1 : m < 9 ? 2 : 3;
    sum += std::fabs(w[m] - l * (l + 1)) / (l * (l + 1));
  }
  return sum / 15;
}

TEST(AdaptiveOperator, UniformSphereSpectrumIsAsGoodAsTheDefaults) {
  const fixtures::Points pts = fixtures::unit_sphere(800, 11);
  const Built a = adaptive(pts), d = standard(pts);
  ASSERT_TRUE(a.status.ok() && d.status.ok());
  const double ea = sphere_error(a), ed = sphere_error(d);
  EXPECT_LT(ea, 0.10);
  EXPECT_LT(ea, 1.25 * ed) << "adaptive " << ea << ", default " << ed;
  const double per_point = 2.0 * a.summary.pairs / pts.size();
  // The reach 2.5 sqrt(h_i h_j): about 99 per point with the 16th nearest
  // point's widths, about 62 with the 10th (800 points: the sphere bends
  // within the 16 nearest, kWidthBend).
  EXPECT_GT(per_point, 55);
  EXPECT_LT(per_point, 130);
}

TEST(AdaptiveOperator, PointsWithoutAWidthOfTheirOwnGetTheDefaultWidth) {
  // 11 ... 16 points: no 16th other point. 20 copies of one point: width 0.
  fixtures::Points copies = fixtures::unit_sphere(300, 2);
  for (int k = 0; k < 20; ++k) copies.push_back(copies[0]);
  struct Case {
    fixtures::Points pts;
    std::size_t fallbacks;
  } cases[] = {{fixtures::flat_patch(12, 1), 12}, {fixtures::flat_patch(16, 1), 16}, {copies, 21}};
  for (const Case& c : cases) {
    const Built b = adaptive(c.pts);
    ASSERT_TRUE(b.status.ok()) << b.status.message;
    EXPECT_EQ(b.summary.fallback_widths, c.fallbacks);
    for (double h : b.summary.widths) EXPECT_GT(h, 0.0);
    EXPECT_NE(b.err.find(std::to_string(c.fallbacks) +
                         " points have no usable width of their own and use the default width"),
              std::string::npos)
        << b.err;
  }
}

TEST(AdaptiveOperator, FailuresAreTheDefaultOperatorsStatuses) {
  fixtures::Points nan_cloud = fixtures::unit_sphere(50);
  nan_cloud[7][1] = std::nan("");
  struct Case {
    fixtures::Points pts;
    StatusCode code;
  } cases[] = {{fixtures::unit_sphere(10), StatusCode::kTooFewPoints},
               {nan_cloud, StatusCode::kNotFinite},
               {fixtures::Points(30, {1.0, 2.0, 3.0}), StatusCode::kBadSpacing}};
  for (const Case& c : cases) {
    const Built a = adaptive(c.pts), d = standard(c.pts);
    EXPECT_EQ(a.status.code, c.code);
    EXPECT_EQ(a.status.message, d.status.message);
    EXPECT_EQ(a.err, d.err);
  }
}

// ---- the sampling figure ---------------------------------------------------

TEST(SamplingFigure, UniformCloudsStaySilentAndUnevenOnesWarn) {
  struct Case {
    const char* what;
    fixtures::Points pts;
    bool uneven;
    bool uniform;
  } cases[] = {
      {"uniform sphere 300", fixtures::unit_sphere(300, 1), false, true},
      {"uniform sphere 2000", fixtures::unit_sphere(2000, 2), false, true},
      {"uniform sphere 8000", fixtures::unit_sphere(8000, 3), false, true},
      {"uniform square 2000", fixtures::flat_patch(2000, 4), false, true},
      {"sphere, lower half 2x sparser", fixtures::uneven_sphere(8000, 0.5, 5), false, false},
      {"sphere, lower half 4x sparser", fixtures::uneven_sphere(8000, 0.25, 6), true, false},
      {"sphere, lower half 10x sparser", fixtures::uneven_sphere(8000, 0.1, 7), true, false},
  };
  for (const Case& c : cases) {
    const Built d = standard(c.pts);
    ASSERT_TRUE(d.status.ok()) << c.what;
    const harvo::SamplingFigure f =
        harvo::sampling_figure(c.pts, d.I, d.J, d.B, d.details.width.h, d.details.spacing_terms);
    EXPECT_EQ(f.uneven(), c.uneven) << c.what << ": F = " << f.sparse_share;
    if (c.uniform) {
      // Uniform clouds stay well below the threshold, not just under it.
      EXPECT_LT(f.sparse_share, 0.5 * harvo::SamplingConstants::kUnevenShare) << c.what;
    }
    CollectingSink sink;
    harvo::report_sampling(f, sink);
    EXPECT_EQ(sink.out_text(), "");
    EXPECT_EQ(sink.err_text().empty(), !c.uneven) << c.what << ": " << sink.err_text();
  }
}

TEST(SamplingFigure, CountsAgainstABruteForceCount) {
  const fixtures::Points pts = uneven_with_copies();
  const Built d = standard(pts);
  ASSERT_TRUE(d.status.ok());
  const double h = d.details.width.h;
  double sparse = 0, total = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    unsigned c = 0;
    for (std::size_t j = 0; j < pts.size(); ++j)
      if (j != i && squared_distance(pts[i], pts[j]) < h * h) ++c;
    if (c < 5) sparse += d.B[i];
    total += d.B[i];
  }
  const harvo::SamplingFigure f =
      harvo::sampling_figure(pts, d.I, d.J, d.B, h, d.details.spacing_terms);
  EXPECT_NEAR(f.sparse_share, sparse / total, 1e-12);
  EXPECT_GT(f.sparse_share, 0.08);
  EXPECT_GT(f.spacing_spread, 2.0);
}

TEST(SamplingFigure, TheProgramWarnsOnceOnStandardErrorAndAdaptiveRunsDoNot) {
  fixtures::TempDir dir;
  const std::string uneven = dir.file("uneven.m"), uniform = dir.file("uniform.m");
  fixtures::write_file(uneven, fixtures::m_model(fixtures::uneven_sphere(3000, 0.1, 8)));
  fixtures::write_file(uniform, fixtures::m_model(fixtures::unit_sphere(3000, 9)));
  const std::string line = "harvo: uneven sampling: ";
  const std::string tail = " of the surface has fewer than 5 other points within the kernel width ";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t c = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++c;
    return c;
  };
  fixtures::Run r = fixtures::run_harvo({uneven, dir.file("q"), dir.file("b")}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, line), 1u) << r.err;
  EXPECT_EQ(count(r.err, tail), 1u);
  EXPECT_NE(r.err.find("consider --adaptive\n"), std::string::npos);
  EXPECT_EQ(count(r.out, line), 0u);
  const std::string q_default = fixtures::read_file(dir.file("q"));

  r = fixtures::run_harvo({uniform, dir.file("q"), dir.file("b")}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, line), 0u) << r.err;

  r = fixtures::run_harvo({"--adaptive", uneven, dir.file("qa"), dir.file("ba")}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, line), 0u);
  EXPECT_EQ(count(r.err, "harvo: adaptive operator: "), 1u) << r.err;
  EXPECT_NE(fixtures::read_file(dir.file("qa")), q_default);
}

// ---- weakly coupled patches ---------------------------------------------

// A uniform sphere of n points whose cap of angular radius `cap` around the
// south pole keeps only its first `keep` points: a sparse patch inside the
// surface, coupled to it all around.
fixtures::Points sphere_with_sparse_cap(std::size_t n, double cap, std::size_t keep) {
  fixtures::Points pts, inside;
  for (const auto& p : fixtures::unit_sphere(n, 12))
    (p[2] < -std::cos(cap) ? inside : pts).push_back(p);
  for (std::size_t k = 0; k < keep && k < inside.size(); ++k) pts.push_back(inside[k]);
  return pts;
}

struct Weak {
  harvo::SamplingFigure figure;
  std::string line;
  std::vector<double> B;
  std::vector<uint32_t> I, J;
  std::vector<double> S;
};

// The default run's figure with its weak patches, Q's rows from the
// streamed operator on `threads` threads, and the line it prints.
Weak weak_patches_of(const fixtures::Points& pts, unsigned threads = 2) {
  Weak w;
  harvo::StreamedOperator op(pts, threads);
  CollectingSink quiet;
  EXPECT_TRUE(op.areas(quiet).ok());
  w.figure = harvo::sampling_figure_from_counts(op.close_counts(), op.B(), op.width().h,
                                                op.spacing_terms());
  harvo::add_weak_patches(w.figure, op.close_counts(), op.B(),
                          [&](std::size_t i, std::vector<uint32_t>& columns,
                              std::vector<double>& values) { op.row(i, columns, values); });
  CollectingSink sink;
  harvo::report_sampling(w.figure, sink);
  EXPECT_EQ(sink.out_text(), "");
  w.line = sink.err_text();
  w.B = op.B();
  op.triplets(w.I, w.J, w.S);
  return w;
}

// A few weakly coupled points make a spurious low eigenvalue, near their
// coupling over area: a patch whose quotient lies below the scale of the
// 10th eigenvalue (40 pi / sum B) is named in the uneven-sampling line,
// with its points and the quotient; a patch near enough to the surface, a
// sparse cap within it, and uniform clouds are not. A table of cases.
TEST(WeakPatches, AFewWeaklyCoupledPointsAreNamedAndUniformOrSparseButCoupledOnesAreNot) {
  struct Case {
    const char* what;
    fixtures::Points pts;
    std::size_t points, patches;
  } cases[] = {
      {"uniform sphere 3000", fixtures::unit_sphere(3000, 21), 0, 0},
      {"uniform square 3000", fixtures::flat_patch(3000, 22), 0, 0},
      {"sphere, 13 points hung close by", sphere_with_hanging_patch(6000, 0.05, 13, 0.3), 0, 0},
      {"sphere, 13 points hung 1.5 h below", sphere_with_hanging_patch(6000, 0.15, 13, 0.3), 0, 0},
      {"sphere, 13 points hung 2 h below", sphere_with_hanging_patch(6000, 0.2, 13, 0.3), 13, 1},
      {"sphere, 13 points hung 2.5 h below", sphere_with_hanging_patch(6000, 0.25, 13, 0.3), 13, 1},
      {"sphere, 13 points beyond the reach", sphere_with_hanging_patch(6000, 0.4, 13, 0.3), 13, 1},
      {"sphere, a sparse cap of 15 points", sphere_with_sparse_cap(6000, 0.25, 15), 0, 0},
      {"sphere, a sparse cap of 6 points", sphere_with_sparse_cap(6000, 0.15, 6), 0, 0},
  };
  // Two patches hung on either side.
  fixtures::Points two = sphere_with_hanging_patch(6000, 0.25, 13, 0.3);
  for (auto p : sphere_with_hanging_patch(0, 0.25, 10, 0.25)) {
    p[2] = -p[2];
    two.push_back(p);
  }
  for (const Case& c : cases) {
    const Weak w = weak_patches_of(c.pts);
    EXPECT_LT(w.figure.sparse_share, harvo::SamplingConstants::kUnevenShare) << c.what;
    EXPECT_EQ(w.figure.weak_points, c.points) << c.what << ": " << w.line;
    EXPECT_EQ(w.figure.weak_patches, c.patches) << c.what;
    EXPECT_EQ(w.figure.uneven(), c.points > 0) << c.what;
    if (c.points == 0) {
      EXPECT_EQ(w.line, "") << c.what;
      continue;
    }
    EXPECT_LT(w.figure.weakest, w.figure.weak_scale) << c.what;
    char head[120];
    std::snprintf(head, sizeof head, "harvo: uneven sampling: %zu points in 1 patch (", c.points);
    EXPECT_EQ(w.line.rfind(head, 0), 0u) << w.line;
    EXPECT_NE(w.line.find(" are weakly coupled to the rest: they make a spurious eigenvalue of "
                          "magnitude about "),
              std::string::npos)
        << w.line;
    EXPECT_EQ(w.line.size() - w.line.find("; consider --adaptive\n"),
              std::string("; consider --adaptive\n").size());
    EXPECT_EQ(std::count(w.line.begin(), w.line.end(), '\n'), 1);
  }
  const Weak w = weak_patches_of(two);
  EXPECT_EQ(w.figure.weak_points, 23u);
  EXPECT_EQ(w.figure.weak_patches, 2u);
  EXPECT_EQ(w.line.rfind("harvo: uneven sampling: 23 points in 2 patches (", 0), 0u) << w.line;
}

// The quotient against one computed from Q's triplets by brute force: the
// patch's points (those with fewer than 5 others within h, joined by Q's
// pairs), the sum of Q over the pairs that leave it, over B(S) (1 - B(S) /
// sum B). And the figure is the same for every number of threads.
TEST(WeakPatches, TheQuotientIsTheCutOverTheAreaAndTheSameForAnyThreads) {
  const fixtures::Points pts = sphere_with_hanging_patch(4000, 0.25, 13, 0.35);
  const Weak w = weak_patches_of(pts, 1);
  ASSERT_EQ(w.figure.weak_patches, 1u) << w.line;
  const std::size_t n = pts.size();
  std::vector<char> in(n, 0);
  for (std::size_t i = n - 13; i < n; ++i) in[i] = 1;
  double cut = 0, area = 0, total = 0;
  for (std::size_t k = 0; k < w.I.size(); ++k)
    if (w.I[k] != w.J[k] && in[w.I[k] - 1] && !in[w.J[k] - 1]) cut += w.S[k];
  for (std::size_t i = 0; i < n; ++i) {
    total += w.B[i];
    if (in[i]) area += w.B[i];
  }
  const double quotient = cut / (area * (1 - area / total));
  EXPECT_NEAR(w.figure.weakest, quotient, 1e-9 * quotient);
  EXPECT_NEAR(w.figure.weak_share, area / total, 1e-12);
  EXPECT_NEAR(w.figure.weak_scale, 40 * 3.141592653589793 / total, 1e-12 / total);
  for (unsigned threads : {2u, 5u}) {
    const Weak t = weak_patches_of(pts, threads);
    EXPECT_EQ(t.line, w.line) << threads;
    EXPECT_TRUE(same_bits(t.figure.weakest, w.figure.weakest)) << threads;
  }
}

// The program prints the line once on standard error for the hung patch,
// with the Q and B bytes of a run that finds none (the same operator), and
// --adaptive runs do not print it.
TEST(WeakPatches, TheProgramWarnsOnceAndWritesTheSameFiles) {
  fixtures::TempDir dir;
  const std::string model = dir.file("hung.m");
  fixtures::write_file(model, fixtures::m_model(sphere_with_hanging_patch(4000, 0.25, 13, 0.35)));
  fixtures::Run r = fixtures::run_harvo({model, dir.file("q"), dir.file("b")}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_in(r.err, "harvo: uneven sampling: 13 points in 1 patch ("), 1u) << r.err;
  EXPECT_EQ(count_in(r.err, "harvo: uneven sampling: "), 1u);
  EXPECT_EQ(count_in(r.out, "uneven"), 0u);
  // The files are the operator's triplets and areas as harvo writes them.
  const Weak w = weak_patches_of(sphere_with_hanging_patch(4000, 0.25, 13, 0.35));
  const std::vector<fixtures::Triplet> q = fixtures::read_q(dir.file("q"));
  ASSERT_EQ(q.size(), w.S.size());
  const std::vector<double> b = fixtures::read_b(dir.file("b"));
  ASSERT_EQ(b.size(), w.B.size());
  r = fixtures::run_harvo({"--adaptive", model, dir.file("qa"), dir.file("ba")}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_in(r.err, "uneven sampling"), 0u);
}

}  // namespace
