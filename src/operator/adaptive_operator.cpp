// The adaptive operator (see adaptive_operator.h): the default operator's
// checks, spacing and areas, then one width per point and the pairs found
// from the wider end.
#include "operator/adaptive_operator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "operator/messages.h"
#include "operator/tangent_space.h"
#include "base/parallel_blocks.h"
#include "operator/sampling_messages.h"

namespace harvo {

namespace {

// Points per block of the work on threads.
constexpr std::size_t kBlock = 256;

// body(begin, end, worker) over the blocks [begin, end) of 0 ... n-1 on up
// to `threads` threads (worker: 0 ... threads-1, one thread each), for
// results that each block writes to places of its own.
void for_blocks(std::size_t n, unsigned threads,
                const std::function<void(std::size_t, std::size_t, unsigned)>& body) {
  run_blocks((n + kBlock - 1) / kBlock, threads, 4 * static_cast<std::size_t>(threads),
             [&](std::size_t block, unsigned worker) {
               body(block * kBlock, std::min(n, (block + 1) * kBlock), worker);
             },
             [](std::size_t) { return true; });
}

// h_i for every point: the distance to its k-th nearest other point, copies
// counted, narrowed where the nearest locations are not flat (and, when
// `bend`, where they are flat but bent); `fallback` where that is 0, not
// found, or too small for a normal kernel norm.
std::vector<double> point_widths(const CloudSearch& search, unsigned k, double fallback,
                                 bool bend, unsigned threads, std::size_t& fallbacks) {
  const std::size_t kmin = AdaptiveConstants::kWidthNeighbourMin;
  const double flat_limit = AdaptiveConstants::kWidthFlatness;
  const std::size_t bend_kmin = AdaptiveConstants::kWidthBendNeighbourMin;
  const double bend_limit = AdaptiveConstants::kWidthBend;
  const DistinctPoints& groups = search.groups();
  const std::size_t n = search.points().size();
  const unsigned asked = static_cast<unsigned>(std::min<std::size_t>(k + 1, groups.groups()));
  // One width per location (0: none usable).
  std::vector<double> location_width(groups.groups(), 0.0);
  std::vector<OwnLines<std::vector<std::pair<uint32_t, double>>>> scratch(threads);
  for_blocks(groups.groups(), threads, [&](std::size_t begin, std::size_t end, unsigned worker) {
    std::vector<std::pair<uint32_t, double>>& found = scratch[worker].value;
    for (std::size_t g = begin; g < end; ++g) {
      double width = 0.0;
      if (n > k) {
        found.clear();
        search.tree().nearest(search.locations()[g], asked, 0.0, found);
        std::size_t others = 0;
        for (const std::pair<uint32_t, double>& f : found) {
          const std::size_t size = search.slot_size(f.first);
          others += search.slot_group()[f.first] == g ? size - 1 : size;
          if (others >= k) {
            width = std::sqrt(f.second);
            break;
          }
        }
        if (width > 0.0 && found.size() > kmin + 1 && search.points()[0].point.dimension() == 3) {
          // The (unweighted) scatter of the k + 1 nearest locations about
          // this one, then of ever fewer, down to kmin + 1, until it is
          // flat: where a part is thinner than the 16th nearest point's
          // distance, its far side is left out of the width.
          std::vector<std::pair<double, uint32_t>> byd;
          for (const std::pair<uint32_t, double>& f : found) byd.emplace_back(f.second, f.first);
          std::sort(byd.begin(), byd.end());
          double p[3];
          for (int c = 0; c < 3; ++c) p[c] = search.locations()[g][c];
          std::vector<double> off;
          const std::size_t top = std::min<std::size_t>(byd.size(), k + 1);
          double chosen = std::sqrt(byd[kmin].first);
          // The flat scatter's smallest over middle eigenvalue, and its
          // number of locations (0: none flat).
          double chosen_ratio = 0.0;
          std::size_t chosen_m = 0;
          for (std::size_t m = top; m > kmin; --m) {
            double mat[6], ev[3], vr[9], work[9];
            off.clear();
            for (std::size_t a = 0; a < m; ++a) {
              const Point_d& q = search.locations()[search.slot_group()[byd[a].second]];
              for (int c = 0; c < 3; ++c) off.push_back(q[c] - p[c]);
            }
            tangent_scatter_eigen(off.data(), m, 3, 1e150, mat, ev, vr, work);
            if (ev[0] < flat_limit * ev[1]) {
              chosen_ratio = ev[0] / ev[1];
              chosen_m = m;
              chosen = std::sqrt(byd[m - 1].first);
              break;
            }
          }
          width = std::min(width, chosen);
          // Flat but bent (a surface that curves within the kernel's
          // reach): the ratio grows as the width squared, so the width that
          // brings it down to kWidthBend, not below the distance to the
          // kWidthBendNeighbourMin-th nearest other location (nor below the
          // one chosen above where that is nearer).
          if (bend && chosen_m > 0 && chosen_ratio > bend_limit) {
            const double low = std::sqrt(byd[std::min(bend_kmin, chosen_m - 1)].first);
            width = std::min(width, std::max(low, chosen * std::sqrt(bend_limit / chosen_ratio)));
          }
        }
      }
      if (width > 0.0 && heat_kernel_norm(width * width) >= DBL_MIN) location_width[g] = width;
    }
  });
  std::vector<double> h(n, fallback);
  fallbacks = 0;
  for (std::size_t g = 0; g < groups.groups(); ++g)
    for (uint32_t m = groups.start[g]; m < groups.start[g + 1]; ++m) {
      if (location_width[g] > 0.0)
        h[groups.member[m]] = location_width[g];
      else
        ++fallbacks;
    }
  return h;
}

// Raises the widths until they fall off by at most `slope` per unit length
// between points within reach: h_i = max(h_i, h_j - slope |p_i - p_j|) for
// every j with |p_i - p_j| < rho h_i, repeated until nothing changes. The
// result is the smallest such set of widths above the given ones, whatever
// the order of the updates (each value is the largest over chains of points
// j_0 -> ... -> i of (h_j0 - slope d_1) - slope d_2 ..., the same arithmetic
// in any order); each pass here takes the new widths from the last pass's
// only, so the threads share nothing they write, and visits only the
// points a width raised in the last pass may lift. A point next to a much
// sparser region gets a wider kernel, so that its pairs' widths h_i h_j
// change smoothly instead of jumping at the border. Returns the number of
// points whose width was raised.
std::size_t limit_width_slope(const CloudSearch& search, const std::vector<double>& xyz,
                              double slope, unsigned threads, std::vector<double>& h) {
  const std::vector<VPCloud>& points = search.points();
  const std::size_t n = points.size();
  const std::vector<double> given(h);
  std::vector<double> next(h);
  std::vector<OwnLines<std::vector<uint32_t>>> found_by(threads), marked_by(threads);
  std::vector<char> raised(n, 0);
  // The points whose width may rise in this pass: all at first, then those
  // a raised point may lift (below).
  std::vector<uint32_t> active(n);
  for (std::size_t i = 0; i < n; ++i) active[i] = static_cast<uint32_t>(i);
  while (!active.empty()) {
    for_blocks(active.size(), threads, [&](std::size_t begin, std::size_t end, unsigned worker) {
      std::vector<uint32_t>& found = found_by[worker].value;
      for (std::size_t a = begin; a < end; ++a) {
        const uint32_t i = active[a];
        found.clear();
        search.tree().fuzzy_sphere(points[i].point, AdaptiveConstants::kRho * h[i], 0.0, found);
        const double* p = xyz.data() + 3 * static_cast<std::size_t>(i);
        double width = h[i];
        for (uint32_t s : found) {
          const uint32_t j = search.slot_member()[search.slot_start()[s]];
          const double d =
              std::sqrt(squared_offset(p, xyz.data() + 3 * static_cast<std::size_t>(j)));
          width = std::max(width, h[j] - slope * d);
        }
        next[i] = width;
        raised[i] = width > h[i];
      }
    });
    std::vector<uint32_t> lifted;
    for (uint32_t i : active)
      if (raised[i]) {
        h[i] = next[i];
        raised[i] = 0;
        lifted.push_back(i);
      }
    // A raised point j can lift only the points i with h_j - slope d > h_i,
    // all within h_j / slope of it; they and j itself (its ball grew) are
    // the next pass's points. Nothing else changed, so every other point
    // would compute its width again as it is: the passes are those of
    // updating every point each time.
    for_blocks(lifted.size(), threads, [&](std::size_t begin, std::size_t end, unsigned worker) {
      std::vector<uint32_t>& found = found_by[worker].value;
      std::vector<uint32_t>& marked = marked_by[worker].value;
      for (std::size_t a = begin; a < end; ++a) {
        const uint32_t j = lifted[a];
        marked.push_back(j);
        found.clear();
        search.tree().fuzzy_sphere(points[j].point, h[j] / slope, 0.0, found);
        const double* q = xyz.data() + 3 * static_cast<std::size_t>(j);
        for (uint32_t s : found)
          for (uint32_t m = search.slot_start()[s]; m < search.slot_start()[s + 1]; ++m) {
            const uint32_t i = search.slot_member()[m];
            const double d =
                std::sqrt(squared_offset(xyz.data() + 3 * static_cast<std::size_t>(i), q));
            if (h[j] - slope * d > h[i]) marked.push_back(i);
          }
      }
    });
    active.clear();
    for (OwnLines<std::vector<uint32_t>>& marked : marked_by) {
      active.insert(active.end(), marked.value.begin(), marked.value.end());
      marked.value.clear();
    }
    std::sort(active.begin(), active.end());
    active.erase(std::unique(active.begin(), active.end()), active.end());
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += h[i] > given[i];
  return count;
}

struct Entry {
  uint32_t column;
  double value;
};

}  // namespace

Status build_adaptive_operator(const std::vector<std::vector<double>>& vertices,
                               std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                               std::vector<double>& S, std::vector<double>& B, ConsoleSink& sink,
                               AdaptiveSummary* summary, unsigned threads,
                               const std::vector<double>* normals) {
  if (threads == 0) threads = 1;
  auto clear = [&] {
    I.clear();
    J.clear();
    S.clear();
    B.clear();
  };
  auto fail = [&](Status status, bool emptied) {
    sink.err(status.message + "\n");
    if (emptied) clear();
    return status;
  };

  const std::size_t n = vertices.size();
  Status status = check_points(vertices);
  if (!status.ok())  // too few points: the callers say it in their own words
    return status.code == StatusCode::kTooFewPoints ? status : fail(status, false);
  if (normals != nullptr) {
    if (normals->size() != 3 * n)
      return fail(Status{StatusCode::kBadNormals,
                         "the normals hold " + std::to_string(normals->size()) +
                             " values, not 3 for each of the " + std::to_string(n) + " points"},
                  false);
    for (std::size_t i = 0; i < n; ++i) {
      const double* v = normals->data() + 3 * i;
      const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (!(std::fabs(length - 1.0) <= 1e-6))
        return fail(Status{StatusCode::kBadNormals, "the normal of point " + std::to_string(i + 1) +
                                                        " is not a unit vector"},
                    false);
    }
  }
  clear();

  PCloud cloud = [&] {
    std::vector<double> flat = column_major_coordinates(vertices);
    return PCloud(flat.data(), static_cast<unsigned>(n), 3);
  }();
  const CloudSearch search(cloud.points, threads);
  KernelWidth width;
  status = kernel_width(
      average_of_spacing_terms(spacing_terms(search, OperatorConstants::kSpacingNeighbours, 0, n)),
      width);
  if (!status.ok()) return fail(status, true);

  const std::vector<VPCloud>& points = search.points();
  std::vector<double> xyz(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) xyz[3 * i + c] = points[i].point[c];

  std::size_t fallbacks = 0;
  const std::vector<double> nearest_widths = point_widths(
      search, AdaptiveConstants::kWidthNeighbour, width.h, normals == nullptr, threads, fallbacks);
  std::vector<double> h(nearest_widths);
  std::size_t widened = limit_width_slope(search, xyz, AdaptiveConstants::kWidthSlope, threads, h);
  std::vector<double> area_widths;
  if (summary != nullptr) area_widths = h;
  std::size_t rim_widths = 0;
  // The rim's empty sector of each point whose cell the areas cut (0 for
  // the others).
  std::vector<double> rim_gap(n, 0.0);

  // The areas: the default operator's rows, without their weights, each
  // over a neighbourhood of at least kAreaReach h_i (a sparse point's cell
  // is then bounded by its own neighbours), the tangent plane from the
  // point's own width (or its normal), the far side of a thin part left out
  // of the sites, rim points cut (HeatKernelRows::adaptive_area). The
  // blocks' console lines are handed on in block order. Without normals the
  // planes' normals are kept for the pairs.
  const double* nv = normals != nullptr ? normals->data() : nullptr;
  std::vector<double> plane_normal(nv == nullptr ? 3 * n : 0, 0.0);
  sink.out_line(msg::kGeneratorBanner);
  sink.outf(msg::kWidthFormat, width.h, width.rho);
  {
    const HeatKernelRows rows(search, width.h, width.rho);
    report_rows_start(rows, sink);
    B.assign(n, 0.0);
    const std::size_t window = 4 * static_cast<std::size_t>(threads);
    std::vector<std::unique_ptr<HeatKernelRows>> walkers(threads);
    std::vector<OwnLines<RecordingSink>> lines(window);
    const double r = width.h * width.rho;
    run_blocks((n + kBlock - 1) / kBlock, threads, window,
               [&](std::size_t block, unsigned worker) {
                 if (!walkers[worker]) walkers[worker] = std::make_unique<HeatKernelRows>(rows);
                 HeatKernelRows& walker = *walkers[worker];
                 RecordingSink& text = lines[block % window].value;
                 const std::size_t end = std::min(n, (block + 1) * kBlock);
                 for (std::size_t i = block * kBlock; i < end; ++i) {
                   const uint32_t k = static_cast<uint32_t>(i);
                   text.outf(msg::kProgressFormat, static_cast<int>(i));
                   walker.query(k, std::max(r, AdaptiveConstants::kAreaReach * h[i]));
                   B[i] = walker.adaptive_area(
                       k, AdaptiveConstants::kTangentWidth * h[i], nv,
                       AdaptiveConstants::kSameSide,
                       nv != nullptr ? 0.0 : AdaptiveConstants::kSiteElevationDegrees * (M_PI / 180),
                       AdaptiveConstants::kRimGapDegrees * (M_PI / 180),
                       AdaptiveConstants::kRimFlatness, text,
                       nv != nullptr ? nullptr : plane_normal.data() + 3 * i, &rim_gap[i]);
                 }
               },
               [&](std::size_t block) {
                 lines[block % window].value.replay(sink);
                 return true;
               });
    sink.out(msg::kProgressEnd);
  }
  status = repair_areas(B, &sink);
  if (!status.ok()) return fail(status, true);

  // The widths of the pairs. On the rim of an open surface the nearest
  // points lie on one side of the point, so the k-th of them is as far as
  // it would be on a full disc of 1 / f times the area, f = 1 - gap / 2 pi:
  // such a width reaches about 1.4 times as far out of the surface as an
  // inner point's (twice at a corner), across gaps to other pieces that the
  // sampling does not bridge. A rim point is one whose cell the areas cut
  // (their radius-based neighbourhood tells a rim from the border of a
  // sparser region, which the 17 nearest points alone do not), gap its
  // empty sector. Its pair width is the full disc's, its nearest-point
  // width times sqrt(f); then the slope limit again. (The areas above keep
  // the uncorrected widths: a rim cell's reach and plane need the one-sided
  // neighbourhood.)
  if (std::any_of(rim_gap.begin(), rim_gap.end(), [](double gap) { return gap > 0; })) {
    h = nearest_widths;
    for (std::size_t i = 0; i < n; ++i)
      if (rim_gap[i] > 0) {
        h[i] *= std::sqrt(1.0 - rim_gap[i] / (2 * M_PI));
        ++rim_widths;
      }
    widened = limit_width_slope(search, xyz, AdaptiveConstants::kWidthSlope, threads, h);
  }

  // The pairs, each found once by the end with the larger width (ties: the
  // smaller index), which queries the ball of radius rho h_i: every kept
  // pair lies within rho max(h_i, h_j). The radius is widened by 1e-12 so
  // that rounding in the search cannot lose a pair at the edge; the exact
  // test below decides. Blocks of owners on the threads, their pairs
  // appended in block order (the order of one thread).
  const double rho2 = AdaptiveConstants::kRho * AdaptiveConstants::kRho;
  // The guard: each point's kGuardNeighbours nearest other points that do
  // not face away from it (n_i . n_j > kGuardSide; any, without normals)
  // keep their pairs with it, so that no test below cuts a point off its
  // nearest neighbours (a face turned the wrong way, a lone steep pair).
  std::vector<uint32_t> guard;
  const std::size_t g = nv != nullptr ? AdaptiveConstants::kGuardNeighboursNormals
                                       : AdaptiveConstants::kGuardNeighbours;
  {
    guard.assign(n * g, UINT32_MAX);
    std::vector<OwnLines<std::vector<std::pair<uint32_t, double>>>> scratch(threads);
    const double* nvv = nv;
    for_blocks(n, threads, [&](std::size_t begin, std::size_t end, unsigned worker) {
      std::vector<std::pair<uint32_t, double>>& found = scratch[worker].value;
      std::vector<std::pair<double, uint32_t>> near;
      for (std::size_t i = begin; i < end; ++i) {
        found.clear();
        search.tree().nearest(points[i].point, static_cast<unsigned>(std::min<std::size_t>(
                                                   4 * g + 1, search.groups().groups())),
                              0.0, found);
        near.clear();
        for (const std::pair<uint32_t, double>& f : found)
          for (uint32_t m = search.slot_start()[f.first]; m < search.slot_start()[f.first + 1];
               ++m) {
            const uint32_t j = search.slot_member()[m];
            if (j == i) continue;
            if (nvv != nullptr) {
              const double* a = nvv + 3 * i;
              const double* b = nvv + 3 * static_cast<std::size_t>(j);
              if (!(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] > AdaptiveConstants::kGuardSide))
                continue;
            }
            near.emplace_back(squared_offset(xyz.data() + 3 * i, xyz.data() + 3 * std::size_t{j}),
                              j);
          }
        std::sort(near.begin(), near.end());
        for (std::size_t k = 0; k < g && k < near.size(); ++k) guard[i * g + k] = near[k].second;
      }
    });
  }
  auto guarded = [&](uint32_t i, uint32_t j) {
    for (std::size_t k = 0; k < g; ++k)
      if (guard[i * g + k] == j || guard[j * g + k] == i) return true;
    return false;
  };
  // Pairs left out: with normals those that face away from each other
  // (n_i . n_j < 0), without them those whose offset leaves both ends'
  // tangent planes by more than kPairElevationDegrees; the guard's pairs
  // stay. The values are the bare kernel weights w (the moments need every
  // pair of a row first) and `d2` keeps each pair's squared distance.
  const double steep = std::sin(AdaptiveConstants::kPairElevationDegrees * (M_PI / 180)) *
                       std::sin(AdaptiveConstants::kPairElevationDegrees * (M_PI / 180));
  struct alignas(kOwnLine) Pairs {
    std::vector<uint32_t> owner, other;
    std::vector<double> value, d2;
    std::size_t left_out = 0;
  };
  std::vector<uint32_t> owner, other;
  std::vector<double> value, pair_d2;
  std::size_t left_out = 0;
  std::vector<uint32_t> degree(n, 0);
  {
    const std::size_t window = 4 * static_cast<std::size_t>(threads);
    std::vector<Pairs> parts(window);
    std::vector<OwnLines<std::vector<uint32_t>>> scratch(threads);
    run_blocks((n + kBlock - 1) / kBlock, threads, window,
               [&](std::size_t block, unsigned worker) {
                 Pairs& part = parts[block % window];
                 part.owner.clear();
                 part.other.clear();
                 part.value.clear();
                 part.d2.clear();
                 part.left_out = 0;
                 std::vector<uint32_t>& found = scratch[worker].value;
                 const uint32_t end = static_cast<uint32_t>(std::min(n, (block + 1) * kBlock));
                 for (uint32_t i = static_cast<uint32_t>(block * kBlock); i < end; ++i) {
                   found.clear();
                   search.tree().fuzzy_sphere(
                       points[i].point, AdaptiveConstants::kRho * h[i] * (1 + 1e-12), 0.0,
                       found);
                   const double* p = xyz.data() + 3 * static_cast<std::size_t>(i);
                   for (uint32_t s : found) {
                     for (uint32_t m = search.slot_start()[s]; m < search.slot_start()[s + 1];
                          ++m) {
                       const uint32_t j = search.slot_member()[m];
                       if (j == i || h[j] > h[i] || (h[j] == h[i] && j < i)) continue;
                       const double* q = xyz.data() + 3 * static_cast<std::size_t>(j);
                       const double d2 = squared_offset(p, q);
                       const double t = i > j ? h[i] * h[j] : h[j] * h[i];
                       if (!(d2 < rho2 * t)) continue;
                       const double w = heat_kernel_weight(d2, t, heat_kernel_norm(t));
                       if (nv == nullptr) {
                         // Across a thin part: the offset leaves both ends'
                         // tangent planes steeply.
                         const double* a = plane_normal.data() + 3 * static_cast<std::size_t>(i);
                         const double* b = plane_normal.data() + 3 * static_cast<std::size_t>(j);
                         const double ea = (q[0] - p[0]) * a[0] + (q[1] - p[1]) * a[1] +
                                           (q[2] - p[2]) * a[2];
                         const double eb = (q[0] - p[0]) * b[0] + (q[1] - p[1]) * b[1] +
                                           (q[2] - p[2]) * b[2];
                         if (ea * ea > steep * d2 && eb * eb > steep * d2 && !guarded(i, j)) {
                           ++part.left_out;
                           continue;
                         }
                       } else {
                         const double* a = nv + 3 * static_cast<std::size_t>(i);
                         const double* b = nv + 3 * static_cast<std::size_t>(j);
                         if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < 0 && !guarded(i, j)) {
                           ++part.left_out;
                           continue;
                         }
                       }
                       part.d2.push_back(d2);
                       part.owner.push_back(i);
                       part.other.push_back(j);
                       part.value.push_back(w);
                     }
                   }
                 }
               },
               [&](std::size_t block) {
                 const Pairs& part = parts[block % window];
                 owner.insert(owner.end(), part.owner.begin(), part.owner.end());
                 other.insert(other.end(), part.other.begin(), part.other.end());
                 value.insert(value.end(), part.value.begin(), part.value.end());
                 pair_d2.insert(pair_d2.end(), part.d2.begin(), part.d2.end());
                 left_out += part.left_out;
                 for (std::size_t k = 0; k < part.owner.size(); ++k) {
                   ++degree[part.owner[k]];
                   ++degree[part.other[k]];
                 }
                 return true;
               });
  }

