// Construction, destruction and the average neighbour spacing of PCloud.
#include "point_cloud.h"

#include <CGAL/Euclidean_distance.h>
#include <CGAL/Kd_tree.h>
#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits_d.h>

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
typedef CGAL::Distance_adapter<uint32_t, KeyedPointMap, CGAL::Euclidean_distance<PointTraits>>
    KeyedDistance;
typedef CGAL::Orthogonal_k_neighbor_search<KeyedTraits, KeyedDistance, KeyedSplitter, KeyedTree>
    KNNSearch;
}  // namespace

double PCloud::average_size(unsigned k) {
  const std::size_t n = points.size();
  // The tree holds one copy of each distinct point; a reported location
  // stands for all its copies, each at the same distance.
  const DistinctPoints groups = group_equal_points(points);
  std::vector<Point_d> copies;
  copies.reserve(groups.groups());
  for (uint32_t r : groups.representative) copies.push_back(points[r].point);
  std::vector<uint32_t> keys(copies.size());
  for (uint32_t g = 0; g < keys.size(); ++g) keys[g] = g;
  const KeyedTraits traits(KeyedPointMap{&copies});
  KeyedTree tree(keys.begin(), keys.end(), keyed_splitter(), traits);

  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    KNNSearch search(tree, points[i].point, k, 0.001, true, KeyedDistance(KeyedPointMap{&copies}));
    double sum = 0.0;
    unsigned m = 0;
    for (auto it = search.begin(); it != search.end() && m < k; ++it) {
      const double d = std::sqrt(it->second);
      for (std::size_t c = groups.size(it->first); c > 0 && m < k; --c) {
        sum += d;
        ++m;
      }
    }
    if (m > 0) total += sum / m;
  }
  return total / n;
}
