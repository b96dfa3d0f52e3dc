// The point-cloud Laplace operator, defined once: the steps that every
// program and binding composes (harvo's cal_sym_pcd_qb, harvo-mpi, the
// Python module). Each step reports through its result (a Status with the
// message) and hands the console lines it has to a ConsoleSink; nothing here
// prints by itself. The texts are in operator/messages.h, the parameters in
// operator/operator_constants.h.
//
// The operator of n points p_0 ... p_{n-1} (indices 0-based here, 1-based in
// the triplets):
//   spacing  avg = (1/n) sum_i term_i        (cloud/cloud_search.h)
//   width    h = 2 avg, radius r = 3 h
//   rows     w(i, j) = exp(-d^2/h^2) / (pi h^4 / 4) for each j != i within r,
//            B(i) = area of i's Voronoi cell in its tangent plane
//   repair   B(i) <= 0 (a rim point) becomes the mean of the positive B
//   pair     Q(i, j) = (w(i, j) B(max(i,j))) B(min(i,j))
//   diagonal Q(i, i) = 0 - (0 + the row's off-diagonal values in row order)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/console_sink.h"
#include "base/status.h"
#include "operator/tangent_space.h"
#include "operator/heat_kernel_rows.h"
#include "operator/operator_constants.h"
#include "cloud/cloud_search.h"

