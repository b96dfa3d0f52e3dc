// The default run's view of an open surface's rim: each point's rim offset
// (the kernel-weighted mean of its neighbours' offsets in its tangent plane,
// over h), the share P of the surface at the rim, and the open-surface line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "operator/sampling_report.h"
#include "operator/streamed_operator.h"
#include "tests/fixtures.h"

namespace {

using harvo::CollectingSink;
using harvo::SamplingConstants;

struct Seen {
  harvo::SamplingFigure figure;
  std::vector<float> rim;
  double h = 0;
  std::string uneven, open;  // the two reports' text
};

Seen seen(const fixtures::Points& pts, unsigned threads = 2) {
  Seen s;
  harvo::StreamedOperator op(pts, threads);
  CollectingSink quiet;
  EXPECT_TRUE(op.areas(quiet).ok());
  s.h = op.width().h;
  s.rim = op.rim_offsets();
  s.figure = harvo::sampling_figure_from_counts(op.close_counts(), op.B(), s.h, op.spacing_terms(),
                                                op.back_facing_shares(), s.rim);
  CollectingSink uneven, open;
  harvo::report_sampling(s.figure, uneven);
  harvo::report_open_surface(s.figure, open);
  EXPECT_EQ(uneven.out_text() + open.out_text(), "");
  s.uneven = uneven.err_text();
  s.open = open.err_text();
  return s;
}

// The unit sphere with its cap above z = top cut away: an open surface
// whose rim is a circle.
fixtures::Points cut_sphere(std::size_t n, double top, unsigned seed) {
  fixtures::Points kept;
  for (const auto& p : fixtures::unit_sphere(n, seed))
    if (p[2] < top) kept.push_back(p);
  return kept;
}

// The unit square of n points, those with x > 0.5 kept with probability
// `keep`: a sheet sampled unevenly.
fixtures::Points uneven_square(std::size_t n, double keep, unsigned seed) {
  fixtures::Points kept;
  const fixtures::Points pts = fixtures::flat_patch(n, seed);
  for (std::size_t k = 0; k < pts.size(); ++k)
    if (pts[k][0] <= 0.5 || (k * 7919 % 1000) < keep * 1000) kept.push_back(pts[k]);
  return kept;
}

// A closed surface has no rim, nor has a fine sheet much of it there; a
// coarse sheet, or a sphere cut open with few points, has, and says so on
// a line of its own. An unevenly sampled sheet gets the uneven-sampling
// line alone (its sparse half's empty sectors are no rim).
TEST(OpenSurface, TheLineSaysHowMuchOfTheSurfaceIsAtTheRim) {
  struct Case {
    const char* what;
    fixtures::Points pts;
    bool open, uneven;
  } cases[] = {
      {"uniform sphere 3000", fixtures::unit_sphere(3000, 1), false, false},
      {"uniform square 20000", fixtures::flat_patch(20000, 2), false, false},
      {"uniform square 1000", fixtures::flat_patch(1000, 4), true, false},
      {"hemisphere of 1000 (a sphere of 2000 cut at z = 0)", cut_sphere(2000, 0.0, 6), true,
       false},
      {"square of 2000, one half 10x sparser", uneven_square(2000, 0.1, 8), false, true},
  };
  for (const Case& c : cases) {
    const Seen s = seen(c.pts);
    EXPECT_EQ(s.figure.open_rim(), c.open) << c.what << ": P = " << s.figure.rim_share;
    EXPECT_EQ(s.uneven != "", c.uneven) << c.what << ": " << s.uneven;
    if (c.uneven) {  // not silent for want of a rim
      EXPECT_GE(s.figure.rim_share, SamplingConstants::kOpenShare) << c.what;
    }
    if (!c.open) {
      EXPECT_EQ(s.open, "") << c.what;
      continue;
    }
    EXPECT_EQ(s.open.rfind("harvo: open surface: ", 0), 0u) << c.what << ": " << s.open;
    EXPECT_EQ(s.open.find('\n'), s.open.size() - 1) << c.what << ": one line";
    EXPECT_NE(s.open.find("; --adaptive treats rims\n"), std::string::npos) << c.what;
  }
}

// A point of a regular grid at its rim (an edge, a corner: an empty half
// or three quarters around it): its rim offset is the length of the
// weighted mean exp(-d^2/h^2) of its neighbours' offsets within the search
// radius 3 h (the plane is the grid's), over h; about 1/sqrt(pi) on an
// edge, more at a corner. Inside (the middle, three rows in) it is 0.
TEST(OpenSurface, TheRimOffsetIsTheWeightedMeanOffsetOverH) {
  const int m = 30;
  const fixtures::Points pts = fixtures::flat_grid(m);
  const Seen s = seen(pts);
  const double h = s.h;
  auto offset = [&](std::size_t i) {
    double all = 0, x = 0, y = 0;
    for (std::size_t j = 0; j < pts.size(); ++j) {
      if (j == i) continue;
      const double dx = pts[j][0] - pts[i][0], dy = pts[j][1] - pts[i][1];
      const double d2 = dx * dx + dy * dy;
      if (d2 >= 9 * h * h) continue;
      const double w = std::exp(-d2 / (h * h));
      all += w;
      x += w * dx;
      y += w * dy;
    }
    return std::sqrt(x * x + y * y) / (all * h);
  };
  const std::size_t middle = (m / 2) * m + m / 2, edge = m / 2, corner = 0;
  const std::size_t inside = 3 * m + m / 2;
  EXPECT_EQ(s.rim[middle], 0.0f);
  EXPECT_EQ(s.rim[inside], 0.0f);
  EXPECT_NEAR(s.rim[edge], offset(edge), 1e-5);
  EXPECT_NEAR(s.rim[corner], offset(corner), 1e-5);
  EXPECT_GT(s.rim[edge], SamplingConstants::kRimOffset);
  EXPECT_GT(s.rim[corner], s.rim[edge]);
}

}  // namespace
