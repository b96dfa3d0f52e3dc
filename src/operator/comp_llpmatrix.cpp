// Tangent-space estimate and simplex volume (operator/tangent_space.h).
#include "operator/tangent_space.h"

#include <cassert>
#include <cmath>
#include <cstdlib>

#include "base/lapack_decl.h"

namespace harvo {

// Fits a local tangent space to a point's neighbours by an eigendecomposition of their
// Gaussian-weighted scatter, and computes signed simplex volumes by LU. The scatter routine works
// on caller-owned buffers, so a caller can keep them across points; est_tangent_space_lapack
// allocates them per call, fills the offsets and appends the leading eigenvectors. The volume
// function shares nothing with them.
void tangent_scatter_eigen(const double* offsets, std::size_t count, int d, double h, double* mat,
                           double* eigenvalues, double* vr, double* work) {
  for (int k = 0; k < d * (d + 1) / 2; ++k) mat[k] = 0.0;
  const double h2 = h * h;
  for (std::size_t k = 0; k < count; ++k) {
    const double* v = offsets + k * d;
    double s = 0;
    // Summed from the last coordinate down, as dot() in heat_kernel_rows.cpp does; another order
    // can change the last bits of the weight.
    for (int c = d; c-- > 0;) s = s + v[c] * v[c];
    const double w = std::exp(-s / h2);
    // Packed upper triangle by columns: with d = 3, entry (1, 2) lands at 1 + 2 * 3 / 2 = 4.
    for (int i = 0; i < d; ++i)
      for (int j = i; j < d; ++j) mat[i + j * (j + 1) / 2] += w * v[i] * v[j];
  }
  const char jobz = 'V', uplo = 'U';
  int info = 0;
  dspev_(&jobz, &uplo, &d, mat, eigenvalues, vr, &d, work, &info, 1, 1);
}

}  // namespace harvo

void est_tangent_space_lapack(const Point_d& p, const std::vector<Point_d>& neighbors, double h,
                              unsigned int tdim, std::vector<Vector_d>& tangents) {
  const unsigned int dim = p.dimension();
  assert(tdim <= dim);
  const int d = static_cast<int>(dim);

  // Scratch per call: packed upper triangle of the scatter matrix, the
  // eigenvalues and the eigenvectors (column-major, ascending eigenvalues).
  double* mat = static_cast<double*>(std::malloc(sizeof(double) * d * (d + 1) / 2 + 1));
  assert(mat != NULL);
  double* eigenvalues = static_cast<double*>(std::malloc(sizeof(double) * d + 1));
  double* vr = static_cast<double*>(std::malloc(sizeof(double) * d * d + 1));
  assert(vr != NULL);
  double* work = static_cast<double*>(std::malloc(sizeof(double) * 3 * d + 1));
  assert(work != NULL);

  // Offsets about p itself, not about the neighbours' centroid.
  std::vector<double> offsets;
  offsets.reserve(neighbors.size() * d);
  for (const Point_d& q : neighbors) {
    const Vector_d v = q - p;
    for (int c = 0; c < d; ++c) offsets.push_back(v[c]);
  }
  harvo::tangent_scatter_eigen(offsets.data(), neighbors.size(), d, h, mat, eigenvalues, vr, work);

  for (unsigned int k = 1; k <= tdim; ++k) {
    // Eigenvalues ascend, so the columns are read from the back: with dim = 3, k = 1 takes column
    // 2, the direction of largest spread. Results are appended; tangents is not cleared.
    const double* column = vr + static_cast<std::size_t>(dim - k) * dim;
    tangents.push_back(Vector_d(d, column, column + d));
  }

  std::free(mat);
  std::free(eigenvalues);
  std::free(vr);
  std::free(work);
}

double simplex_sign_volume(std::vector<Point_d> points) {
  assert(points.size() > 0);
  const std::size_t dim = points[0].dimension();
  assert(points.size() == dim + 1);
  const int d = static_cast<int>(dim);

  double* A = static_cast<double*>(std::malloc(sizeof(double) * d * d + 1));
  assert(A != NULL);
  for (int k = 0; k < d; ++k) {
    const Vector_d e = points[k + 1] - points[0];
    for (int r = 0; r < d; ++r) A[k * d + r] = e[r];
  }

  int* ipiv = static_cast<int*>(std::malloc(sizeof(int) * d + 1));
  assert(ipiv != NULL);
  int info = 0;
  dgetrf_(&d, &d, A, &d, ipiv, &info);

  double det = 1.0, factorial = 1.0;
  for (int i = 0; i < d; ++i) {
    // The product of U's diagonal, negated for each row swap; ipiv counts rows from 1.
    det *= A[i * d + i];
    if (ipiv[i] != i + 1) det = -det;
    factorial *= (i + 1);
  }

  std::free(ipiv);
  std::free(A);
  // Triangle (0,0), (1,0), (0,1) gives 1 / 2 = 0.5; exchanging the last two points gives -0.5.
  return det / factorial;
}
