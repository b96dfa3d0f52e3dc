// Symmetrisation of Q and the shift-invert Lanczos solve of the spectrum.
#include "eigs_solver.h"

#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Spectra/SymEigsShiftSolver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace harvo_eigs {

SymmetrisedQ symmetrise_q(const QTriplets& t, int n) {
  SymmetrisedQ s;
  SparseMatrix off(n, n);
  {
    std::vector<Eigen::Triplet<double, int>> trip;
    trip.reserve(t.value.size());
    for (std::size_t k = 0; k < t.value.size(); ++k)
      if (t.row[k] != t.col[k]) trip.emplace_back(t.row[k], t.col[k], t.value[k]);
    off.setFromTriplets(trip.begin(), trip.end());  // sums repeated entries
  }
  off.makeCompressed();

  // (i, j) stored without (j, i): look for row j in column i. Columns are
  // sorted by row after setFromTriplets.
  const int* outer = off.outerIndexPtr();
  const int* inner = off.innerIndexPtr();
  std::size_t stored = 0;
  for (int j = 0; j < n; ++j)
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      const int i = inner[p];
      ++stored;
      if (!std::binary_search(inner + outer[i], inner + outer[i + 1], j))
        ++s.one_sided;
    }
  s.pairs = (stored + s.one_sided) / 2;

  SparseMatrix off_t = off.transpose();
  SparseMatrix sym = 0.5 * (off + off_t);
  off.resize(0, 0);
  off_t.resize(0, 0);

  Eigen::VectorXd row_sum = Eigen::VectorXd::Zero(n);
  for (int j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(sym, j); it; ++it) row_sum[it.row()] += it.value();
  SparseMatrix diag(n, n);
  diag.reserve(Eigen::VectorXi::Constant(n, 1));
  for (int i = 0; i < n; ++i) diag.insert(i, i) = -row_sum[i];
  s.Q = sym + diag;
  s.Q.makeCompressed();
  return s;
}

namespace {

typedef Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower> Factor;

// y = (C - sigma I)^{-1} x through a factor built for that sigma; the
// operator interface of Spectra's shift-invert solver. Counts its calls and,
// when asked, prints a progress line at most once a second.
class ShiftInvertOp {
 public:
  typedef double Scalar;

  ShiftInvertOp(const Factor& factor, Eigen::Index n, double sigma, bool progress)
      : factor_(factor), n_(n), sigma_(sigma), progress_(progress),
        start_(std::chrono::steady_clock::now()), last_print_(start_) {}

  Eigen::Index rows() const { return n_; }
  Eigen::Index cols() const { return n_; }

  // The factor already holds this shift; Spectra passes the same sigma back.
  void set_shift(const Scalar& sigma) { shift_matches_ = sigma == sigma_; }
  bool shift_matches() const { return shift_matches_; }

  void perform_op(const Scalar* x_in, Scalar* y_out) const {
    Eigen::Map<const Eigen::VectorXd> x(x_in, n_);
    Eigen::Map<Eigen::VectorXd> y(y_out, n_);
    y = factor_.solve(x);
    ++calls_;
    if (progress_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_print_ >= std::chrono::seconds(1)) {
        last_print_ = now;
        std::printf("harvo-eigs: solving: %d solves, %.1f s\r", calls_,
                    std::chrono::duration<double>(now - start_).count());
        std::fflush(stdout);
        printed_ = true;
      }
    }
  }

  int calls() const { return calls_; }
  bool printed() const { return printed_; }

 private:
  const Factor& factor_;
  Eigen::Index n_;
  double sigma_;
  bool progress_;
  bool shift_matches_ = false;
  std::chrono::steady_clock::time_point start_;
  mutable std::chrono::steady_clock::time_point last_print_;
  mutable int calls_ = 0;
  mutable bool printed_ = false;
};

}  // namespace

