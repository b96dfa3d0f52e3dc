// The operator for unevenly sampled clouds and thin parts (harvo
// --adaptive): a kernel width per point, combined per pair, over Voronoi
// areas in each point's own tangent plane with the rim of an open surface
// cut and the far side of thin parts left out.
// The mathematics and the measurements behind the constants are in
// docs/adaptive_operator.md.
//
// For n points p_0 ... p_{n-1} (0-based here, 1-based in the triplets):
//   width    h_i = distance from p_i to its k-th nearest other point (exact
//            search; copies of p_i count as other points at distance 0),
//            k = 16, or fewer (down to 6) where the nearest locations are
//            not flat (a part thinner than the kernel: kWidthFlatness);
//            without normals narrower again, down to the 10th, where they
//            are flat but bent (kWidthBend: the surface curves within the
//            kernel's reach);
//            the default width 2 avg when that is 0, when the cloud has
//            fewer than 17 points, or when pi h_i^4 / 4 is not a normal double;
//            then raised to max(h_i, h_j - 0.5 |p_i - p_j|) over the points j
//            within 2.5 h_i until nothing changes (no jump in width where
//            the density jumps); the areas take these widths, the pairs
//            the same after a rim point's (its cell cut at the rim below,
//            gap the empty sector) is scaled by sqrt(1 - gap / 2 pi) before
//            the limit: the k-th nearest point's distance on a full disc
//   B        the Voronoi area in the tangent plane (HeatKernelRows::
//            adaptive_area), measured among the points within
//            max(3 (2 avg), 2 h_i), the plane from the scatter weighted at
//            the point's own width 0.5 h_i (or normal to the given normal);
//            the sites without the far side of a thin part (without
//            normals: directions more than 60 degrees off the plane; with
//            normals: n_i . n_j <= 0); on the rim of an open surface (a
//            flat neighbourhood with an empty sector of 120 degrees or
//            more) the cell without that sector; then the default's repair
//   pair     t = h_max(i,j) h_min(i,j), kept when d^2 < 6.25 t (strict),
//            w = exp(-d^2 / t) / ((t pi) t / 4), left out when it crosses a
//            thin part: without normals when the offset leaves both ends'
//            tangent planes by more than 30 degrees, with normals (unit
//            vectors n_i, e.g. a mesh's or a scanner's) when n_i . n_j < 0;
//            the guard keeps each point's 3 (with normals 6) nearest other
//            points paired with it whatever (with normals unless
//            n_i . n_j <= -0.5), so no point is cut off its neighbours
//   moment   every kept pair's w divided by sqrt(c_i c_j),
//            c_i = max(1/4 sum_j B_j w_ij d_ij^2, 0.9) over the kept pairs
//            of i (the kernel's second moment, 1 in the limit; 1 for a point
//            without pairs), so that a row that lost pairs keeps its scale;
//            Q(i, j) = scaled_pair(w / sqrt(c_i c_j), B, i, j) (operator_core.h)
//   diagonal Q(i, i) = diagonal_value(row sum), appended after the
//            off-diagonal triplets; within a row the columns ascend.
// Q is symmetric entry by entry (each pair is computed once) and its rows
// sum to zero; scaling the coordinates by 2^k leaves Q unchanged and
// multiplies B by 4^k.
#pragma once

#include <cstdint>
#include <vector>

#include "base/console_sink.h"
#include "operator/operator_core.h"

