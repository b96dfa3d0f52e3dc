// Construction, destruction and the average neighbour spacing of PCloud.
#include "point_cloud.h"

#include "distinct_points.h"
#include "index_search.h"

#include <cmath>

PCloud::PCloud(double* array, unsigned n, unsigned d) : dim(d) {
  std::vector<double> scratch(d, 0.0);
  for (unsigned i = 0; i < n; ++i) {
    for (unsigned j = 0; j < d; ++j)
      scratch[j] = array[static_cast<std::size_t>(j) * n + i];
    points.push_back(VPCloud{false, Point_d(static_cast<int>(d),
                                            scratch.begin(), scratch.end())});
  }
}

PCloud::~PCloud() {}

namespace {

// Calls emit(i, term_i) for i = begin ... end-1 in order, term_i the mean
// distance of point i to its k nearest points (itself included), 0 when the
// search finds none. The tree holds one copy of each distinct point; a
// reported location stands for all its copies, each at the same distance.
template <class Emit>
void for_each_spacing_term(const std::vector<VPCloud>& points, unsigned k, std::size_t begin,
                           std::size_t end, Emit emit) {
  const DistinctPoints groups = group_equal_points(points);
  std::vector<Point_d> copies;
  copies.reserve(groups.groups());
  for (uint32_t r : groups.representative) copies.push_back(points[r].point);
  const std::unique_ptr<KeyedSearch> tree = KeyedSearch::build(copies);
  std::vector<std::pair<uint32_t, double>> found;
  for (std::size_t i = begin; i < end; ++i) {
    found.clear();
    tree->nearest(points[i].point, k, 0.001, found);
    double sum = 0.0;
    unsigned m = 0;
    for (auto it = found.begin(); it != found.end() && m < k; ++it) {
      const double d = std::sqrt(it->second);
      for (std::size_t c = groups.size(it->first); c > 0 && m < k; --c) {
        sum += d;
        ++m;
      }
    }
    emit(i, m > 0 ? sum / m : 0.0);
  }
}

}  // namespace

double PCloud::average_size(unsigned k) {
  const std::size_t n = points.size();
  // Adding a term of 0 leaves the positive running total as it is, so this
  // is the sum of the terms of the points with a neighbour, in index order.
  double total = 0.0;
  for_each_spacing_term(points, k, 0, n, [&total](std::size_t, double t) { total += t; });
  return total / n;
}

std::vector<double> spacing_terms(const std::vector<VPCloud>& points, unsigned k,
                                  std::size_t begin, std::size_t end) {
  std::vector<double> terms;
  if (end > points.size()) end = points.size();
  if (begin >= end) return terms;
  terms.reserve(end - begin);
  for_each_spacing_term(points, k, begin, end,
                        [&terms](std::size_t, double t) { terms.push_back(t); });
  return terms;
}
