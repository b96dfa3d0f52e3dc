// The K eigenpairs of Q v = lambda B v nearest 0 from rows of Q spread over
// MPI processes, with PETSc's distributed matrices and SLEPc's eigensolver
// (https://petsc.org, https://slepc.upv.es). Each process holds a range of
// rows of Q (as the default operator makes them, OperatorPart) and the same
// range of B; the matrices are assembled from them without any text.
//
// Q is made symmetric as harvo-eigs makes it: (Q + Q^T) / 2 (a pair stored
// from one side only gets half its value on both sides), every diagonal
// entry set to minus the sum of the row's off-diagonal entries. It is built
// row by row with its exact pattern: each process sends the entries of its
// rows in another's columns to that process (one partner at a time), and no
// transpose or sum matrix is held. With L = -Q (positive semidefinite) and
// M = diag(B), sigma = -1e-6 times the mean of L_ii / B_i (harvo-eigs's
// shift):
//   direct     SLEPc's Krylov-Schur method on (L - sigma M)^{-1} M, the
//              inner solves with MUMPS's distributed Cholesky factor (exact;
//              the factor's memory grows faster than Q's);
//   iterative  SLEPc's LOBPCG (a block of K + 8 vectors: one product with L
//              per block and step, SLEPc's BV products; the first block
//              smooth functions of the points, Request::points) preconditioned by
//              one cycle of algebraic multigrid (hypre's BoomerAMG) of
//              S - 100 sigma M, S a sparse surrogate of L: the pairs among
//              each row's 16 largest weights (kept when either row chose
//              them), its diagonal keeping zero row sums. S holds about a
//              sixth of L's entries at 127 per row, and its multigrid costs
//              a fraction of L's to set up and apply; -Q being an M-matrix,
//              S stays one. LOBPCG's block can lose rank (LAPACK's sygvd
//              fails) on small or very regular clouds: Krylov-Schur on the
//              shifted inverse then, its inner solves by conjugate gradients
//              to 1e-11 preconditioned by the same multigrid (PETSc's option
//              -eigs_surrogate_keep 0 takes L itself for the multigrid).
// A Krylov method from one start vector finds only one member of an
// eigenvalue repeated exactly (a symmetric grid's), so the space
// B-orthogonal to the pairs found is searched again (SLEPc's deflation
// space) until it holds no pair nearer 0 than the K-th.
// Every pair is then checked against the matrices as harvo-eigs checks it:
// with C = B^{-1/2} L B^{-1/2} and w = B^{1/2} v (|w| = 1), the residual
// r = |C w - mu w| over max(|mu|, 1e-3 max |mu|, 1e-12 trace(C) / n), or over
// 1e-6 |C| (|C| the largest absolute row sum of C) where that gives less, so
// that the pairs at 0 of a Q whose graph is in pieces pass at rounding level;
// above 1e-6 the run fails naming the pair.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harvo::mpi_eigs {

enum class Solver { kDirect, kIterative };
// The iterative mode's method: LOBPCG as above (Krylov-Schur when it
// fails), or Krylov-Schur on the shifted inverse from the start.
enum class IterativeMethod { kKrylovSchur, kLobpcg };

// This process's rows begin ... end-1 of Q (n x n), row by row: row_start
// holds end - begin + 1 offsets into columns (0-based, ascending within a
// row, the diagonal among them; it is not read) and values.
struct LocalRows {
  std::size_t n = 0, begin = 0, end = 0;
  std::vector<int64_t> row_start;
  std::vector<int32_t> columns;
  std::vector<double> values;
};

struct Request {
  int K = 0;
  Solver solver = Solver::kIterative;
  IterativeMethod method = IterativeMethod::kLobpcg;
  bool progress = true;                // rank 0's lines on standard error
  const char* program = "harvo-mpi";   // the first word of every line
  double tolerance = 1e-10;            // SLEPc's relative tolerance
  // The coordinates of this process's points (rows begin ... end-1: all x,
  // all y, all z), or none: LOBPCG then starts from the polynomials of
  // degree 3 or less in them (smooth functions, near the low eigenvectors;
  // random vectors otherwise).
  const std::vector<double>* points = nullptr;
};

struct Result {
  std::vector<double> values;  // K eigenvalues lambda <= 0, ascending |lambda|
  // This process's entries of the K eigenvectors: (end - begin) x K
  // column-major; B-orthonormal over all processes, each signed so that the
  // largest-magnitude entry of B^{1/2} v is positive.
  std::vector<double> vectors;
  double shift = 0, max_residual = 0, max_relative_residual = 0;
  int restarts = 0;
  std::size_t stored_entries = 0, symmetric_entries = 0;  // of Q, all processes
  std::string method;  // e.g. "Krylov-Schur, shift-and-invert, MUMPS Cholesky"
};

// Starts PETSc and SLEPc on MPI_COMM_WORLD (MPI already started) without
// their signal handlers and error printing; false with a one-line `error`.
bool start(std::string& error);
// Ends them (after the last solve).
void finish();

// Solves; collective over comm (MPI_COMM_WORLD). `rows` and `B_local` (the
// B of rows begin ... end-1) are released as soon as the matrices hold them.
// Rank 0 prints on standard error, with the elapsed time: the assembly, the
// setup (factor or multigrid), each restart of the iteration with the pairs
// converged. False, with the same one-line `error` on every process, when a
// process failed (PETSc's reason, out of memory), the iteration did not
// converge or a pair is not accurate; `fail_here` (for tests) makes this
// process fail after the assembly.
bool solve(MPI_Comm comm, LocalRows&& rows, std::vector<double>&& B_local, const Request& request,
           Result& result, std::string& error, bool fail_here = false);

// Bytes of the direct mode's factor of n points with `entries` entries of Q
// in all: an estimate from the factors of harvo's spheres (about 1,440
// entries per row at a million points with 127 entries per row, growing
// with log n), used to choose the mode.
double direct_factor_bytes(double n, double entries);

}  // namespace harvo::mpi_eigs
