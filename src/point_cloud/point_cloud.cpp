// Construction, destruction and the average neighbour spacing of PCloud.
#include "point_cloud.h"

#include <CGAL/Euclidean_distance.h>
#include <CGAL/Kd_tree.h>
#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits_d.h>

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
typedef CGAL::Search_traits_d<Kernel_d> SpacingTraits;
typedef CGAL::Fair<SpacingTraits> SpacingSplitter;
typedef CGAL::Kd_tree<SpacingTraits, SpacingSplitter, CGAL::Tag_true>
    SpacingTree;
typedef CGAL::Euclidean_distance<SpacingTraits> SpacingDistance;
typedef CGAL::Orthogonal_k_neighbor_search<SpacingTraits, SpacingDistance,
                                           SpacingSplitter, SpacingTree>
    KNNSearch;
}  // namespace

double PCloud::average_size(unsigned k) {
  const std::size_t n = points.size();
  std::vector<Point_d> copies;
  copies.reserve(n);
  for (const VPCloud& e : points) copies.push_back(e.point);

  // Bucket size 10, aspect ratio 3.
  SpacingTree tree(copies.begin(), copies.end(), SpacingSplitter(10, 3.0));

  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    KNNSearch search(tree, copies[i], k, 0.001, true);
    double sum = 0.0;
    unsigned m = 0;
    for (auto it = search.begin(); it != search.end(); ++it) {
      sum += std::sqrt(it->second);
      ++m;
    }
    if (m > 0) total += sum / m;
  }
  return total / n;
}
