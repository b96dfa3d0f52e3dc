// The sampling figure of a default run (see sampling_report.h).
#include "operator/sampling_report.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>

#include "operator/graph_pieces.h"
#include "operator/sampling_messages.h"

namespace harvo {

// The add_ functions fill weak_points and weak_pieces, so ask this only after they have run. A
// figure that left sampling_figure_from_counts early holds zeros, which lie below both thresholds,
// and is not uneven.
bool SamplingFigure::uneven() const {
  return sparse_share >= SamplingConstants::kUnevenShare || weak_points > 0 || weak_pieces > 0 ||
         back_facing_share >= SamplingConstants::kThinShare;
}

// Since an uneven figure is ruled out here, report_sampling and report_open_surface never both
// print for the same figure.
bool SamplingFigure::open_rim() const {
  return rim_share >= SamplingConstants::kOpenShare && !uneven();
}

namespace {

// The s at which the running sum of B over the points in `order` first
// reaches p total.
double weighted_quantile(const std::vector<uint32_t>& order, const std::vector<double>& s,
                         const std::vector<double>& B, double total, double p) {
  double running = 0;
  for (uint32_t i : order) {
    running += B[i];
    // With areas 1, 1, 8 in sorted order and total 10, p = 0.1 stops at the first point (1 >= 1)
    // and p = 0.9 at the third (10 >= 9): a point of large area carries the quantile, however few
    // points share its spacing.
    if (running >= p * total) return s[i];
  }
  // Fallback for a running sum that never reaches p total. `order` must not be empty here; the
  // caller returns early for n == 0.
  return s[order.back()];
}

}  // namespace

// Each triplet counts for its row's point only: (3, 7) raises close[2], and point 7 gets its count
// from (7, 3). The triplets must therefore hold both directions of a pair.
SamplingFigure sampling_figure(const std::vector<std::vector<double>>& vertices,
                               const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                               const std::vector<double>& B, double h,
                               const std::vector<double>& spacing_terms) {
  const std::size_t n = B.size();
  // The empty count vector is deliberate: its size does not match B's, so the call returns a
  // figure with h set and everything else 0.
  if (vertices.size() != n) return sampling_figure_from_counts({}, B, h, spacing_terms, {});
  const double h2 = h * h;
  std::vector<unsigned> close(n, 0);
  for (std::size_t k = 0; k < I.size() && k < J.size(); ++k) {
    // The indices are 1-based, so 0 would wrap around when 1 is subtracted. This test has to come
    // before the vertices are read.
    if (I[k] == J[k] || I[k] == 0 || J[k] == 0 || I[k] > n || J[k] > n) continue;
    if (closer_than(vertices[I[k] - 1].data(), vertices[J[k] - 1].data(), h2)) ++close[I[k] - 1];
  }
  return sampling_figure_from_counts(close, B, h, spacing_terms, {});
}

SamplingFigure sampling_figure_from_counts(const std::vector<unsigned>& close,
                                           const std::vector<double>& B, double h,
                                           const std::vector<double>& spacing_terms,
                                           const std::vector<float>& back_facing,
                                           const std::vector<float>& rim_offsets) {
  SamplingFigure figure;
  figure.h = h;
  const std::size_t n = B.size();
  // h is already set, so these early returns give zeros together with the width they belong to.
  if (n == 0 || close.size() != n || spacing_terms.size() != n) return figure;
  double total = 0;
  for (double b : B) total += b;
  // Written as a negation so that a NaN total returns as well, before anything is divided by it.
  if (!(total > 0)) return figure;

  double sparse = 0;
  // Area is summed, not points: areas 1, 1, 2 with counts 3, 5, 9 give a sparse share of 1/4, as
  // only the count 3 lies below kSparseCount.
  for (std::size_t i = 0; i < n; ++i)
    if (close[i] < SamplingConstants::kSparseCount) sparse += B[i];
  figure.sparse_share = sparse / total;
  if (back_facing.size() == n) {
    double across = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (back_facing[i] > SamplingConstants::kBackFacingPoint) across += B[i];
    figure.back_facing_share = across / total;
  }
  if (rim_offsets.size() == n) {
    double rim = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (rim_offsets[i] > 0) rim += B[i];
    figure.rim_share = rim / total;
  }

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Only the indices are sorted, since weighted_quantile needs s and B at the same point. Equal
  // terms stay in index order, so the areas are added in a fixed order.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return spacing_terms[a] < spacing_terms[b]; });
  const double low = weighted_quantile(order, spacing_terms, B, total, 0.1);
  const double high = weighted_quantile(order, spacing_terms, B, total, 0.9);
  // low is 0 when points with a spacing term of 0 hold a tenth of the area; the spread is then
  // given as 0 instead of dividing by it.
  figure.spacing_spread = low > 0 ? high / low : 0;
  return figure;
}

namespace {

// What couple() finds: the weak patches among the candidates.
struct Coupling {
  std::size_t points = 0, patches = 0;
  // `area` is a plain sum of B, which the callers divide by the total. `scale` is set even when no
  // patch is weak, while `weakest` stays 0 then.
  double area = 0, weakest = 0, scale = 0;
};

// The candidates (in index order; place[i] their number, SIZE_MAX for the
// other points) in the patches of `patches` (over the candidates' numbers),
// from their rows (CandidateRows, every candidate's): the joins of each
// row, in order, when join_inside; the cuts summed per patch. A patch S is
// weak when R(S) = cut(S) / (B(S) (1 - B(S) / total)) < kWeakModes 4 pi /
// total, and, with `coupled_only`, cut(S) > 0 (a patch no pair joins to the
// rest is a separate piece of the surface then, whose eigenvalue 0 is its
// own).
Coupling couple(const std::vector<std::size_t>& candidates, const std::vector<std::size_t>& place,
                PieceFinder& patches, bool join_inside, bool coupled_only,
                const CandidateRows& rows, const std::vector<double>& B, double total) {
  const std::size_t n = B.size(), m = candidates.size();
  if (join_inside) {
    // `at` runs through the flat list across all candidates: counts {2, 1} with joined {7, 9, 4}
    // give points 7 and 9 to candidate 0 and point 4 to candidate 1.
    std::size_t at = 0;
    for (std::size_t c = 0; c < m && c < rows.joined_count.size(); ++c)
      for (uint32_t k = 0; k < rows.joined_count[c] && at < rows.joined.size(); ++k, ++at) {
        const std::size_t j = rows.joined[at];
        // The rows name points, the finder works on candidate numbers; `place` translates, and
        // points that are no candidates are passed over.
        if (j < n && place[j] != SIZE_MAX) patches.join(c, place[j]);
      }
  }
  std::vector<double> patch_cut(m, 0.0), patch_area(m, 0.0);
  std::vector<std::size_t> patch_points(m, 0);
  for (std::size_t c = 0; c < m; ++c) {
    // The sums start only after the last join, when the roots are final; a root taken earlier
    // could split one patch over two entries.
    const std::size_t root = patches.find(c);
    patch_cut[root] += c < rows.cut.size() ? rows.cut[c] : 0.0;
    patch_area[root] += B[candidates[c]];
    ++patch_points[root];
  }
  Coupling found;
  found.scale = SamplingConstants::kWeakModes * 4 * 3.141592653589793 / total;
  for (std::size_t r = 0; r < m; ++r) {
    // Only roots have points, so this passes over the other numbers and visits each patch once.
    if (patch_points[r] == 0) continue;
    const double rest = 1 - patch_area[r] / total;
    // A patch that holds the whole area has no rest to be coupled to, and its quotient would
    // divide by 0.
    if (!(patch_area[r] > 0) || !(rest > 0)) continue;
    if (coupled_only && !(patch_cut[r] > 0)) continue;
    const double quotient = patch_cut[r] / (patch_area[r] * rest);
    // With total 1 the scale is 40 pi, about 125.7. A patch of area 0.02 with cut 1 has 1 / (0.02
    // * 0.98), about 51, and is weak; with cut 3 it has about 153 and is not.
    if (quotient < found.scale) {
      ++found.patches;
      found.points += patch_points[r];
      found.area += patch_area[r];
      // The first weak patch must set the value, because the initial 0 would otherwise stand as
      // the minimum.
      if (found.patches == 1 || quotient < found.weakest) found.weakest = quotient;
    }
  }
  return found;
}

// The rows of the points i in [begin, end) with candidate(i), in index
// order, each read once: the sum of its values to the points j with
// !inside(i, j), and with `joins` the points j with inside(i, j).
CandidateRows rows_of(std::size_t begin, std::size_t end, std::size_t n,
                      const std::function<bool(std::size_t)>& candidate,
                      const std::function<bool(std::size_t, std::size_t)>& inside, bool joins,
                      const QRowSource& row) {
  CandidateRows rows;
  std::vector<uint32_t> columns;
  std::vector<double> values;
  for (std::size_t i = begin; i < end && i < n; ++i) {
    if (!candidate(i)) continue;
    row(i, columns, values);
    double cut = 0.0;
    uint32_t joined = 0;
    for (std::size_t k = 0; k < columns.size() && k < values.size(); ++k) {
      const std::size_t j = columns[k];
      // The range test comes first because inside() indexes its labels or flags with j.
      if (j < n && inside(i, j)) {
        if (joins) {
          // Point indices are kept, not candidate numbers: a caller reading only one range cannot
          // know how many candidates come before it. couple() translates them.
          rows.joined.push_back(static_cast<uint32_t>(j));
          ++joined;
        }
      } else {
        cut += values[k];
      }
    }
    // One entry per candidate, even when the cut is 0: couple() matches entry c to candidate c by
    // position alone, also after the ranges are appended one to another.
    rows.cut.push_back(cut);
    if (joins) rows.joined_count.push_back(joined);
  }
  return rows;
}

// Adds in index order, as sampling_figure_from_counts does, so both divide by the same total to
// the last bit.
double sum_of(const std::vector<double>& B) {
  double total = 0;
  for (double b : B) total += b;
  return total;
}

}  // namespace

// Must use the same test as the candidate scan in add_weak_patches, or the rows would no longer
// line up with the candidates' numbers.
std::vector<uint8_t> sparse_points(const std::vector<unsigned>& close_counts) {
  std::vector<uint8_t> sparse(close_counts.size());
  for (std::size_t i = 0; i < close_counts.size(); ++i)
    sparse[i] = close_counts[i] < SamplingConstants::kSparseCount;
  return sparse;
}

CandidateRows weak_patch_rows(const std::vector<uint8_t>& sparse, std::size_t begin,
                              std::size_t end, const QRowSource& row) {
  // Any two candidates that share a pair belong to one patch, so `inside` looks at j alone; i is
  // known to be sparse already.
  return rows_of(
      begin, end, sparse.size(), [&](std::size_t i) { return sparse[i] != 0; },
      [&](std::size_t, std::size_t j) { return sparse[j] != 0; }, true, row);
}

void add_weak_patches(SamplingFigure& figure, const std::vector<unsigned>& close,
                      const std::vector<double>& B, const CandidateRows& rows) {
  const std::size_t n = B.size();
  if (figure.sparse_share >= SamplingConstants::kUnevenShare || close.size() != n) return;
  const double total = sum_of(B);
  if (!(total > 0)) return;
  // The candidates, numbered in index order.
  std::vector<std::size_t> place(n, SIZE_MAX), candidates;
  for (std::size_t i = 0; i < n; ++i)
    if (close[i] < SamplingConstants::kSparseCount) {
      place[i] = candidates.size();
      candidates.push_back(i);
    }
  // Returns with the weak fields untouched, weak_scale included.
  if (candidates.empty()) return;
  // A pair between two candidates joins their patches (so it never leaves
  // one), the pairs to the other points are the cut.
  PieceFinder patches(candidates.size());
  // The patches are built from the rows' joins, and one with cut 0 counts as weak too, with
  // quotient 0.
  const Coupling found = couple(candidates, place, patches, true, false, rows, B, total);
  figure.weak_patches = found.patches;
  figure.weak_points = found.points;
  figure.weakest = found.weakest;
  figure.weak_share = found.area / total;
  figure.weak_scale = found.scale;
}

void add_weak_patches(SamplingFigure& figure, const std::vector<unsigned>& close,
                      const std::vector<double>& B, const QRowSource& row) {
  // These tests repeat those of the overload called below, so that no row is asked for when its
  // result would be dropped.
  if (figure.sparse_share >= SamplingConstants::kUnevenShare || close.size() != B.size()) return;
  if (!(sum_of(B) > 0)) return;
  add_weak_patches(figure, close, B, weak_patch_rows(sparse_points(close), 0, B.size(), row));
}

std::size_t largest_piece(const std::vector<uint32_t>& pieces, const std::vector<double>& B) {
  const std::size_t n = B.size();
  if (pieces.size() != n || n == 0) return 0;
  // The largest piece by area (the first of equal ones).
  std::vector<double> area(n, 0.0);
  // The areas are gathered under the labels themselves: pieces {0, 0, 2} with B {1, 1, 5} give 2
  // at label 0 and 5 at label 2, so 2 is returned. Labels of n or more are ignored.
  for (std::size_t i = 0; i < n; ++i)
    if (pieces[i] < n) area[pieces[i]] += B[i];
  std::size_t largest = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (area[i] > area[largest]) largest = i;
  return largest;
}

bool outside_largest_piece(const std::vector<uint32_t>& pieces, std::size_t largest) {
  for (uint32_t p : pieces)
    if (p != largest && p < pieces.size()) return true;
  return false;
}

CandidateRows weak_piece_rows(const std::vector<uint32_t>& pieces, std::size_t largest,
                              std::size_t begin, std::size_t end, const QRowSource& row) {
  const std::size_t n = pieces.size();
  // The labels already say which points belong together, so no joins are recorded, and `inside`
  // compares the two labels.
  return rows_of(
      begin, end, n, [&](std::size_t i) { return pieces[i] != largest && pieces[i] < n; },
      [&](std::size_t i, std::size_t j) { return pieces[j] == pieces[i]; }, false, row);
}

// `largest` must be the value the rows were made with; it decides which points are candidates and
// so which row belongs to which.
void add_weak_pieces(SamplingFigure& figure, const std::vector<uint32_t>& pieces,
                     const std::vector<double>& B, std::size_t largest, const CandidateRows& rows) {
  const std::size_t n = B.size();
  if (figure.sparse_share >= SamplingConstants::kUnevenShare || pieces.size() != n) return;
  const double total = sum_of(B);
  if (!(total > 0)) return;
  std::vector<std::size_t> place(n, SIZE_MAX), candidates;
  for (std::size_t i = 0; i < n; ++i)
    if (pieces[i] != largest && pieces[i] < n) {
      place[i] = candidates.size();
      candidates.push_back(i);
    }
  if (candidates.empty()) return;
  // Each candidate's patch is its piece (whose label, its smallest index,
  // is a candidate numbered before it); a pair leaving the piece is cut.
  PieceFinder patches(candidates.size());
  // Relies on each label being a point of its own piece, as otherwise `place` would give SIZE_MAX.
  // For pieces {0, 0, 2, 2} with largest 0 the candidates are points 2 and 3, and both join number
  // 0.
  for (std::size_t c = 0; c < candidates.size(); ++c) patches.join(c, place[pieces[candidates[c]]]);
  const Coupling found = couple(candidates, place, patches, false, true, rows, B, total);
  figure.weak_pieces = found.patches;
  figure.weak_piece_points = found.points;
  figure.weakest_piece = found.weakest;
  figure.weak_piece_share = found.area / total;
  // Shared with add_weak_patches; for the same B both write the same value, so the order of the
  // two calls does not matter.
  figure.weak_scale = found.scale;
}

void add_weak_pieces(SamplingFigure& figure, const std::vector<uint32_t>& pieces,
                     const std::vector<double>& B, const QRowSource& row) {
  const std::size_t n = B.size();
  if (figure.sparse_share >= SamplingConstants::kUnevenShare || pieces.size() != n) return;
  if (!(sum_of(B) > 0)) return;
  const std::size_t largest = largest_piece(pieces, B);
  // A cloud in one piece ends here, before any row is read.
  if (!outside_largest_piece(pieces, largest)) return;
  add_weak_pieces(figure, pieces, B, largest, weak_piece_rows(pieces, largest, 0, n, row));
}

void report_sampling(const SamplingFigure& figure, ConsoleSink& sink) {
  if (!figure.uneven()) return;
  const bool thin = figure.back_facing_share >= SamplingConstants::kThinShare;
  // The cases go from the strongest finding down and each returns, so one line at most is printed.
  if (figure.sparse_share >= SamplingConstants::kUnevenShare) {
    if (thin)
      sink.errf(msg::kUnevenThinFormat, 100 * figure.sparse_share, figure.h, figure.spacing_spread,
                100 * figure.back_facing_share);
    else
      sink.errf(msg::kUnevenSamplingFormat, 100 * figure.sparse_share, figure.h,
                figure.spacing_spread);
    return;
  }
  // Weak patches take precedence: when both kinds were found, the last line of this function
  // speaks and the pieces go unmentioned.
  if (figure.weak_points == 0 && figure.weak_pieces > 0) {
    sink.errf(msg::kWeakPiecesFormat, figure.weak_piece_points, figure.weak_pieces,
              figure.weak_pieces == 1 ? "" : "s", 100 * figure.weak_piece_share, figure.h,
              figure.weakest_piece, figure.weak_scale);
    return;
  }
  // No sparse share, patch or piece is left as the cause, so uneven() can only have held through
  // the back-facing share.
  if (figure.weak_points == 0) {
    sink.errf(msg::kThinPartsFormat, 100 * figure.back_facing_share, figure.h);
    return;
  }
  sink.errf(msg::kWeakPatchesFormat, figure.weak_points, figure.weak_patches,
            figure.weak_patches == 1 ? "" : "es", 100 * figure.weak_share, figure.h,
            figure.weakest, figure.weak_scale);
}

void report_open_surface(const SamplingFigure& figure, ConsoleSink& sink) {
  if (figure.open_rim()) sink.errf(msg::kOpenSurfaceFormat, 100 * figure.rim_share, figure.h);
}

}  // namespace harvo
