// Text input and output of PCloud: the point-cloud file reader, the bounding
// box and the point output (its colours from cloud/colour_ramp.cpp).
//
// Points are written with CGAL's stream output of Point_d in its default
// (ASCII) mode: the dimension, then the coordinates, each token followed by
// one space, doubles in the stream's default format (six significant digits),
// e.g. "3 1 0.5 -2 " for the point (1, 0.5, -2).
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "cloud/point_cloud.h"

namespace {

// The largest finite single-precision value: the start of the running
// minima (and, negated, of the maxima) of the bounding box.
const double kBoxStart = 3.4028234663852886e38;

// Largest dimension accepted from a point-cloud file. A dimension is the
// length of every point; beyond this it is garbage, not data.
const double kMaxFileDim = 1048576.0;  // 2^20

}  // namespace

bool PCloud::ReadPointCloud(char* path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "Cannot open the file " << path << std::endl;
    return false;
  }

  double first = 0.0;
  if (!(in >> first)) {
    // A number too large for a double fails the extraction with the value
    // set to +-DBL_MAX: it is a number, only an unusable dimension.
    if (std::fabs(first) == DBL_MAX) {
      std::cout << "Invalid data" << std::endl;
      return false;
    }
    std::cout << "Empty data " << std::endl;
    return false;
  }
  // The dimension is the first number truncated toward zero; it must be at
  // least 1 to make any point. NaN fails both comparisons.
  if (!(first >= 1.0 && first < kMaxFileDim + 1.0)) {
    std::cout << "Invalid data" << std::endl;
    return false;
  }
  const unsigned d = static_cast<unsigned>(first);
  // Points of two dimensions cannot share a cloud (nor its bounding box).
  if (!points.empty() && points.front().point.dimension() != static_cast<int>(d)) {
    std::cout << "Invalid data" << std::endl;
    return false;
  }
  dim = d;
  std::cout << "d: " << d << std::endl;

  std::vector<double> scratch(d, 0.0);
  double v = 0.0;
  bool more = static_cast<bool>(in >> v);
  while (more) {
    for (unsigned j = 0; j + 1 < d; ++j) {
      scratch[j] = v;
      if (!(in >> v)) {
        std::cout << "Invalid data" << std::endl;
        return false;
      }
    }
    scratch[d - 1] = v;
    more = static_cast<bool>(in >> v);
    points.push_back(VPCloud{false, Point_d(static_cast<int>(d), scratch.begin(), scratch.end())});
  }
  in.close();
  GetBBox();
  return true;
}

void PCloud::GetBBox() {
  if (points.empty()) return;
  std::vector<double> lo(dim, kBoxStart);
  std::vector<double> hi(dim, -kBoxStart);
  for (const VPCloud& e : points) {
    for (unsigned j = 0; j < dim; ++j) {
      const double c = e.point.cartesian(static_cast<int>(j));
      if (c < lo[j]) lo[j] = c;
      if (c > hi[j]) hi[j] = c;
    }
  }
  bbox_min = Point_d(static_cast<int>(dim), lo.begin(), lo.end());
  bbox_max = Point_d(static_cast<int>(dim), hi.begin(), hi.end());
  std::cerr << "BBox: min " << bbox_min << " max " << bbox_max << std::endl;
}

void PCloud::OutPCloud(char* path) {
  std::ofstream out(path);
  if (!out.is_open()) {
    std::cout << "Failed to open file!" << std::endl;
    return;
  }
  for (const VPCloud& e : points) out << e.point << std::endl;
}
