// The Laplace-Beltrami spectrum of harvo's Q and B: symmetrisation of Q and
// the K eigenpairs of Q v = lambda B v nearest 0.
//
// Sign convention: Q is negative semidefinite (positive off-diagonal weights,
// rows summing to zero), so lambda <= 0; on the unit sphere -lambda is close
// to l(l+1) with multiplicity 2l+1.
#pragma once

#include <Eigen/SparseCore>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "spectrum/eigs_io.h"

namespace harvo::eigs {

typedef Eigen::SparseMatrix<double, Eigen::ColMajor, int> SparseMatrix;

struct SymmetrisedQ {
  SparseMatrix Q;             // n x n, symmetric, every row sums to zero
  std::size_t pairs = 0;      // unordered off-diagonal pairs {i, j} stored
  std::size_t one_sided = 0;  // of those, pairs stored as (i, j) but not (j, i)
};

// Sums repeated triplets, drops the stored diagonal, averages the
// off-diagonal part with its transpose ((Q + Q^T) / 2, so a pair stored from
// one side only gets half its value on both sides) and sets every diagonal
// entry to minus the sum of the row's off-diagonal entries. Every triplet
// index must lie in 0..n-1 (read_q_file with max_index = n ensures it).
// Prints nothing. Cost: O(nnz log(row length)) time, about 3 x 12 bytes per
// stored element.
SymmetrisedQ symmetrise_q(const QTriplets& t, int n);

// The same of 1-based triplets (I[k], J[k], S[k]), as harvo's reader and
// harvo::build_operator give them; every index in 1..n. The result is
// bit-identical to that of the same triplets as QTriplets.
SymmetrisedQ symmetrise_q(const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                          const std::vector<double>& S, int n);

// The same of compressed rows as scipy's csr_matrix holds them: row r's
// entries at indptr[r] .. indptr[r+1]-1 of indices (0-based columns, any
// order) and values, indptr[0] = 0 and non-decreasing, every column in
// 0..n-1 (callers check). Read in place, without a copy; the result is
// bit-identical to that of the same entries as QTriplets in storage order.
SymmetrisedQ symmetrise_q_rows(int n, const int32_t* indptr, const int32_t* indices,
                               const double* values);
SymmetrisedQ symmetrise_q_rows(int n, const int64_t* indptr, const int64_t* indices,
                               const double* values);

// The fill-reducing ordering of the factor. METIS nested dissection gives
// the sparsest factor of harvo's Q on every surface tried (about half the
// entries of AMD's at 1e5 points); AMD is the fallback where the sparse
// library was built without METIS.
enum class Ordering { kMetis, kAmd };

// How the eigenpairs are found: the direct solve factorises -Q - sigma B
// itself (its factor is the run's memory: 1.2 G entries at 1e6 points);
// the iterative one (block LOBPCG) factorises only a sparse surrogate of it
// as a preconditioner and holds O(entries of Q).
enum class Solver { kDirect, kIterative };

struct SpectrumOptions {
  bool progress = false;     // print stage lines on stdout, progress on stderr
  int max_restarts = 1000;   // restarts of the fallback iteration (the first
                             // iteration takes at most 200)
  double tolerance = 1e-10;  // relative accuracy of the eigenvalues
  Ordering ordering = Ordering::kMetis;
  // Steps of subspace iteration that refine the pairs when a residual is
  // above 1e-8 of its eigenvalue (see solve_spectrum).
  int max_refinements = 3;
  // For tests: skip the first block iteration and run the fallback (wider
  // blocks, then a search for missed pairs) straight away.
  bool fallback_only = false;
  // When OpenBLAS is the loaded BLAS and neither OPENBLAS_NUM_THREADS nor
  // OMP_NUM_THREADS is set, give it the cores the load average leaves free
  // plus 2, 1 to 4 (at most half the cores), and switch OpenMP's dynamic thread
  // adjustment on unless OMP_DYNAMIC is set (process-wide): spinning BLAS
  // threads and CHOLMOD's own OpenMP threads slow each other down many times
  // over when they outnumber the free cores. Both are restored when the
  // solve returns.
  bool limit_blas_threads = false;
  Solver solver = Solver::kDirect;
  // The iterative solve: the largest weights of each point's row the
  // preconditioner keeps, and its limit of steps.
  int surrogate_weights = 16;
  int max_iterations = 2000;
};

struct Spectrum {
  std::vector<double> values;          // K eigenvalues lambda <= 0, ascending |lambda|
  std::vector<double> vectors;         // n x K column-major; column k belongs to
                                       // values[k]; columns B-orthonormal
                                       // (v_j^T B v_k = delta_jk), each signed so
                                       // that the largest-magnitude entry of
                                       // B^{1/2} v_k is positive
  double shift = 0.0;                  // sigma < 0 of the factorised L - sigma B
  double max_residual = 0.0;           // max_k |B^{-1/2} (Q v_k - lambda_k B v_k)|
  double max_relative_residual = 0.0;  // the same residual over the scale of
                                       // lambda_k (see solve_spectrum)
  int refinements = 0;                 // steps of subspace iteration taken
  std::size_t factor_nonzeros = 0;     // nonzeros of the Cholesky factor L
                                       // (lower triangle with its diagonal)
  int restarts = 0;                    // restarts of the iteration that gave the
                                       // result
  int solves = 0;                      // triangular solve pairs used (vectors, also
                                       // when solved in blocks)
  std::string ordering;                // the ordering used: "METIS" or "AMD"
  std::string method;                  // "block Lanczos", "block Lanczos (fallback)"
                                       // or "dense"
};

// Computes the K eigenpairs of Q v = lambda B v with lambda nearest 0.
// Q: symmetric n x n (as from symmetrise_q), negative semidefinite; only
// its lower triangle is read. B: n positive weights (the diagonal of the
// mass matrix).
// Method: with L = -Q (positive semidefinite) and D = B^{-1/2} (B diagonal),
// the problem is the standard one C w = mu w, C = D L D, mu = -lambda,
// v = D w. C - sigma I is factorised with CHOLMOD's supernodal LL^T after a
// fill-reducing ordering (options.ordering; positive definite for the small
// sigma < 0 chosen from C's diagonal) and a block Lanczos iteration with
// thick restarts runs on (C - sigma I)^{-1}, whose largest eigenvalues are
// the wanted ones: blocks of 8 vectors, each block solved in one pass
// through the factor, so that an eigenvalue repeated up to 8 times is found
// in full; a pair has converged when |residual| <= tolerance * |theta|. When
// it does not converge in 200 restarts, the fallback runs: blocks of 16 from
// another start, then searches of the space orthogonal to the pairs found
// until no pair there lies nearer 0 than the K-th (so that no member of a
// repeated eigenvalue is missed, however often it repeats). Below
// 4 x (basis + 8) points (a basis of max(4 K + 40, K + 96) vectors), when
// that is at most 4,000 points, C is solved densely instead; larger clouds
// cut the basis to n / 4 - 8 vectors. The dense blocks of the factor and the products
// with the basis go through the shared BLAS the program is linked with
// (threaded where that BLAS is), never harvo's private copy. Rounding can
// leave mu a hair below 0: such a lambda is written as 0.
// Every pair is then checked against C: its residual r_k = |C w_k - mu_k w_k|
// (|w_k| = 1; C has an eigenvalue within r_k of mu_k) over the scale
// max(|mu_k|, 1e-3 max_j |mu_j|, 1e-12 trace(C) / n), or over 1e-6 |C| (|C|
// the largest absolute row sum of C) where that gives less: C w is rounded
// at C's scale whatever mu is, so the pairs at 0 of a Q whose graph is in
// pieces are accepted at rounding level. Above 1e-8, up to
// options.max_refinements steps of subspace iteration through the factor
// refine all K pairs; above 1e-6 after them, no pair is returned.
// Returns false with a one-line `error` when the sizes disagree, K is not in
// 1..n-1 (or, past 4,000 points, above n / 4 - 24), the factorisation runs
// out of memory or finds C - sigma I not positive definite (Q not negative
// semidefinite), the iteration does not converge, or a pair's relative residual stays above 1e-6
// ("eigenpair k of K (lambda = ...) is not accurate: ..."). With options.progress it prints the
// stage lines "ordering ...", "ordered in ...", "factor holds ..." and, at most once a second, a
// progress line ending in "\r" on standard output; on standard error, one line per stage with its
// elapsed time (ordering, factorising) and, every few seconds of the iteration, "harvo-eigs: block
// Lanczos: N solves, T s".
bool solve_spectrum(const SparseMatrix& Q, const std::vector<double>& B, int K,
                    const SpectrumOptions& options, Spectrum& out, std::string& error);

// The same, releasing Q's storage as soon as the scaled copy the factor
// reads is made (Q is left empty, also on failure): a large cloud's peak
// memory holds only one copy of Q.
bool solve_spectrum(SparseMatrix&& Q, const std::vector<double>& B, int K,
                    const SpectrumOptions& options, Spectrum& out, std::string& error);

// How concentrated eigenvector k of a spectrum is: the fewest points that
// hold `part` (0 ... 1) of its energy sum_i B_i v_i^2 (the points taken by
// decreasing v_i^2, ties by index) and the share of sum B they hold. An
// eigenvector of the shape spreads over much of it; one whose energy sits on
// a few points (below kConcentratedShare of sum B for 90 %) is a sampling
// artefact: weakly coupled points, or a small piece of Q's graph.
struct Concentration {
  std::size_t points = 0;
  double area_share = 0.0;
};
constexpr double kConcentratedPart = 0.9;
constexpr double kConcentratedShare = 0.01;
Concentration concentration(const Spectrum& s, const std::vector<double>& B, int k,
                            double part = kConcentratedPart);

}  // namespace harvo::eigs