bool solve_spectrum(const SparseMatrix& Q, const std::vector<double>& B, int K,
                    const SpectrumOptions& options, Spectrum& out,
                    std::string& error) {
  out = Spectrum();
  const Eigen::Index n = Q.rows();
  if (Q.cols() != n || static_cast<Eigen::Index>(B.size()) != n) {
    error = "Q is " + std::to_string(Q.rows()) + " x " + std::to_string(Q.cols()) +
            " but B holds " + std::to_string(B.size()) + " values";
    return false;
  }
  if (K < 1 || K >= n) {
    error = "K = " + std::to_string(K) + " must lie in 1.." + std::to_string(n - 1) +
            " (fewer than the " + std::to_string(n) + " points)";
    return false;
  }
  for (Eigen::Index i = 0; i < n; ++i)
    if (!(B[i] > 0.0) || !std::isfinite(B[i])) {
      error = "B entry " + std::to_string(i + 1) + " is not a finite positive area";
      return false;
    }

  // C = D (-Q) D with D = B^{-1/2}: symmetric, positive semidefinite.
  Eigen::VectorXd d(n);
  for (Eigen::Index i = 0; i < n; ++i) d[i] = 1.0 / std::sqrt(B[i]);
  SparseMatrix C = Q;
  double diag_sum = 0.0;
  for (Eigen::Index j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(C, j); it; ++it) {
      it.valueRef() *= -d[it.row()] * d[j];
      if (it.row() == j) diag_sum += it.value();
    }
  // A shift far below the smallest wanted eigenvalue but large enough that
  // C - sigma I stays well conditioned in double precision.
  const double mean_diag = diag_sum / static_cast<double>(n);
  out.shift = -1e-6 * (mean_diag > 0.0 ? mean_diag : 1.0);
  SparseMatrix identity(n, n);
  identity.setIdentity();
  SparseMatrix shifted = C - out.shift * identity;

  // The factorisation is the long stage on large clouds (minutes at 1e5
  // points): announce it, and time the ordering and the numeric part.
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&t0]() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  if (options.progress) {
    std::printf("harvo-eigs: ordering L - sigma B for its factor, n = %ld, sigma = %.3g\n",
                static_cast<long>(n), out.shift);
    std::fflush(stdout);
  }
  Factor factor;
  factor.analyzePattern(shifted);
  if (options.progress) {
    std::printf("harvo-eigs: ordered in %.1f s; factorising\n", elapsed());
    std::fflush(stdout);
  }
  if (factor.info() == Eigen::Success) factor.factorize(shifted);
  if (factor.info() != Eigen::Success) {
    error = "the sparse LDL^T factorisation of -Q - sigma B failed";
    return false;
  }
  const Eigen::VectorXd pivots = factor.vectorD();
  for (Eigen::Index i = 0; i < n; ++i)
    if (!(pivots[i] > 0.0)) {
      error = "-Q - sigma B is not positive definite (pivot " + std::to_string(i + 1) +
              " is " + std::to_string(pivots[i]) + "): Q is not negative semidefinite";
      return false;
    }
  out.factor_nonzeros = static_cast<std::size_t>(factor.matrixL().nestedExpression().nonZeros()) +
                        static_cast<std::size_t>(n);
  shifted.resize(0, 0);
  if (options.progress) {
    std::printf("harvo-eigs: factor holds %zu entries (%.1f s); solving for %d eigenpairs\n",
                out.factor_nonzeros, elapsed(), K);
    std::fflush(stdout);
  }

  const Eigen::Index ncv = std::min<Eigen::Index>(n, std::max(2 * K + 1, K + 20));
  ShiftInvertOp op(factor, n, out.shift, options.progress);
  Spectra::SymEigsShiftSolver<ShiftInvertOp> eigs(op, K, ncv, out.shift);
  if (!op.shift_matches()) {
    error = "internal: the solver's shift differs from the factorised one";
    return false;
  }
  eigs.init();
  const Eigen::Index nconv =
      eigs.compute(Spectra::SortRule::LargestMagn, options.max_restarts,
                   options.tolerance, Spectra::SortRule::SmallestAlge);
  out.restarts = static_cast<int>(eigs.num_iterations());
  out.solves = op.calls();
  if (op.printed()) std::printf("\n");
  if (eigs.info() != Spectra::CompInfo::Successful || nconv < K) {
    error = "the Lanczos iteration did not converge (" + std::to_string(nconv) + " of " +
            std::to_string(K) + " eigenpairs after " + std::to_string(out.restarts) +
            " restarts)";
    return false;
  }

  const Eigen::VectorXd mu = eigs.eigenvalues();
  const Eigen::MatrixXd W = eigs.eigenvectors();
  std::vector<int> order(K);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::fabs(mu[a]) < std::fabs(mu[b]); });

  out.values.resize(K);
  out.vectors.resize(static_cast<std::size_t>(n) * K);
  for (int k = 0; k < K; ++k) {
    const int src = order[k];
    Eigen::VectorXd w = W.col(src);
    const double r = (C * w - mu[src] * w).norm();
    out.max_residual = std::max(out.max_residual, r);
    Eigen::Index big = 0;
    w.cwiseAbs().maxCoeff(&big);
    if (w[big] < 0) w = -w;
    out.values[k] = mu[src] > 0.0 ? -mu[src] : 0.0;
    for (Eigen::Index i = 0; i < n; ++i)
      out.vectors[static_cast<std::size_t>(k) * n + i] = d[i] * w[i];
  }
  return true;
}

}  // namespace harvo_eigs
