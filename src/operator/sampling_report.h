// How uneven the sampling of a cloud is, seen by the default operator: the
// figures behind the "uneven sampling" warning of a default run (the study
// and the thresholds are in docs/adaptive_operator.md, section 5, and
// docs/accuracy.md, "Warning hits and misses").
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/console_sink.h"
#include "operator/heat_kernel_rows.h"

namespace harvo {

struct SamplingFigure {
  // F: the share (0 ... 1) of sum B held by the points with fewer than
  // kSparseCount other points (copies included) at squared distance below
  // h^2, h the default kernel width.
  double sparse_share = 0;
  // R: the area-weighted 90th over 10th percentile of the spacing terms
  // s_i (points sorted by s_i; the p-quantile is the s_i at which the
  // running sum of B first reaches p sum B).
  double spacing_spread = 0;
  double h = 0;
  // Weakly coupled patches (add_weak_patches): the points with fewer than
  // kSparseCount others within h, joined into patches by Q's pairs among
  // them; a patch S is weak when its coupling to the rest over its area,
  //   R(S) = sum_{i in S, j not in S} Q_ij / (B(S) (1 - B(S) / sum B)),
  // the Rayleigh quotient of its indicator (orthogonal to the constants),
  // lies below kWeakModes times 4 pi / sum B, the scale of the kWeakModes-th
  // eigenvalue of a closed surface of that area: the spectrum then has an
  // eigenvalue that low made by the patch, not by the shape.
  std::size_t weak_points = 0;   // in weak patches
  std::size_t weak_patches = 0;
  double weak_share = 0;         // their share of sum B
  double weakest = 0;            // the lowest R(S) of a weak patch (0 when none)
  double weak_scale = 0;         // kWeakModes 4 pi / sum B
  // T: the share (0 ... 1) of sum B held by the points with more than
  // kBackFacingPoint of their kernel weight on back-facing neighbours
  // (HeatKernelRows::back_facing_share with sine kBackFacingSine): where the
  // kernel reaches across a part thinner than its width (legs, walls,
  // stacked sheets), the tangent plane tilts and the areas and weights are
  // wrong.
  double back_facing_share = 0;
  // Weakly coupled pieces (add_weak_pieces): the pieces of the graph of the
  // pairs closer than h other than the largest (by area), a piece weak by
  // the same R(S) as a patch, with a cut above 0: parts that no pair closer
  // than the kernel width joins to the rest (two tubes, two sheets, a
  // separate bone) and that the kernel's reach couples only weakly. (A
  // piece that Q does not join at all is a separate part of the surface,
  // with an eigenvalue 0 of its own, rightly.)
  std::size_t weak_piece_points = 0;  // in weak pieces
  std::size_t weak_pieces = 0;
  double weak_piece_share = 0;  // their share of sum B
  double weakest_piece = 0;     // the lowest R(S) of a weak piece (0 when none)
  // P: the share (0 ... 1) of sum B held by the points at the rim of an
  // open surface (HeatKernelRows::back_facing_share's rim test with
  // kRimOffset and kRimSector: their neighbours lie to one side, with an
  // empty sector beyond). Their cells reach out past the rim, so their
  // areas run high; the larger that share (the coarser the cloud for the
  // size of its sheet), the further off the spectrum.
  double rim_share = 0;
  // F >= kUnevenShare, or a weak patch or piece, or T >= kThinShare.
  bool uneven() const;
  // P >= kOpenShare and not uneven() (that line speaks for the cloud then:
  // the empty sectors of thin parts and sparse patches are no rim).
  bool open_rim() const;
};

struct SamplingConstants {
  static constexpr unsigned kSparseCount = 5;
  static constexpr double kUnevenShare = 0.08;
  static constexpr double kWeakModes = 10;
  // A neighbour is back-facing when its offset leaves the tangent plane at
  // more than 30 degrees (sine 0.5).
  static constexpr double kBackFacingSine = 0.5;
  static constexpr double kBackFacingPoint = 0.2;
  static constexpr double kThinShare = 0.07;
  // A point is at the rim when its neighbours' weighted mean lies more than
  // 0.3 h off it in its plane (about 0.56 h exactly at the straight rim of
  // a flat sheet, 0.3 h some 0.4 h inside) and its neighbours closer than
  // 2h leave an empty sector of more than 2.4 radians (137.5 degrees).
  static constexpr double kRimOffset = 0.3;
  static constexpr double kRimSector = 2.4;
  static constexpr double kOpenShare = 0.15;
};

// The figure of a finished default run: its vertices (x, y, z each), its Q
// triplets I, J (1-based, off-diagonal entries of every row within the
// search radius 3h, the diagonal ones are skipped), its repaired areas B,
// its kernel width h and spacing terms (one per point). The distances are
// recomputed from the vertices as the rows compute them, so the count is
// exact. Prints nothing. All zeros when B is empty or sums to 0.
SamplingFigure sampling_figure(const std::vector<std::vector<double>>& vertices,
                               const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                               const std::vector<double>& B, double h,
                               const std::vector<double>& spacing_terms);

// (The triplets hold no tangent planes: T stays 0 here.)

// The same figure from the counts c_i of other points (copies included) at
// squared distance below h^2 (close_counts, one per point, e.g. counted
// with closer_than over a row's columns), for programs that do not hold the
// triplets (harvo-mpi gathers the counts), and each point's back-facing
// share (StreamedOperator::back_facing_shares; none given: T = 0, a size
// other than B's: T = 0 too) and rim offset (StreamedOperator::rim_offsets,
// above 0 at the rim; none given or another size: P = 0).
SamplingFigure sampling_figure_from_counts(const std::vector<unsigned>& close_counts,
                                           const std::vector<double>& B, double h,
                                           const std::vector<double>& spacing_terms,
                                           const std::vector<float>& back_facing = {},
                                           const std::vector<float>& rim_offsets = {});

// Row i of Q: its off-diagonal entries (0-based columns, values) into the
// two vectors (cleared first).
typedef std::function<void(std::size_t i, std::vector<uint32_t>& columns,
                           std::vector<double>& values)>
    QRowSource;

// Finds the weak patches of a default run (see SamplingFigure) into
// `figure` from the counts c_i (as sampling_figure_from_counts takes them),
// B and Q's rows, asked for the points with c_i < kSparseCount only, in
// index order. Left out (nothing asked) when F >= kUnevenShare already.
void add_weak_patches(SamplingFigure& figure, const std::vector<unsigned>& close_counts,
                      const std::vector<double>& B, const QRowSource& row);

// Finds the weak pieces of a default run (see SamplingFigure) into `figure`
// from each point's piece of the graph of the pairs closer than h
// (StreamedOperator::close_pieces: labels, each piece's smallest index), B
// and Q's rows, asked for the points outside the largest piece only, in
// index order. Left out (nothing asked) when F >= kUnevenShare already or
// the labels are not one per point.
void add_weak_pieces(SamplingFigure& figure, const std::vector<uint32_t>& pieces,
                     const std::vector<double>& B, const QRowSource& row);

// The same two in steps, for programs whose rows lie in several processes
// (harvo-mpi): each reads the rows of its candidates in its index range
// (weak_patch_rows, weak_piece_rows), one gathers them all in index order
// (CandidateRows one after the other, each field appended) and finishes
// (the add_ overloads with CandidateRows). The figure has the bits of the
// whole run's: the same sums in the same order, the same joins.
//
// What the rows of the candidates hold: each one's cut (the sum of its
// row's values to points outside its patch or piece), in index order, and
// for patches the candidates its row joins (joined_count[c] of them, in
// the row's order, candidate after candidate in `joined`).
struct CandidateRows {
  std::vector<double> cut;
  std::vector<uint32_t> joined_count;
  std::vector<uint32_t> joined;
};

// Whether each point has fewer than kSparseCount others within h (one per
// count, 1 or 0): the candidates of the weak patches.
std::vector<uint8_t> sparse_points(const std::vector<unsigned>& close_counts);

// The rows of the candidates i in [begin, end) (sparse[i], sparse one per
// point of the cloud), in index order: cut and joins.
CandidateRows weak_patch_rows(const std::vector<uint8_t>& sparse, std::size_t begin,
                              std::size_t end, const QRowSource& row);

// add_weak_patches from every candidate's rows (weak_patch_rows over all
// points, or the ranges' one after the other).
void add_weak_patches(SamplingFigure& figure, const std::vector<unsigned>& close_counts,
                      const std::vector<double>& B, const CandidateRows& rows);

// The label of the largest piece by area (the first of equal ones; 0 when
// the labels are not one per point of B), and whether any point lies
// outside it (the candidates of the weak pieces).
std::size_t largest_piece(const std::vector<uint32_t>& pieces, const std::vector<double>& B);
bool outside_largest_piece(const std::vector<uint32_t>& pieces, std::size_t largest);

// The rows of the candidates i in [begin, end) (pieces[i] != largest,
// pieces one label per point of the cloud), in index order: cuts only.
CandidateRows weak_piece_rows(const std::vector<uint32_t>& pieces, std::size_t largest,
                              std::size_t begin, std::size_t end, const QRowSource& row);

// add_weak_pieces from every candidate's rows (weak_piece_rows over all
// points, or the ranges' one after the other).
void add_weak_pieces(SamplingFigure& figure, const std::vector<uint32_t>& pieces,
                     const std::vector<double>& B, std::size_t largest,
                     const CandidateRows& rows);

// Whether squared_offset(p, q) < h2 (operator/heat_kernel_rows.h).
inline bool closer_than(const double* p, const double* q, double h2) {
  return squared_offset(p, q) < h2;
}

// One stderr line when the figure is uneven(), nothing otherwise:
// msg::kUnevenSamplingFormat when F >= kUnevenShare (msg::kUnevenThinFormat
// when T >= kThinShare too), else msg::kWeakPatchesFormat when there is a
// weak patch, else msg::kWeakPiecesFormat when there is a weak piece, else
// msg::kThinPartsFormat.
void report_sampling(const SamplingFigure& figure, ConsoleSink& sink);

// One stderr line when the figure's open_rim(), nothing otherwise:
// msg::kOpenSurfaceFormat (printed after report_sampling's line, if any).
void report_open_surface(const SamplingFigure& figure, ConsoleSink& sink);

}  // namespace harvo
