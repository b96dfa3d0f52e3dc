// Construction, destruction and the average neighbour spacing of PCloud.
#include "cloud/point_cloud.h"

#include <algorithm>
#include <utility>

#include "base/parallel_blocks.h"
#include "cloud/cloud_search.h"

namespace {

// Points begin ... end-1 of the column-major array, appended to `points`.
void append_points(const double* array, unsigned n, unsigned d, unsigned begin, unsigned end,
                   std::vector<VPCloud>& points) {
  // One buffer serves all points of the call; each Point_d takes its coordinates from it before
  // the next pass overwrites them.
  std::vector<double> scratch(d, 0.0);
  for (unsigned i = begin; i < end; ++i) {
    // The cast widens the product: in 32 bits, j * n would wrap for large clouds. With n = 4,
    // coordinate 2 of point 1 is array[9].
    for (unsigned j = 0; j < d; ++j) scratch[j] = array[static_cast<std::size_t>(j) * n + i];
    points.push_back(VPCloud{false, Point_d(static_cast<int>(d), scratch.begin(), scratch.end())});
  }
}

}  // namespace

PCloud::PCloud(double* array, unsigned n, unsigned d) : PCloud(array, n, d, 1) {}

// Leaves bbox_min and bbox_max default-constructed; no bounding box is computed here.
PCloud::PCloud(double* array, unsigned n, unsigned d, unsigned threads) : dim(d) {
  points.reserve(n);
  const unsigned block = 1u << 16;
  if (threads <= 1 || n <= block) {
    append_points(array, n, d, 0, n, points);
    return;
  }
  // Each block's points are made on a thread and moved into place in order.
  const std::size_t blocks = (static_cast<std::size_t>(n) + block - 1) / block;
  // One slot per block, so no two blocks append to the same vector. 150000 points make 3 blocks,
  // the last of 18928.
  std::vector<std::vector<VPCloud>> parts(blocks);
  harvo::run_blocks(
      blocks, threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t b, unsigned) {
        const unsigned begin = static_cast<unsigned>(b * block);
        parts[b].reserve(std::min(block, n - begin));
        append_points(array, n, d, begin, std::min(n, begin + block), parts[b]);
      },
      [&](std::size_t b) {
        // A point's position is its identity, so blocks must arrive here one at a time, in
        // ascending b.
        for (VPCloud& p : parts[b]) points.push_back(std::move(p));
        // The swap releases the block's memory at once, where clear() would keep the capacity.
        std::vector<VPCloud>().swap(parts[b]);
        return true;
      });
}

PCloud::~PCloud() {}

double PCloud::average_size(unsigned k) {
  // Built anew on every call, so changes to points since the last call are taken into account.
  const harvo::CloudSearch search(points);
  return harvo::average_of_spacing_terms(harvo::spacing_terms(search, k, 0, points.size()));
}
