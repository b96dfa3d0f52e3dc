// Q and B assembly: spacing, generator, area repair, scaling and diagonal.
#include "harvo.h"

#include "comp_llpmatrix.h"
#include "point_cloud.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>

// Turns a vertex list into Q triplets and areas B through stages that depend on one another. The
// coordinates are checked first, then the average spacing, because the kernel width is derived
// from it. The generator then fills I, J, S and B, the areas are repaired, the weights are scaled
// by them, and the diagonal is appended last from the scaled row sums. The checks return a message
// instead of printing it, and an empty string means the value is usable.
const char* const kNoPositiveAreaMessage =
    "cal_sym_pcd_qb: no point has a positive area, so there is no mean to give the rim points";

// The mean is fixed before anything is replaced, so repaired entries don't feed back into it: B =
// {2, 0, 4} gives 6 / 2 = 3 and becomes {2, 3, 4}.
bool repair_areas(std::vector<double>& B, bool print) {
  double sum = 0.0;
  std::size_t count = 0;
  for (double b : B) {
    if (b > 0) {
      sum += b;
      ++count;
    } else if (print) {
      std::puts("cal_sym_pcd_qb: boundry detected.");
    }
  }
  if (count == 0) return false;
  const double mean = sum / count;
  for (double& b : B)
    if (b <= 0) b = mean;
  return true;
}

namespace {

// The kernel of the generator at rho = 3: weights exp(-d^2/h^2) / nm with
// nm = pi h^4 / 4 (computed in this order there) and d up to about 3.003 h.
double kernel_norm(double h) { return ((h * h) * 3.141592653589793) * (h * h) * 0.25; }
const double kSmallestWeightFactor = std::exp(-10.0);  // below exp(-3.003^2)

}  // namespace

std::string coordinate_range_problem(const std::vector<std::vector<double>>& vertices) {
  double m = 0.0;
  // std::max(m, NaN) keeps m, so a NaN would slip through here unseen; the caller must have tested
  // every coordinate for finiteness first. Each vertex needs at least three values.
  for (const std::vector<double>& v : vertices)
    for (int c = 0; c < 3; ++c) m = std::max(m, std::fabs(v[c]));
  char text[200];
  if (m > kLargestCoordinate) {
    std::snprintf(text, sizeof text,
                  "cal_sym_pcd_qb: coordinates up to %g overflow the squared distances "
                  "(at most %g in magnitude can be used)", m, kLargestCoordinate);
    return text;
  }
  // All-zero coordinates pass this test; an average spacing of 0 is refused later by
  // spacing_problem.
  if (m > 0.0 && m < kSmallestLargestCoordinate) {
    std::snprintf(text, sizeof text,
                  "cal_sym_pcd_qb: coordinates up to %g are too small for the kernel: its h^4 "
                  "underflows (the largest magnitude must be at least %g)",
                  m, kSmallestLargestCoordinate);
    return text;
  }
  return std::string();
}

std::string spacing_problem(double avg) {
  char text[200];
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(avg > 0.0) || !std::isfinite(avg)) {
    std::snprintf(text, sizeof text,
                  "cal_sym_pcd_qb: the average spacing of the points is %g; it "
                  "must be positive and finite", avg);
    return text;
  }
  // With avg = 1, h is 2 and the norm is 4 pi, about 12.57. The limits printed below invert this 4
  // pi avg^4.
  const double nm = kernel_norm(2.0 * avg);
  if (!(nm >= DBL_MIN)) {
    // nm = 4 pi avg^4 >= DBL_MIN
    std::snprintf(text, sizeof text,
                  "cal_sym_pcd_qb: the average spacing of the points is %g; the kernel's h^4 "
                  "underflows (the spacing must be at least about %.3g)",
                  avg, std::pow(DBL_MIN / (4 * 3.141592653589793), 0.25));
    return text;
  }
  // Also catches a norm that overflowed to infinity, since the quotient is then 0.
  if (!(kSmallestWeightFactor / nm >= DBL_MIN)) {
    std::snprintf(text, sizeof text,
                  "cal_sym_pcd_qb: the average spacing of the points is %g; the kernel weights "
                  "underflow (the spacing must be at most about %.3g)",
                  avg, std::pow(kSmallestWeightFactor / DBL_MIN / (4 * 3.141592653589793), 0.25));
    return text;
  }
  return std::string();
}

