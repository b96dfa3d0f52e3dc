// Groups of equal points. Spatial search trees are built over one
// representative per group: a kd-tree cannot split a bucket of more than its
// bucket size of equal points and would recurse without end.
#pragma once

#include <cstdint>
#include <vector>

#include "cloud/point_cloud.h"

namespace harvo {

struct DistinctPoints {
  // Smallest index of each group, groups ordered by it; for a cloud without
  // equal points this is 0, 1, ..., n-1.
  std::vector<uint32_t> representative;
  // Members of group g, ascending: member[start[g]] ... member[start[g+1]-1].
  std::vector<uint32_t> start;
  std::vector<uint32_t> member;

  std::size_t groups() const { return representative.size(); }
  std::size_t size(std::size_t g) const { return start[g + 1] - start[g]; }
};

// Strict lexicographic order of points of equal dimension: exact comparisons,
// a coordinate pair that compares neither way (NaN) counts as equal.
bool lexicographic_less(const Point_d& p, const Point_d& q);

// Groups the points by exact equality of all coordinates (a NaN compares
// equal to everything at its place, as in a lexicographic sort). O(n log n),
// the sort on up to `threads` threads (the groups do not depend on it).
DistinctPoints group_equal_points(const std::vector<VPCloud>& points, unsigned threads = 1);

}  // namespace harvo
