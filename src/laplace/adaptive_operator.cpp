// The adaptive operator (see adaptive_operator.h): the default operator's
// checks, spacing and areas, then one width per point and the pairs found
// from the wider end.
#include "laplace/adaptive_operator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "laplace/messages.h"
#include "laplace/sampling_messages.h"

namespace harvo {

namespace {

// h_i for every point: the distance to its k-th nearest other point, copies
// counted; `fallback` where that is 0, not found, or too small for a normal
// kernel norm.
std::vector<double> point_widths(const CloudSearch& search, unsigned k, double fallback,
                                 std::size_t& fallbacks) {
  const std::vector<VPCloud>& points = search.points();
  const DistinctPoints& groups = search.groups();
  const std::size_t n = points.size();
  std::vector<double> h(n, fallback);
  fallbacks = 0;
  const unsigned asked = static_cast<unsigned>(std::min<std::size_t>(k + 1, groups.groups()));
  std::vector<std::pair<uint32_t, double>> found;
  for (std::size_t g = 0; g < groups.groups(); ++g) {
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
    }
    const bool usable = width > 0.0 && heat_kernel_norm(width * width) >= DBL_MIN;
    for (uint32_t m = groups.start[g]; m < groups.start[g + 1]; ++m) {
      if (usable)
        h[groups.member[m]] = width;
      else
        ++fallbacks;
    }
  }
  return h;
}

struct Entry {
  uint32_t column;
  double value;
};

}  // namespace

Status build_adaptive_operator(const std::vector<std::vector<double>>& vertices,
                               std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                               std::vector<double>& S, std::vector<double>& B, ConsoleSink& sink,
                               AdaptiveSummary* summary) {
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
  clear();

  PCloud cloud = [&] {
    std::vector<double> flat = column_major_coordinates(vertices);
    return PCloud(flat.data(), static_cast<unsigned>(n), 3);
  }();
  const CloudSearch search(cloud.points);
  KernelWidth width;
  status = kernel_width(
      average_of_spacing_terms(spacing_terms(search, OperatorConstants::kSpacingNeighbours, 0, n)),
      width);
  if (!status.ok()) return fail(status, true);

  // The areas: the default operator's rows, without their weights.
  sink.out_line(msg::kGeneratorBanner);
  sink.outf(msg::kWidthFormat, width.h, width.rho);
  {
    HeatKernelRows rows(search, width.h, width.rho);
    report_rows_start(rows, sink);
    B.reserve(n);
    for (uint32_t i = 0; i < rows.size(); ++i) {
      sink.outf(msg::kProgressFormat, static_cast<int>(i));
      rows.query(i);
      B.push_back(rows.area(i, sink));
    }
    sink.out(msg::kProgressEnd);
  }
  status = repair_areas(B, &sink);
  if (!status.ok()) return fail(status, true);

  std::size_t fallbacks = 0;
  const std::vector<double> h =
      point_widths(search, AdaptiveConstants::kWidthNeighbour, width.h, fallbacks);

  // The pairs, each found once by the end with the larger width (ties: the
  // smaller index), which queries the ball of radius rho h_i: every kept
  // pair lies within rho max(h_i, h_j). The radius is widened by 1e-12 so
  // that rounding in the search cannot lose a pair at the edge; the exact
  // test below decides.
  const std::vector<VPCloud>& points = search.points();
  std::vector<double> xyz(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) xyz[3 * i + c] = points[i].point[c];
  const double rho2 = AdaptiveConstants::kRho * AdaptiveConstants::kRho;
  std::vector<uint32_t> owner, other;
  std::vector<double> value;
  std::vector<uint32_t> degree(n, 0), found;
  for (uint32_t i = 0; i < n; ++i) {
    found.clear();
    search.tree().fuzzy_sphere(points[i].point, AdaptiveConstants::kRho * h[i] * (1 + 1e-12), 0.0,
                               found);
    const double* p = xyz.data() + 3 * static_cast<std::size_t>(i);
    for (uint32_t s : found) {
      for (uint32_t m = search.slot_start()[s]; m < search.slot_start()[s + 1]; ++m) {
        const uint32_t j = search.slot_member()[m];
        if (j == i || h[j] > h[i] || (h[j] == h[i] && j < i)) continue;
        const double* q = xyz.data() + 3 * static_cast<std::size_t>(j);
        const double d2 = squared_offset(p, q);
        const double t = i > j ? h[i] * h[j] : h[j] * h[i];
        if (!(d2 < rho2 * t)) continue;
        const double w = heat_kernel_weight(d2, t, heat_kernel_norm(t));
        owner.push_back(i);
        other.push_back(j);
        value.push_back(scaled_pair(w, B, i, j));
        ++degree[i];
        ++degree[j];
      }
    }
  }

  // Rows ascending, columns ascending within a row, then the diagonal.
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) start[i + 1] = start[i] + degree[i];
  std::vector<Entry> entries(start[n]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < owner.size(); ++k) {
    entries[fill[owner[k]]++] = Entry{other[k], value[k]};
    entries[fill[other[k]]++] = Entry{owner[k], value[k]};
  }
  const std::size_t pairs = owner.size();
  std::vector<uint32_t>().swap(owner);
  std::vector<uint32_t>().swap(other);
  std::vector<double>().swap(value);
  I.reserve(start[n] + n);
  J.reserve(start[n] + n);
  S.reserve(start[n] + n);
  std::vector<double> row_sum(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    std::sort(entries.begin() + start[i], entries.begin() + start[i + 1],
              [](const Entry& a, const Entry& b) { return a.column < b.column; });
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      I.push_back(static_cast<uint32_t>(i + 1));
      J.push_back(entries[k].column + 1);
      S.push_back(entries[k].value);
      row_sum[i] += entries[k].value;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    I.push_back(static_cast<uint32_t>(i + 1));
    J.push_back(static_cast<uint32_t>(i + 1));
    S.push_back(diagonal_value(row_sum[i]));
  }

  std::vector<double> sorted(h);
  std::sort(sorted.begin(), sorted.end());
  sink.errf(msg::kAdaptiveSummaryFormat, sorted.front(), sorted.back(), sorted[n / 2],
            2.0 * static_cast<double>(pairs) / static_cast<double>(n));
  if (fallbacks > 0) sink.errf(msg::kAdaptiveFallbackFormat, fallbacks, width.h);
  if (summary != nullptr) {
    summary->widths = h;
    summary->fallback_widths = fallbacks;
    summary->pairs = pairs;
    summary->default_h = width.h;
  }
  return Status();
}

}  // namespace harvo
