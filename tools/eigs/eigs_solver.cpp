// Symmetrisation of Q and the shift-invert Lanczos solve of the spectrum.
#include "tools/eigs/eigs_solver.h"

#include <Eigen/Core>
#include <Spectra/SymEigsShiftSolver.h>
#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <numeric>

namespace harvo::eigs {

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

// CHOLMOD runs parts of its supernodal factorisation on 4 OpenMP threads of
// its own. With OpenBLAS's default of one thread per core on top, the two
// pools outnumber the cores and wait on each other: a 2e5-point factor took
// 107 s instead of 4 s with 8 BLAS threads. Unless the user chose a number
// (OPENBLAS_NUM_THREADS, OMP_NUM_THREADS), OpenBLAS, when it is the loaded
// BLAS, gets half the cores, at most 8. Other BLAS libraries are left alone.
// Returns the number set, 0 when none was.
int limit_blas_threads() {
  if (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS")) return 0;
  typedef void (*SetThreads)(int);
  const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (!set) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  const int threads = static_cast<int>(std::max(1u, std::min(8u, cores / 2)));
  set(threads);
  return threads;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A CHOLMOD workspace with its messages silenced (failures come back through
// `status`), released on every path out of solve_spectrum.
class Cholmod {
 public:
  Cholmod() {
    cholmod_l_start(&common_);
    common_.print = 0;
    common_.error_handler = nullptr;
  }
  ~Cholmod() {
    if (factor_) cholmod_l_free_factor(&factor_, &common_);
    if (x_) cholmod_l_free_dense(&x_, &common_);
    if (y_) cholmod_l_free_dense(&y_, &common_);
    if (e_) cholmod_l_free_dense(&e_, &common_);
    cholmod_l_finish(&common_);
  }
  Cholmod(const Cholmod&) = delete;
  Cholmod& operator=(const Cholmod&) = delete;

  cholmod_common& common() { return common_; }
  cholmod_factor*& factor() { return factor_; }

  // y = A^{-1} x with the factor of A; x and y hold n values. The work
  // arrays are kept between calls.
  bool solve(const double* x, double* y, std::size_t n) {
    if (!x_) x_ = cholmod_l_allocate_dense(n, 1, n, CHOLMOD_REAL, &common_);
    if (!x_) return false;
    std::copy(x, x + n, static_cast<double*>(x_->x));
    if (!cholmod_l_solve2(CHOLMOD_A, factor_, x_, nullptr, &y_, nullptr, &work_y_, &e_,
                          &common_))
      return false;
    const double* r = static_cast<const double*>(y_->x);
    std::copy(r, r + n, y);
    return true;
  }

 private:
  cholmod_common common_;
  cholmod_factor* factor_ = nullptr;
  cholmod_dense* x_ = nullptr;
  cholmod_dense* y_ = nullptr;
  cholmod_dense* work_y_ = nullptr;  // solve2's Y workspace
  cholmod_dense* e_ = nullptr;
};

// y = (C - sigma I)^{-1} x through a factor built for that sigma; the
// operator interface of Spectra's shift-invert solver. Counts its calls and,
// when asked, prints a progress line on stdout at most once a second and a
// line on stderr every few seconds.
class ShiftInvertOp {
 public:
  typedef double Scalar;

  ShiftInvertOp(Cholmod& factor, Eigen::Index n, double sigma, bool progress)
      : factor_(factor), n_(n), sigma_(sigma), progress_(progress),
        start_(std::chrono::steady_clock::now()), last_print_(start_), last_line_(start_) {}

  Eigen::Index rows() const { return n_; }
  Eigen::Index cols() const { return n_; }

  // The factor already holds this shift; Spectra passes the same sigma back.
  void set_shift(const Scalar& sigma) { shift_matches_ = sigma == sigma_; }
  bool shift_matches() const { return shift_matches_; }

  void perform_op(const Scalar* x_in, Scalar* y_out) const {
    if (!factor_.solve(x_in, y_out, static_cast<std::size_t>(n_))) {
      // Only an allocation inside the solve can fail: Spectra has no error
      // path, so the failure is noted and the iteration finishes on zeros.
      failed_ = true;
      std::fill(y_out, y_out + n_, 0.0);
    }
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
      if (now - last_line_ >= std::chrono::seconds(5)) {
        last_line_ = now;
        std::fprintf(stderr, "harvo-eigs: Lanczos: %d solves, %.1f s\n", calls_,
                     std::chrono::duration<double>(now - start_).count());
      }
    }
  }

  int calls() const { return calls_; }
  bool printed() const { return printed_; }
  bool failed() const { return failed_; }

 private:
  Cholmod& factor_;
  Eigen::Index n_;
  double sigma_;
  bool progress_;
  bool shift_matches_ = false;
  std::chrono::steady_clock::time_point start_;
  mutable std::chrono::steady_clock::time_point last_print_, last_line_;
  mutable int calls_ = 0;
  mutable bool printed_ = false;
  mutable bool failed_ = false;
};

typedef Eigen::SparseMatrix<double, Eigen::ColMajor, SuiteSparse_long> LongMatrix;

// Checks the sizes, K and B; on success sets d = B^{-1/2} and C to the lower
// triangle of D (-Q) D in CHOLMOD's index type, diag_sum to its trace.
bool scaled_lower(const SparseMatrix& Q, const std::vector<double>& B, int K, Eigen::VectorXd& d,
                  LongMatrix& C, double& diag_sum, std::string& error) {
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

  // C = D (-Q) D with D = B^{-1/2}: symmetric, positive semidefinite. Only
  // its lower triangle is kept, the form the factorisation reads.
  d.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) d[i] = 1.0 / std::sqrt(B[i]);
  C.resize(n, n);
  {
    Eigen::Matrix<SuiteSparse_long, Eigen::Dynamic, 1> count =
        Eigen::Matrix<SuiteSparse_long, Eigen::Dynamic, 1>::Zero(n);
    for (Eigen::Index j = 0; j < n; ++j)
      for (SparseMatrix::InnerIterator it(Q, j); it; ++it)
        if (it.row() >= j) ++count[j];
    C.reserve(count);
  }
  diag_sum = 0.0;
  for (Eigen::Index j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(Q, j); it; ++it)
      if (it.row() >= j) {
        const double v = -it.value() * d[it.row()] * d[j];
        C.insert(it.row(), j) = v;
        if (it.row() == j) diag_sum += v;
      }
  C.makeCompressed();
  return true;
}

bool solve_lower(LongMatrix& C, const Eigen::VectorXd& d, double diag_sum, int K,
                 const SpectrumOptions& options, Spectrum& out, std::string& error) {
  const Eigen::Index n = C.rows();
  // A shift far below the smallest wanted eigenvalue but large enough that
  // C - sigma I stays well conditioned in double precision.
  const double mean_diag = diag_sum / static_cast<double>(n);
  out.shift = -1e-6 * (mean_diag > 0.0 ? mean_diag : 1.0);

  Cholmod chol;
  cholmod_common& cm = chol.common();
  // C as CHOLMOD's view of the lower triangle (no copy); the shift enters
  // through cholmod_l_factorize_p's beta. CHOLMOD's long version indexes
  // the factor, which passes 2^31 entries near 1e6 points.
  cholmod_sparse A;
  std::memset(&A, 0, sizeof A);
  A.nrow = A.ncol = static_cast<std::size_t>(n);
  A.nzmax = static_cast<std::size_t>(C.nonZeros());
  A.p = C.outerIndexPtr();
  A.i = C.innerIndexPtr();
  A.x = C.valuePtr();
  A.stype = -1;  // symmetric, lower triangle stored
  A.itype = CHOLMOD_LONG;
  A.xtype = CHOLMOD_REAL;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;

  cm.supernodal = CHOLMOD_SUPERNODAL;
  cm.nmethods = 1;
  cm.method[0].ordering = options.ordering == Ordering::kMetis ? CHOLMOD_METIS : CHOLMOD_AMD;
  cm.postorder = 1;
  out.ordering = options.ordering == Ordering::kMetis ? "METIS" : "AMD";

  // The factorisation is the long stage on large clouds: announce it, and
  // time the ordering and the numeric part.
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&t0]() { return seconds_since(t0); };
  if (options.progress) {
    std::printf("harvo-eigs: ordering L - sigma B for its factor, n = %ld, sigma = %.3g\n",
                static_cast<long>(n), out.shift);
    std::fflush(stdout);
    std::fprintf(stderr, "harvo-eigs: ordering: %s on %zu stored entries of the lower triangle\n",
                 out.ordering.c_str(), static_cast<std::size_t>(C.nonZeros()));
  }
  const int blas_threads = options.limit_blas_threads ? limit_blas_threads() : 0;
  if (options.progress && blas_threads > 0)
    std::fprintf(stderr, "harvo-eigs: OpenBLAS limited to %d threads (OPENBLAS_NUM_THREADS "
                 "sets another number)\n", blas_threads);
  chol.factor() = cholmod_l_analyze(&A, &cm);
  if (!chol.factor()) {
    error = cm.status == CHOLMOD_OUT_OF_MEMORY
                ? "out of memory while ordering -Q - sigma B for its factor"
                : "the " + out.ordering + " ordering of -Q - sigma B failed (CHOLMOD status " +
                      std::to_string(cm.status) + ")";
    return false;
  }
  out.factor_nonzeros = static_cast<std::size_t>(cm.lnz);
  if (options.progress) {
    std::printf("harvo-eigs: ordered in %.1f s; factorising\n", elapsed());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "harvo-eigs: ordered in %.1f s: the factor will hold %.0f entries, "
                 "%.3g flops; factorising (supernodal LL^T)\n",
                 elapsed(), cm.lnz, cm.fl);
  }
  double beta[2] = {-out.shift, 0.0};  // factorise C + beta I = C - sigma I
  const int factorised = cholmod_l_factorize_p(&A, beta, nullptr, 0, chol.factor(), &cm);
  if (!factorised || cm.status == CHOLMOD_OUT_OF_MEMORY) {
    error = cm.status == CHOLMOD_OUT_OF_MEMORY
                ? "out of memory while factorising -Q - sigma B (" +
                      std::to_string(static_cast<long long>(cm.lnz)) + " factor entries)"
                : "the sparse LL^T factorisation of -Q - sigma B failed (CHOLMOD status " +
                      std::to_string(cm.status) + ")";
    return false;
  }
  if (cm.status == CHOLMOD_NOT_POSDEF) {
    error = "-Q - sigma B is not positive definite (pivot " +
            std::to_string(static_cast<long long>(chol.factor()->minor) + 1) +
            " of its factor is not positive): Q is not negative semidefinite";
    return false;
  }
  if (options.progress) {
    std::printf("harvo-eigs: factor holds %zu entries (%.1f s); solving for %d eigenpairs\n",
                out.factor_nonzeros, elapsed(), K);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "harvo-eigs: factorised in %.1f s (%.0f MB of supernodes); Lanczos iteration "
                 "for %d eigenpairs\n",
                 elapsed(), 8e-6 * static_cast<double>(chol.factor()->xsize), K);
  }

  const Eigen::Index ncv = std::min<Eigen::Index>(n, std::max(2 * K + 1, K + 20));
  ShiftInvertOp op(chol, n, out.shift, options.progress);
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
  if (op.failed()) {
    error = "out of memory in a solve with the factor of -Q - sigma B";
    return false;
  }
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
    const double r = (C.selfadjointView<Eigen::Lower>() * w - mu[src] * w).norm();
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

}  // namespace

bool solve_spectrum(const SparseMatrix& Q, const std::vector<double>& B, int K,
                    const SpectrumOptions& options, Spectrum& out, std::string& error) {
  out = Spectrum();
  Eigen::VectorXd d;
  LongMatrix C;
  double diag_sum = 0.0;
  if (!scaled_lower(Q, B, K, d, C, diag_sum, error)) return false;
  return solve_lower(C, d, diag_sum, K, options, out, error);
}

bool solve_spectrum(SparseMatrix&& Q, const std::vector<double>& B, int K,
                    const SpectrumOptions& options, Spectrum& out, std::string& error) {
  out = Spectrum();
  Eigen::VectorXd d;
  LongMatrix C;
  double diag_sum = 0.0;
  const bool ok = scaled_lower(Q, B, K, d, C, diag_sum, error);
  SparseMatrix().swap(Q);
  if (!ok) return false;
  return solve_lower(C, d, diag_sum, K, options, out, error);
}

}  // namespace harvo::eigs
