// Construction, destruction and the average neighbour spacing of PCloud.
#include "point_cloud/point_cloud.h"

#include "point_cloud/cloud_search.h"

PCloud::PCloud(double* array, unsigned n, unsigned d) : dim(d) {
  std::vector<double> scratch(d, 0.0);
  for (unsigned i = 0; i < n; ++i) {
    // The array holds all n first coordinates, then all second ones: with n = 4 and d = 3, point 1
    // reads entries 1, 5 and 9. The cast keeps j * n from wrapping at 32 bits.
    for (unsigned j = 0; j < d; ++j) scratch[j] = array[static_cast<std::size_t>(j) * n + i];
    points.push_back(VPCloud{false, Point_d(static_cast<int>(d), scratch.begin(), scratch.end())});
  }
}

PCloud::~PCloud() {}

double PCloud::average_size(unsigned k) {
  const harvo::CloudSearch search(points);
  return harvo::average_of_spacing_terms(harvo::spacing_terms(search, k, 0, points.size()));
}
