#include "cloud/distinct_points.h"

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

namespace {

// A three-dimensional point's coordinates beside its index: the sort reads
// them from one array instead of through each Point_d's own block.
struct Keyed3 {
  double c[3];
  uint32_t index;
};

bool less3(const Keyed3& a, const Keyed3& b) {
  for (int k = 0; k < 3; ++k) {
    if (a.c[k] < b.c[k]) return true;
    if (b.c[k] < a.c[k]) return false;
  }
  return false;
}

// Sorts [first, last) by `less` on up to `threads` threads, or on this one;
// equal elements may come in any order. `fill` (re)writes the range's
// elements before a sort, so a sort that TBB could not give threads starts
// again from the same elements.
template <class It, class Less, class Fill>
void sort_on_threads(It first, It last, Less less, Fill fill, unsigned threads) {
  fill();
  if (threads > 1) {
    try {
      tbb::task_arena arena(static_cast<int>(threads));
      arena.execute([&] { tbb::parallel_sort(first, last, less); });
      return;
    } catch (const std::runtime_error&) {
      // No threads to be had (TBB could not start them): sorted on this one.
      fill();
    }
  }
  std::sort(first, last, less);
}

}  // namespace

DistinctPoints group_equal_points(const std::vector<VPCloud>& points, unsigned threads) {
  const uint32_t n = static_cast<uint32_t>(points.size());
  // Group ids in sorted order first. Only the order of unequal points
  // matters (a group's number below comes from its smallest index), so the
  // sort need not be stable.
  std::vector<uint32_t> sorted_group(n);
  uint32_t groups = 0;
  if (n > 0 && points[0].point.dimension() == 3) {
    std::vector<Keyed3> keyed(n);
    sort_on_threads(
        keyed.begin(), keyed.end(), less3,
        [&] {
          for (uint32_t i = 0; i < n; ++i) {
            const Point_d& p = points[i].point;
            keyed[i] = Keyed3{{p[0], p[1], p[2]}, i};
          }
        },
        threads);
    for (uint32_t k = 0; k < n; ++k) {
      if (k > 0 && less3(keyed[k - 1], keyed[k])) ++groups;
      sorted_group[keyed[k].index] = groups;
    }
  } else {
    std::vector<uint32_t> order(n);
    auto less = [&](uint32_t a, uint32_t b) {
      return lexicographic_less(points[a].point, points[b].point);
    };
    sort_on_threads(
        order.begin(), order.end(), less, [&] { std::iota(order.begin(), order.end(), 0u); },
        threads);
    for (uint32_t k = 0; k < n; ++k) {
      if (k > 0 && less(order[k - 1], order[k])) ++groups;
      sorted_group[order[k]] = groups;
    }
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