namespace harvo {

struct AdaptiveConstants {
  // h_i is the distance to the kWidthNeighbour-th nearest other point.
  static constexpr unsigned kWidthNeighbour = 16;
  // Pairs kept while d^2 < kRho^2 h_i h_j.
  static constexpr double kRho = 2.5;
  // The widths are raised until they fall off by at most this much per unit
  // length between points within kRho h_i of each other.
  static constexpr double kWidthSlope = 0.5;
  // A point's area is measured among the points within
  // max(kRho 2 avg, kAreaReach h_i).
  static constexpr double kAreaReach = 2.0;
  // A flat neighbourhood (smallest scatter eigenvalue below kRimFlatness
  // times the middle one) with an empty sector of at least kRimGapDegrees
  // around the point marks a point on the rim of an open surface.
  static constexpr double kRimGapDegrees = 120.0;
  static constexpr double kRimFlatness = 0.05;
  // The width is the distance to the k-th nearest other point for the
  // largest k from kWidthNeighbour down to kWidthNeighbourMin whose k + 1
  // nearest locations are flat: smallest scatter eigenvalue below
  // kWidthFlatness times the middle one (a part thinner than the kernel
  // gets a narrower one).
  static constexpr unsigned kWidthNeighbourMin = 6;
  static constexpr double kWidthFlatness = 0.05;
  // Where those m = k + 1 locations are flat but their ratio r (smallest
  // over middle eigenvalue) is above kWidthBend (the surface bends within
  // the kernel's reach; r grows as the width squared), the width is
  // d_k sqrt(kWidthBend / r), not below the distance to the
  // min(kWidthBendNeighbourMin, k)-th nearest other location (without
  // normals only: with them it lost, docs/adaptive_operator.md section 12).
  static constexpr double kWidthBend = 0.005;
  static constexpr unsigned kWidthBendNeighbourMin = 10;
  // The tangent plane of a cell: the scatter weighted by
  // exp(-d^2 / (kTangentWidth h_i)^2) (the point's own width, not the
  // cloud's), or the plane normal to the given normal.
  static constexpr double kTangentWidth = 0.5;
  // Without normals, a cell's sites leave out the points whose direction
  // leaves the tangent plane by more than kSiteElevationDegrees (the far
  // side of a thin part); with normals, those with n_i . n_j <= kSameSide.
  static constexpr double kSiteElevationDegrees = 60.0;
  static constexpr double kSameSide = 0.0;
  // Without normals, a pair whose offset leaves both ends' tangent planes
  // by more than kPairElevationDegrees is left out (across a thin part).
  static constexpr double kPairElevationDegrees = 30.0;
  // The kGuardNeighbours (with normals kGuardNeighboursNormals) nearest
  // other points of each point keep their pairs with it whatever the tests
  // above say, unless (with normals) n_i . n_j <= kGuardSide.
  static constexpr std::size_t kGuardNeighbours = 3;
  static constexpr std::size_t kGuardNeighboursNormals = 6;
  static constexpr double kGuardSide = -0.5;
  // The second moments c_i are taken as at least kMomentFloor.
  static constexpr double kMomentFloor = 0.9;
};

// What the adaptive run found (filled when a pointer is passed).
struct AdaptiveSummary {
  std::vector<double> widths;       // h_i of the pairs per point, length unit of the cloud
  std::vector<double> area_widths;  // h_i of the areas (no rim correction)
  std::size_t rim_widths = 0;       // points whose pair width was corrected at a rim
  std::size_t fallback_widths = 0;  // points that got the default width
  std::size_t raised_widths = 0;    // points whose width the slope limit raised
  std::size_t pairs = 0;            // unordered pairs i != j in Q
  double default_h = 0;             // 2 avg, the width of the areas
  // With normals only:
  std::size_t back_facing_pairs = 0;  // pairs within reach left out
  // Without normals: pairs within reach left out as steep.
  std::size_t steep_pairs = 0;
  std::vector<double> moments;        // c_i per point
};

// Q as 1-based IJS triplets and B of the vertices (x, y, z each) with the
// adaptive operator above. The checks, the average spacing, the areas and
// their repair are the default operator's steps, with the same console
// lines (stdout: the generator banner, "h: ...", "nmfactor: ...", the
// progress and the area messages, the boundary lines; stderr: the repeated
// vertices, a failure's message), except the rim lines of the points that
// rim_area cuts instead. One more stderr line at the end:
//   "harvo: adaptive operator: widths from the 16th nearest point (down to
//   the 6th where a part is thin), A to C
//    (median M); P neighbours per point"  (%.3g, %.3g, %.3g, %.1f)
// and, when some points got the default width, how many; with normals one
// more (sampling_messages.h kAdaptiveNormalsFormat). Failures as
// build_operator: too few points (arrays untouched, nothing printed), a
// coordinate not finite or out of range (arrays untouched), a bad spacing or
// no positive area (arrays emptied); `normals` not 3 n values, or one of
// them not a finite vector of length 1 +- 1e-6: kBadNormals, arrays
// untouched, its line on err.
// The widths, the areas and the pairs are computed on up to `threads`
// threads (0 counts as 1; base/parallel_blocks.h); the arrays and the
// console text are the same for every number of threads.
// `normals`: null for none (the operator above without its normals line,
// byte for byte), else n_i = (normals[3i], normals[3i+1], normals[3i+2]).
Status build_adaptive_operator(const std::vector<std::vector<double>>& vertices,
                               std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                               std::vector<double>& S, std::vector<double>& B, ConsoleSink& sink,
                               AdaptiveSummary* summary = nullptr, unsigned threads = 1,
                               const std::vector<double>* normals = nullptr);

}  // namespace harvo