bool cal_sym_pcd_qb(std::vector<std::vector<double>>& vertices,
                    std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                    std::vector<double>& S, std::vector<double>& B,
                    AssemblyTimes* times) {
  typedef std::chrono::steady_clock Clock;
  Clock::time_point start = Clock::now();
  // Adds the time since the previous lap to the chosen field and restarts the clock, so
  // consecutive stages leave no gap. Reusing one AssemblyTimes accumulates over calls.
  auto lap = [&](double AssemblyTimes::*slot) {
    if (times == nullptr) return;
    const Clock::time_point now = Clock::now();
    times->*slot += std::chrono::duration<double>(now - start).count();
    start = now;
  };
  const std::size_t n = vertices.size();
  if (n <= 10) return false;

  // A NaN or infinity would spread through the kernel weights into the files.
  for (std::size_t k = 0; k < n; ++k) {
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(vertices[k][c])) {
        std::fprintf(stderr,
                     "cal_sym_pcd_qb: vertex %zu (counted from 1 among the "
                     "vertex lines) has a coordinate that is not finite\n",
                     k + 1);
        return false;
      }
    }
  }

  const std::string range = coordinate_range_problem(vertices);
  if (!range.empty()) {
    std::fprintf(stderr, "%s\n", range.c_str());
    return false;
  }

  I.clear();
  J.clear();
  S.clear();
  B.clear();

  // Coordinates are stored by axis, all x, then all y, then all z: with n = 11, vertex k = 2 fills
  // slots 2, 13 and 24.
  std::vector<double> flat(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    flat[k] = vertices[k][0];
    flat[n + k] = vertices[k][1];
    flat[2 * n + k] = vertices[k][2];
  }

  // Owned here: each return from this point on must delete it first.
  PCloud* cloud = new PCloud(flat.data(), static_cast<unsigned>(n), 3);
  const double avg = cloud->average_size(10);
  lap(&AssemblyTimes::spacing);
  const std::string spacing = spacing_problem(avg);
  if (!spacing.empty()) {
    std::fprintf(stderr, "%s\n", spacing.c_str());
    delete cloud;
    return false;
  }

  std::fprintf(stderr, "cal_sym_pcd_qb to reserve for IJSB .\n");
  const unsigned long printed = 180ul * n;
  I.reserve(200 * n);
  std::fprintf(stderr, "reservation for I done %lu\n", printed);
  J.reserve(200 * n);
  std::fprintf(stderr, "reservation for J done %lu\n", printed);
  S.reserve(200 * n);
  std::fprintf(stderr, "reservation for S done %lu\n", printed);
  B.reserve(n);
  std::fprintf(stderr, "reservation for B done %lu\n", static_cast<unsigned long>(n));
  std::fprintf(stderr, "cal_sym_pcd_qb reservation done.\n");

  // The width 2 avg and the ratio 3 are the values spacing_problem assumes; change them together.
  generate_sym_pcd_qb(*cloud, 2.0 * avg, 3.0, I, J, S, B,
                      times != nullptr ? &times->stages : nullptr);
  lap(&AssemblyTimes::generator);

  // Must precede the scaling, where a zero area would wipe out its point's weights and a negative
  // one would flip their sign.
  if (!repair_areas(B, true)) {
    std::fprintf(stderr, "%s\n", kNoPositiveAreaMessage);
    I.clear();
    J.clear();
    S.clear();
    B.clear();
    delete cloud;
    return false;
  }

  // Scaling by both areas, the larger index's first, so that (i, j) and
  // (j, i) get bit-identical products.
  std::vector<double> row_sum(n, 0.0);
  for (std::size_t k = 0; k < S.size(); ++k) {
    const uint32_t a = I[k], b = J[k];
    if (a == b) {
      std::fprintf(stderr, "cal_sym_pcd_qb: errornous diagonal element \n");
      continue;
    }
    // Entries (2, 5) and (5, 2) both multiply by B[4], then B[1]; rounding depends on that order.
    const uint32_t hi = a > b ? a : b, lo = a > b ? b : a;
    S[k] = S[k] * B[hi - 1] * B[lo - 1];
    row_sum[a - 1] += S[k];
  }
  // Scaled weights 0.5 and 0.25 in a row give the diagonal -0.75. Subtracting from 0 makes an
  // empty row +0, where negation would give -0.
  for (std::size_t m = 0; m < n; ++m) {
    I.push_back(static_cast<uint32_t>(m + 1));
    J.push_back(static_cast<uint32_t>(m + 1));
    S.push_back(0 - row_sum[m]);
  }

  delete cloud;
  lap(&AssemblyTimes::finishing);
  return true;
}