  // Each row's entries, gathered from the pairs in the pairs' order: `slot`
  // lists for row i the pairs k with i at either end, k ascending (the order
  // in which one thread visiting the pairs meets them); the pair's other end
  // is the row's column. 32-bit pair indices while they fit.
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) start[i + 1] = start[i] + degree[i];
  const std::size_t pairs = owner.size();
  const std::size_t off_diagonal = start[n];
  std::vector<double> moment;
  auto rows = [&](auto* slot_type) {
    using Slot = std::remove_pointer_t<decltype(slot_type)>;
    std::vector<Slot> slot(off_diagonal);
    {
      std::vector<std::size_t> fill(start.begin(), start.end() - 1);
      for (std::size_t k = 0; k < pairs; ++k) {
        slot[fill[owner[k]]++] = static_cast<Slot>(k);
        slot[fill[other[k]]++] = static_cast<Slot>(k);
      }
    }
    const auto row_blocks = (n + kBlock - 1) / kBlock;
    auto no_emit = [](std::size_t) { return true; };
    const std::size_t window = 4 * static_cast<std::size_t>(threads);

    // The second moments over the kept pairs (each row summed in its pairs'
    // order), then the weights divided by them.
    moment.assign(n, 0.0);
    run_blocks(
        row_blocks, threads, window,
        [&](std::size_t block, unsigned) {
          const std::size_t end = std::min(n, (block + 1) * kBlock);
          for (std::size_t i = block * kBlock; i < end; ++i) {
            double c = 0.0;
            for (std::size_t e = start[i]; e < start[i + 1]; ++e) {
              const std::size_t k = slot[e];
              const uint32_t j = owner[k] == i ? other[k] : owner[k];
              c += B[j] * value[k] * pair_d2[k];
            }
            moment[i] = c > 0 ? std::max(c / 4, AdaptiveConstants::kMomentFloor) : 1.0;
          }
        },
        no_emit);
    std::vector<double>().swap(pair_d2);
    const std::size_t pair_blocks = (pairs + 64 * kBlock - 1) / (64 * kBlock);
    run_blocks(
        pair_blocks, threads, window,
        [&](std::size_t block, unsigned) {
          const std::size_t end = std::min(pairs, (block + 1) * 64 * kBlock);
          for (std::size_t k = block * 64 * kBlock; k < end; ++k) {
            const uint32_t i = owner[k], j = other[k];
            const double c = i > j ? moment[i] * moment[j] : moment[j] * moment[i];
            value[k] = scaled_pair(value[k] / std::sqrt(c), B, i, j);
          }
        },
        no_emit);

    // Rows ascending, columns ascending within a row, then the diagonal: each
    // row sorted and summed on the threads, in place.
    I.assign(off_diagonal + n, 0);
    J.assign(off_diagonal + n, 0);
    S.assign(off_diagonal + n, 0.0);
    std::vector<std::vector<Entry>> row_of(threads);
    run_blocks(
        row_blocks, threads, window,
        [&](std::size_t block, unsigned worker) {
          std::vector<Entry>& row = row_of[worker];
          const std::size_t end = std::min(n, (block + 1) * kBlock);
          for (std::size_t i = block * kBlock; i < end; ++i) {
            row.clear();
            for (std::size_t e = start[i]; e < start[i + 1]; ++e) {
              const std::size_t k = slot[e];
              const uint32_t j = owner[k] == i ? other[k] : owner[k];
              row.push_back(Entry{j, value[k]});
            }
            std::sort(row.begin(), row.end(),
                      [](const Entry& a, const Entry& b) { return a.column < b.column; });
            double row_sum = 0.0;
            std::size_t at = start[i];
            for (const Entry& x : row) {
              I[at] = static_cast<uint32_t>(i + 1);
              J[at] = x.column + 1;
              S[at] = x.value;
              row_sum += x.value;
              ++at;
            }
            I[off_diagonal + i] = static_cast<uint32_t>(i + 1);
            J[off_diagonal + i] = static_cast<uint32_t>(i + 1);
            S[off_diagonal + i] = diagonal_value(row_sum);
          }
        },
        no_emit);
  };
  if (pairs <= UINT32_MAX)
    rows(static_cast<uint32_t*>(nullptr));
  else
    rows(static_cast<uint64_t*>(nullptr));
  std::vector<uint32_t>().swap(owner);
  std::vector<uint32_t>().swap(other);
  std::vector<double>().swap(value);

  std::vector<double> sorted(h);
  std::sort(sorted.begin(), sorted.end());
  sink.errf(msg::kAdaptiveSummaryFormat, sorted.front(), sorted.back(), sorted[n / 2],
            2.0 * static_cast<double>(pairs) / static_cast<double>(n));
  if (fallbacks > 0) sink.errf(msg::kAdaptiveFallbackFormat, fallbacks, width.h);
  if (nv != nullptr) {
    std::vector<double> c(moment);
    std::sort(c.begin(), c.end());
    sink.errf(msg::kAdaptiveNormalsFormat, left_out, c.front(), c.back(), c[n / 2]);
  }
  if (summary != nullptr) {
    summary->back_facing_pairs = nv != nullptr ? left_out : 0;
    summary->steep_pairs = nv != nullptr ? 0 : left_out;
    summary->moments = moment;
    summary->widths = h;
    summary->area_widths = std::move(area_widths);
    summary->rim_widths = rim_widths;
    summary->fallback_widths = fallbacks;
    summary->raised_widths = widened;
    summary->pairs = pairs;
    summary->default_h = width.h;
  }
  return Status();
}

}  // namespace harvo
