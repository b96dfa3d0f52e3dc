// Dense copies of IJS triplet matrices and of vectors, and the general eigen
// solver over LAPACK dgeev.
//
// Dense arrays are column-major with the row count as leading dimension:
// element (row r, column c), both 1-based, of an m-row matrix sits at index
// (c - 1) * m + (r - 1). Positions and sizes are computed in 64-bit integers
// from the indices, so no product of indices or dimensions wraps around.
#include "compat/dense.h"

#include <climits>
#include <cstdio>
#include <new>

#include "base/lapack_decl.h"

int convertIJS2colMatrix(std::vector<uint32_t> I, std::vector<uint32_t> J, std::vector<double> S,
                         double* A, int m, int n) {
  const int64_t cells = static_cast<int64_t>(m) * static_cast<int64_t>(n);
  if (cells <= 0 || I.size() != J.size() || S.size() != I.size() || A == nullptr) return -1;
  for (std::size_t k = 0; k < I.size(); ++k) {
    // A 0 index or one past the matrix would land before the array, past its
    // end, or on an element of another column: report the triplet, skip it.
    if (I[k] == 0 || J[k] == 0 || static_cast<int64_t>(I[k]) > m ||
        static_cast<int64_t>(J[k]) > n) {
      std::printf(
          "convertIJS2colMatrix error: triplet %zu at (%u, %u) lies outside "
          "the %d x %d matrix, skipped\n",
          k, static_cast<unsigned>(I[k]), static_cast<unsigned>(J[k]), m, n);
      continue;
    }
    const int64_t pos = (static_cast<int64_t>(J[k]) - 1) * m + (static_cast<int64_t>(I[k]) - 1);
    A[pos] = S[k];
  }
  return 0;
}

int convert_IJS_2_col_sq_matrix(double* A, std::vector<uint32_t> I, std::vector<uint32_t> J,
                                std::vector<double> S, int n) {
  if (n <= 0 || J.size() < I.size() || S.size() < I.size() || A == nullptr) return -1;
  for (std::size_t k = 0; k < I.size(); ++k) {
    const int64_t pos =
        static_cast<int64_t>(I[k]) + static_cast<int64_t>(n) * (static_cast<int64_t>(J[k]) - 1) - 1;
    if (pos < 0) {
      // Row 0 of column 1, or column 0 with a row up to n: the usual sign of
      // 0-based indices handed to this 1-based routine.
      std::printf("convert_IJS_2_col_matri error: piv<0 at line %d\n", static_cast<int>(k));
      continue;
    }
    if (I[k] == 0 || J[k] == 0 || static_cast<int64_t>(I[k]) > n ||
        static_cast<int64_t>(J[k]) > n) {
      // The position is not negative but the element is not in the n x n
      // matrix: it would alias an element of another column or fall past
      // the end of the array.
      std::printf(
          "convert_IJS_2_col_sq_matrix error: triplet %zu at (%u, %u) lies "
          "outside the %d x %d matrix, skipped\n",
          k, static_cast<unsigned>(I[k]), static_cast<unsigned>(J[k]), n, n);
      continue;
    }
    A[pos] = S[k];
  }
  return 0;
}

int convertVector2Array(std::vector<double> v, double* a) {
  if (a == nullptr) return 0;  // nowhere to copy to; nothing is written
  for (std::size_t k = 0; k < v.size(); ++k) a[k] = v[k];
  return 0;
}

int solve_eigen(double* A, double* w, long n) {
  if (A == nullptr || w == nullptr || n <= 0) return -1;
  // LAPACK takes the order and the workspace length 6n as 32-bit ints. An
  // order beyond that range would need at least 8 * (INT_MAX / 6)^2 bytes
  // (about 10^18) for the eigenvector scratch, which no machine can
  // allocate: report it as the allocation failure it is, before any size is
  // formed that could wrap around.
  if (n > INT_MAX / 6) throw std::bad_alloc();
  const std::size_t order = static_cast<std::size_t>(n);
  const int N = static_cast<int>(n);
  const int lwork = 6 * N;

  std::vector<double> vr(order * order);  // the largest block first
  std::vector<double> work(order * 6);
  std::vector<double> wr(order);
  std::vector<double> wi(order);
  std::vector<double> vl(order);  // left eigenvectors are not requested

  const char jobvl = 'N';
  const char jobvr = 'V';
  std::printf("solve_eigen: %c %c %ld %ld\n", jobvl, jobvr, n, static_cast<long>(lwork));

  const int ldvl = 1;
  int info = 0;
  dgeev_(&jobvl, &jobvr, &N, A, &N, wr.data(), wi.data(), vl.data(), &ldvl, vr.data(), &N,
         work.data(), &lwork, &info, 1, 1);
  if (info != 0) std::printf("solve_eigen error: dgeev_ : %ld\n", static_cast<long>(info));

  for (std::size_t i = 0; i < order; ++i) {
    w[i] = wr[i];
    if (wi[i] != 0.0)
      std::printf("solve_eigen: image part found: %d, %f\n", static_cast<int>(i), wi[i]);
  }
  for (std::size_t k = 0; k < order * order; ++k) A[k] = vr[k];
  return 0;
}
