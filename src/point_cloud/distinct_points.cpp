#include "point_cloud/distinct_points.h"

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace harvo {

bool lexicographic_less(const Point_d& p, const Point_d& q) {
  const int d = p.dimension();
  for (int k = 0; k < d; ++k) {
    if (p[k] < q[k]) return true;
    if (q[k] < p[k]) return false;
  }
  return false;
}

DistinctPoints group_equal_points(const std::vector<VPCloud>& points, unsigned threads) {
  const uint32_t n = static_cast<uint32_t>(points.size());
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Only the order of unequal points matters below (a group's number comes
  // from its smallest index), so the sort need not be stable.
  auto less = [&](uint32_t a, uint32_t b) {
    return lexicographic_less(points[a].point, points[b].point);
  };
  bool sorted = false;
  if (threads > 1) {
    try {
      tbb::task_arena arena(static_cast<int>(threads));
      arena.execute([&] { tbb::parallel_sort(order.begin(), order.end(), less); });
      sorted = true;
    } catch (const std::runtime_error&) {
      // No threads to be had (TBB could not start them): sorted on this one.
      std::iota(order.begin(), order.end(), 0u);
    }
  }
  if (!sorted) std::stable_sort(order.begin(), order.end(), less);

  // group id of each point, numbered in sorted order first
  std::vector<uint32_t> sorted_group(n);
  uint32_t groups = 0;
  for (uint32_t k = 0; k < n; ++k) {
    if (k > 0 && lexicographic_less(points[order[k - 1]].point, points[order[k]].point)) ++groups;
    sorted_group[order[k]] = groups;
  }
  if (n > 0) ++groups;

  // Renumber the groups by their smallest index.
  std::vector<uint32_t> renumber(groups, UINT32_MAX);
  DistinctPoints dp;
  dp.representative.reserve(groups);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t& g = renumber[sorted_group[i]];
    if (g == UINT32_MAX) {
      g = static_cast<uint32_t>(dp.representative.size());
      dp.representative.push_back(i);
    }
  }
  dp.start.assign(groups + 1, 0);
  for (uint32_t i = 0; i < n; ++i) ++dp.start[renumber[sorted_group[i]] + 1];
  for (uint32_t g = 0; g < groups; ++g) dp.start[g + 1] += dp.start[g];
  dp.member.resize(n);
  std::vector<uint32_t> fill(dp.start.begin(), dp.start.end() - 1);
  for (uint32_t i = 0; i < n; ++i) dp.member[fill[renumber[sorted_group[i]]]++] = i;
  return dp;
}

}  // namespace harvo