namespace harvo {

// Wall-clock seconds of the stages of build_operator (filled only when a
// pointer is passed).
struct AssemblyTimes {
  double spacing = 0;    // cloud, search structures and average spacing
  double search = 0;     // of which the cloud and search structures (streamed only)
  double generator = 0;  // the rows, split in `stages`
  double finishing = 0;  // area repair, scaling, diagonal
  GeneratorTimes stages;
};

// ---- the steps ---------------------------------------------------------------

// kTooFewPoints when n < OperatorConstants::kMinimumPoints.
Status check_point_count(std::size_t n);

// Position of the first coordinate that is not finite (vertex order, then
// x, y, z). Vertices must hold at least three values each.
struct CoordinateAt {
  std::size_t vertex = 0;  // 0-based
  int coordinate = 0;      // 0, 1, 2
};
bool find_non_finite(const std::vector<std::vector<double>>& vertices, CoordinateAt& at);
// kNotFinite naming the vertex (counted from 1) when a coordinate is a NaN
// or an infinity: it would spread through the weights into the files.
Status check_finite(const std::vector<std::vector<double>>& vertices);

// Coordinates the operator can compute with: the largest magnitude must lie
// in [kSmallestLargestCoordinate, kLargestCoordinate] unless all are 0.
// Beyond 2^510 the squared distances (3 (2m)^2) overflow; below 2^-259 no
// average spacing (at most 2 sqrt(3) times the largest magnitude) gives a
// kernel h^4 that is a normal double.
constexpr double kLargestCoordinate = 0x1p510;           // about 3.35e153
constexpr double kSmallestLargestCoordinate = 0x1p-259;  // about 1.08e-78

// kCoordinateRange when the largest coordinate magnitude of the vertices
// (x, y, z each, all finite) lies outside the range above and is not 0:
//   "cal_sym_pcd_qb: coordinates up to M overflow the squared distances (at
//    most 3.35195e+153 in magnitude can be used)"
//   "cal_sym_pcd_qb: coordinates up to M are too small for the kernel: its
//    h^4 underflows (the largest magnitude must be at least 1.07952e-78)"
Status check_coordinate_range(const std::vector<std::vector<double>>& vertices);

// The checks of the points themselves, in this order: check_point_count,
// check_finite, check_coordinate_range; the first that fails, else kOk.
Status check_points(const std::vector<std::vector<double>>& vertices);

// The coordinates of `vertices` (x, y, z each) column-major, all x, then all
// y, then all z: the array PCloud's constructor takes.
std::vector<double> column_major_coordinates(const std::vector<std::vector<double>>& vertices);

// The kernel width of an average spacing.
struct KernelWidth {
  double spacing = 0;                    // avg, in the cloud's length unit
  double h = 0;                          // 2 avg
  double rho = OperatorConstants::kRho;  // radius factor: r = h rho
};
// kBadSpacing when the spacing gives no usable kernel with h = 2 spacing: not
// positive and finite (all points at one place), pi h^4 / 4 not a normal
// double (spacing below about 6.49e-78), or the smallest weight exp(-10) /
// (pi h^4 / 4) not a normal double (spacing above about 3.57e75); the message
// says which. `width` is set in any case.
Status kernel_width(double spacing, KernelWidth& width);

// The generator's start lines after the width line: "nmfactor: %f\n" (out)
// and the count of repeated vertices (err, when there are any).
void report_rows_start(const HeatKernelRows& rows, ConsoleSink& sink);

// The rows of every point in index order, appended as 1-based triplets
// (i+1, j+1, w) and one raw area per point: generate_sym_pcd_qb over search
// structures built by the caller. Lines to `sink`: the banner, the width,
// the start lines, "i: %d\r" per point, the rows' messages, a line end.
void generate_rows(const CloudSearch& search, double h, double rho, std::vector<uint32_t>& I,
                   std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                   ConsoleSink& sink, GeneratorTimes* times = nullptr);

// Area repair: every entry of B that is not positive (a rim point) becomes
// the mean of the positive entries, summed in index order; one
// "cal_sym_pcd_qb: boundry detected." line (out) per such entry when
// `boundary_lines` is not null. kNoPositiveArea, with B unchanged, when no
// entry is positive.
Status repair_areas(std::vector<double>& B, ConsoleSink* boundary_lines);

// The Q value of the pair (i, j), i != j, 0-based, from its kernel weight and
// the repaired areas: the larger index's area first, so that (i, j) and
// (j, i) get bit-identical values.
inline double scaled_pair(double w, uint64_t i, double Bi, uint64_t j, double Bj) {
  return i > j ? w * Bi * Bj : w * Bj * Bi;
}
// The same with the areas B[i] and B[j] read from B.
inline double scaled_pair(double w, const std::vector<double>& B, uint64_t i, uint64_t j) {
  return scaled_pair(w, i, B[i], j, B[j]);
}

// The diagonal value of a row whose off-diagonal values sum (0 + v_0 + v_1
// + ..., in the row's order) to row_sum: the row then sums to zero.
inline double diagonal_value(double row_sum) { return 0 - row_sum; }

// Scales the off-diagonal triplets in place with scaled_pair and appends one
// diagonal triplet per row (1 ... n, in order). A triplet with equal row and
// column is left as it is and reported (err).
void scale_and_append_diagonal(std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                               std::vector<double>& S, const std::vector<double>& B,
                               ConsoleSink& sink);

// ---- the whole operator -------------------------------------------------------

// Values of a run that later reports use (filled only when a pointer is
// passed): the kernel width and the per-point spacing terms s_i (the mean
// distance to the 10 nearest points, the point itself included).
struct OperatorDetails {
  KernelWidth width;
  std::vector<double> spacing_terms;
};

// Q as 1-based IJS triplets (off-diagonal entries in the rows' order, then
// the diagonal) and B (repaired areas) of the vertices (x, y, z each): the
// steps above in order, the search structures built once for the spacing
// and the rows. Console lines (those of cal_sym_pcd_qb, byte for byte) go to
// `sink`, a failure's message as one err line too. On failure the status
// says why: too few points (arrays untouched, nothing printed), a
// coordinate not finite (arrays untouched), a bad spacing or no positive
// area (arrays emptied). Allocation failures propagate as std::bad_alloc;
// nothing is leaked.
Status build_operator(const std::vector<std::vector<double>>& vertices, std::vector<uint32_t>& I,
                      std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                      ConsoleSink& sink, AssemblyTimes* times = nullptr,
                      OperatorDetails* details = nullptr);

}  // namespace harvo
