// The operator for unevenly sampled clouds (harvo --adaptive): a kernel
// width per point, combined per pair, over the default operator's areas
// with the rim of an open surface cut.
// The mathematics and the measurements behind the constants are in
// docs/adaptive_operator.md.
//
// For n points p_0 ... p_{n-1} (0-based here, 1-based in the triplets):
//   width    h_i = distance from p_i to its 16th nearest other point (exact
//            search; copies of p_i count as other points at distance 0);
//            the default width 2 avg when that is 0, when the cloud has
//            fewer than 17 points, or when pi h_i^4 / 4 is not a normal double;
//            then raised to max(h_i, h_j - 0.5 |p_i - p_j|) over the points j
//            within 3 h_i until nothing changes (no jump in width where
//            the density jumps)
//   pair     t = h_max(i,j) h_min(i,j), kept when d^2 < 9 t (strict),
//            w = exp(-d^2 / t) / ((t pi) t / 4),
//            Q(i, j) = scaled_pair(w, B, i, j) (operator_core.h)
//   B        the default operator's Voronoi area in the tangent plane,
//            measured among the points within max(3 (2 avg), 2 h_i); on the
//            rim of an open surface (HeatKernelRows::rim_area: a flat
//            neighbourhood with an empty sector of 120 degrees or more) the
//            cell without that sector; then the default's repair
//   normals (optional, unit vectors n_i, e.g. a mesh's or a scanner's):
//            a pair with n_i . n_j < 0 is not made (the two sides of a thin
//            part or of two parts that nearly touch), and every kept pair's
//            w is divided by sqrt(c_i c_j), c_i = 1/4 sum_j B_j w_ij d_ij^2
//            over the kept pairs of i (the kernel's second moment, 1 in the
//            limit; 1 for a point without pairs), so that a row that lost
//            pairs keeps its scale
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
  static constexpr double kRho = 3.0;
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
};

// What the adaptive run found (filled when a pointer is passed).
struct AdaptiveSummary {
  std::vector<double> widths;       // h_i per point, length unit of the cloud
  std::size_t fallback_widths = 0;  // points that got the default width
  std::size_t raised_widths = 0;    // points whose width the slope limit raised
  std::size_t pairs = 0;            // unordered pairs i != j in Q
  double default_h = 0;             // 2 avg, the width of the areas
  // With normals only:
  std::size_t back_facing_pairs = 0;  // pairs within reach left out
  std::vector<double> moments;        // c_i per point
};

// Q as 1-based IJS triplets and B of the vertices (x, y, z each) with the
// adaptive operator above. The checks, the average spacing, the areas and
// their repair are the default operator's steps, with the same console
// lines (stdout: the generator banner, "h: ...", "nmfactor: ...", the
// progress and the area messages, the boundary lines; stderr: the repeated
// vertices, a failure's message), except the rim lines of the points that
// rim_area cuts instead. One more stderr line at the end:
//   "harvo: adaptive operator: widths from the 16th nearest point, A to C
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
