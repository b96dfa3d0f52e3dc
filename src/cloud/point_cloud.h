// The point cloud: an unorganised set of d-dimensional points, each identified
// by its position in `points` (row and column i+1 of Q, entry i of B).
#pragma once

#include <CGAL/Cartesian_d.h>

#include <vector>

namespace harvo {
typedef CGAL::Cartesian_d<double> Kernel_d;
}  // namespace harvo
typedef harvo::Kernel_d::Point_d Point_d;
typedef harvo::Kernel_d::Vector_d Vector_d;

// One element of the cloud. `flag` is false whenever an element is made and
// nothing reads it afterwards; `point` shares its coordinates when copied.
struct VPCloud {
  bool flag;
  Point_d point;
};

class PCloud {
 public:
  // Builds n points of dimension d from a column-major array of n*d doubles:
  // coordinate j of point i is array[j*n + i]. The array is copied, never kept;
  // with n == 0 it is not read and may be null. If an allocation fails, the
  // standard allocation exception propagates and nothing is leaked.
  PCloud(double* array, unsigned n, unsigned d);
  // The same cloud, its points made on up to `threads` threads.
  PCloud(double* array, unsigned n, unsigned d, unsigned threads);
  virtual ~PCloud();

  // Mean over all points of the mean Euclidean distance to the k nearest
  // points, the point itself included (distance 0): with k = 10 a point's term
  // is the sum of its distances to its nine nearest others, divided by ten.
  // Approximate k-NN search with eps = 0.001. An empty cloud gives NaN (0/0).
  double average_size(unsigned k);

  // Appends the points of a point-cloud text file (dimension first, then the
  // coordinates, whitespace separated) and recomputes the bounding box.
  // Messages on standard output; false when the file cannot be opened, holds
  // no number, has an unusable dimension or one other than that of the points
  // already in the cloud ("Invalid data", the cloud unchanged), or ends
  // inside a point.
  bool ReadPointCloud(char* path);

  // Axis-aligned bounding box of `points` into bbox_min / bbox_max, printed on
  // standard error as "BBox: min <point> max <point>". No-op on an empty cloud.
  void GetBBox();

  // Writes one point per line in point text form ("3 1 0.5 -2 ").
  // Prints "Failed to open file!" on standard output when the file cannot be
  // created.
  void OutPCloud(char* path);

  unsigned dim;
  std::vector<VPCloud> points;
  Point_d bbox_min;
  Point_d bbox_max;
};

// The per-point terms of average_size, for callers that compute them in
// pieces: harvo::spacing_terms (cloud/cloud_search.h).

// The 31-entry colour ramp from blue (0) through green (15) to red (30).
extern const double __partcolorgrtable[31][3];

// Maps value in [vmin, vmax] linearly onto the ramp and writes 0.8 times the
// interpolated colour into rgb[0..2] (red, green, blue, each in [0, 0.8]).
// A range narrower than 1e-10 gives green; value <= vmin blue, value >= vmax
// red; a NaN that reaches the interpolation (or inf / inf from infinite
// bounds) gives the same green as a degenerate range. Prints nothing.
void get_color(double value, double vmin, double vmax, double* rgb);
