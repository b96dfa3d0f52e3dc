// Dense column-major copies of triplet matrices and vectors, and a general
// eigen solver (LAPACK dgeev) over them.
#pragma once

#include <cstdint>
#include <vector>

// A[(J[k]-1)*m + (I[k]-1)] = S[k] for every triplet (1-based; later triplets
// overwrite). -1 (A untouched) when m*n <= 0, the lengths differ or A is null.
// A triplet outside the m x n matrix is reported and skipped.
int convertIJS2colMatrix(std::vector<uint32_t> I, std::vector<uint32_t> J, std::vector<double> S,
                         double* A, int m, int n);

// Square form: A[I[k] + n*(J[k]-1) - 1] = S[k]. -1 when n <= 0, J or S is
// shorter than I, or A is null. A triplet outside the n x n matrix is reported
// and skipped.
int convert_IJS_2_col_sq_matrix(double* A, std::vector<uint32_t> I, std::vector<uint32_t> J,
                                std::vector<double> S, int n);

// a[k] = v[k] for every k. Always 0.
int convertVector2Array(std::vector<double> v, double* a);

// Eigenvalues (real parts, solver order, into w[0..n-1]) and right eigenvectors
// (into the columns of A, n x n column-major) of a general matrix, by LAPACK
// dgeev. -1 when A or w is null or n <= 0; 0 otherwise (solver failures and
// complex eigenvalues are reported on standard output).
int solve_eigen(double* A, double* w, long n);
