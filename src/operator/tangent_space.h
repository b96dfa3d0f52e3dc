// The local geometry of the operator's rows: the tangent-space estimate of a
// point from its neighbourhood, and the signed volume of a simplex. The
// published header compat/comp_llpmatrix.h declares these under the same names.
#pragma once

#include <cstddef>
#include <vector>

#include "cloud/point_cloud.h"

namespace harvo {
// Wall-clock seconds spent in the stages of generate_sym_pcd_qb, summed over
// all points (filled only when a pointer is passed).
struct GeneratorTimes {
  double query = 0, tangent = 0, projection = 0, area = 0, weights = 0;
};
}  // namespace harvo

// Orthonormal basis of the tangent space at p: appends to `tangents` the unit
// eigenvectors of the tdim largest eigenvalues (largest first, signs as LAPACK
// dspev returns them) of the scatter matrix
//   C = sum_q exp(-|q-p|^2 / h^2) (q-p)(q-p)^T
// taken about p itself. Requires tdim <= dim(p) (assertion).
void est_tangent_space_lapack(const Point_d& p, const std::vector<Point_d>& neighbors, double h,
                              unsigned int tdim, std::vector<Vector_d>& tangents);

namespace harvo {
// The core of the tangent estimate on plain arrays: fills mat (packed upper
// triangle, d(d+1)/2 doubles) with sum_k exp(-|v_k|^2 / h^2) v_k v_k^T over the
// `count` offsets v_k = q_k - p (d doubles each, one after another), and
// diagonalises it with LAPACK dspev: eigenvalues ascending (d doubles), unit
// eigenvectors in the columns of vr (d x d, column-major). work: 3d doubles.
// Squared lengths are summed as 0 + v[d-1]^2 + ... + v[0]^2, the order of
// CGAL's d-dimensional vectors.
void tangent_scatter_eigen(const double* offsets, std::size_t count, int d, double h, double* mat,
                           double* eigenvalues, double* vr, double* work);
}  // namespace harvo

// Signed volume det[p1-p0, ..., pd-p0] / d! of the d-simplex of d+1 points of
// dimension d (LU by LAPACK dgetrf): positive for a right-handed frame.
// Requires exactly d+1 points (assertion).
double simplex_sign_volume(std::vector<Point_d> points);
