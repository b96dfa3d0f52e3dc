// Symmetrisation of Q and the shift-invert Lanczos solve of the spectrum.
#include "tools/eigs/eigs_solver.h"

#include <Spectra/SymEigsShiftSolver.h>
#include <cholmod.h>
#include <dlfcn.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "tools/eigs/nested_dissection.h"

namespace harvo::eigs {

namespace {

// symmetrise_q over the triplet k -> (row(k), col(k), value(k)), 0-based.
// Counting sorts into rows (stable, so repeats are summed in file order),
// each row sorted by column, then the merge of every row of A with the same
// row of A^T. The result's entries and their sums come in the order of
// Eigen's (A + A^T) / 2 plus the diagonal, so the bits are those of that
// expression.
template <class Row, class Col, class Value>
SymmetrisedQ symmetrise(std::size_t count, int n, Row row, Col col, Value value) {
  SymmetrisedQ s;
  const std::size_t un = static_cast<std::size_t>(n);
  // A: the off-diagonal triplets as rows.
  std::vector<std::size_t> start(un + 1, 0);
  for (std::size_t k = 0; k < count; ++k)
    if (row(k) != col(k)) ++start[static_cast<std::size_t>(row(k)) + 1];
  for (std::size_t i = 0; i < un; ++i) start[i + 1] += start[i];
  std::vector<int> a_col(start[un]);
  std::vector<double> a_val(start[un]);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < count; ++k) {
      const int r = row(k), c = col(k);
      if (r == c) continue;
      const std::size_t at = next[static_cast<std::size_t>(r)]++;
      a_col[at] = c;
      a_val[at] = value(k);
    }
  }
  // Each row by column, repeats summed in file order; rows compacted in place.
  std::size_t stored = 0;
  {
    std::vector<std::pair<int, std::size_t>> order;
    std::size_t out = 0;
    for (std::size_t i = 0; i < un; ++i) {
      const std::size_t b = start[i], e = start[i + 1];
      order.clear();
      for (std::size_t p = b; p < e; ++p) order.emplace_back(a_col[p], p);
      std::sort(order.begin(), order.end());
      std::vector<double> v(e - b);
      for (std::size_t p = b; p < e; ++p) v[p - b] = a_val[p];
      start[i] = out;
      for (std::size_t m = 0; m < order.size();) {
        const int c = order[m].first;
        double sum = v[order[m].second - b];
        for (++m; m < order.size() && order[m].first == c; ++m) sum += v[order[m].second - b];
        a_col[out] = c;
        a_val[out] = sum;
        ++out;
      }
    }
    start[un] = out;
    stored = out;
    a_col.resize(out);
    a_val.resize(out);
  }
  // A^T as rows: scattering A's rows in order keeps every row sorted.
  std::vector<std::size_t> t_start(un + 1, 0);
  for (std::size_t p = 0; p < stored; ++p) ++t_start[static_cast<std::size_t>(a_col[p]) + 1];
  for (std::size_t i = 0; i < un; ++i) t_start[i + 1] += t_start[i];
  std::vector<int> t_col(stored);
  std::vector<double> t_val(stored);
  {
    std::vector<std::size_t> next(t_start.begin(), t_start.end() - 1);
    for (std::size_t i = 0; i < un; ++i)
      for (std::size_t p = start[i]; p < start[i + 1]; ++p) {
        const std::size_t at = next[static_cast<std::size_t>(a_col[p])]++;
        t_col[at] = static_cast<int>(i);
        t_val[at] = a_val[p];
      }
  }
  // (A + A^T) / 2 and the diagonal, row by row (= column by column).
  std::size_t total = 0;
  for (std::size_t i = 0; i < un; ++i) {
    std::size_t p = start[i], q = t_start[i];
    const std::size_t pe = start[i + 1], qe = t_start[i + 1];
    while (p < pe || q < qe) {
      if (q == qe || (p < pe && a_col[p] < t_col[q])) {
        ++p;
        ++s.one_sided;
      } else if (p == pe || t_col[q] < a_col[p]) {
        ++q;
      } else {
        ++p;
        ++q;
      }
      ++total;
    }
  }
  s.pairs = (stored + s.one_sided) / 2;
  s.Q.resize(n, n);
  s.Q.resizeNonZeros(static_cast<Eigen::Index>(total + un));
  int* outer = s.Q.outerIndexPtr();
  int* inner = s.Q.innerIndexPtr();
  double* val = s.Q.valuePtr();
  std::size_t out = 0;
  for (std::size_t i = 0; i < un; ++i) {
    outer[i] = static_cast<int>(out);
    std::size_t p = start[i], q = t_start[i];
    const std::size_t pe = start[i + 1], qe = t_start[i + 1];
    double row_sum = 0.0;
    std::size_t diag_at = 0;
    bool diag_placed = false;
    while (p < pe || q < qe) {
      int c;
      double v;
      if (q == qe || (p < pe && a_col[p] < t_col[q])) {
        c = a_col[p];
        v = 0.5 * (a_val[p++] + 0.0);
      } else if (p == pe || t_col[q] < a_col[p]) {
        c = t_col[q];
        v = 0.5 * (0.0 + t_val[q++]);
      } else {
        c = a_col[p];
        v = 0.5 * (a_val[p++] + t_val[q++]);
      }
      if (!diag_placed && c > static_cast<int>(i)) {
        diag_at = out++;
        diag_placed = true;
      }
      inner[out] = c;
      val[out] = v;
      row_sum += v;
      ++out;
    }
    if (!diag_placed) diag_at = out++;
    inner[diag_at] = static_cast<int>(i);
    val[diag_at] = -row_sum;
  }
  outer[un] = static_cast<int>(out);
  return s;
}

}  // namespace

SymmetrisedQ symmetrise_q(const QTriplets& t, int n) {
  return symmetrise(
      t.value.size(), n, [&](std::size_t k) { return t.row[k]; },
      [&](std::size_t k) { return t.col[k]; }, [&](std::size_t k) { return t.value[k]; });
}

SymmetrisedQ symmetrise_q(const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                          const std::vector<double>& S, int n) {
  return symmetrise(
      S.size(), n, [&](std::size_t k) { return static_cast<int>(I[k]) - 1; },
      [&](std::size_t k) { return static_cast<int>(J[k]) - 1; },
      [&](std::size_t k) { return S[k]; });
}

namespace {

// CHOLMOD runs parts of its supernodal factorisation on 4 OpenMP threads of
// its own, which spin between its parallel loops; OpenBLAS's threads also
// spin (on sched_yield) between calls. The two pools compete with each other
// and with whatever else the machine runs: on a 15-core machine under a load
// of 13, a 1e5-point factor took 3.0 s with 2 BLAS threads, 2.2 s with 4,
// 19.7 s with 7 and 103 s with 14 (most of it system time), and at a load of
// 40 even 4 threads took 40 times as long as on a quiet machine. So, unless
// the user chose a number (OPENBLAS_NUM_THREADS, OMP_NUM_THREADS), OpenBLAS,
// when it is the loaded BLAS, gets the cores that the load average leaves
// free plus 2 (4 threads were still fine with 2 cores free), at least 1 and
// at most 4 (at most half the cores), and OpenMP's
// dynamic adjustment is switched on (unless OMP_DYNAMIC is set), so that
// CHOLMOD's loops take fewer threads on a busy machine. Other BLAS libraries
// are left alone. The thread counts change the time, not the eigenvalues
// beyond rounding. Returns the number of BLAS threads set, 0 when none was.
int limit_blas_threads() {
  if (!std::getenv("OMP_DYNAMIC")) {
    typedef void (*SetDynamic)(int);
    const auto dynamic = reinterpret_cast<SetDynamic>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
    if (dynamic) dynamic(1);
  }
  if (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS")) return 0;
  typedef void (*SetThreads)(int);
  const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (!set) return 0;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int free_cores = cores;
  double load = 0.0;
  if (getloadavg(&load, 1) == 1 && load > 0.0)
    free_cores = cores - static_cast<int>(std::lround(load)) + 2;
  const int threads = std::max(1, std::min({4, std::max(1, cores / 2), free_cores}));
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
    for (cholmod_dense** p : {&xb_, &yb_, &work_yb_, &eb_})
      if (*p) cholmod_l_free_dense(p, &common_);
    cholmod_l_finish(&common_);
  }
  Cholmod(const Cholmod&) = delete;
  Cholmod& operator=(const Cholmod&) = delete;

  cholmod_common& common() { return common_; }
  cholmod_factor*& factor() { return factor_; }

  // Y = A^{-1} X for the n x cols column-major blocks X and Y: one pass
  // through the factor for all columns, many times the throughput per column
  // of single solves (the supernodes' dense blocks go through level-3 BLAS).
  bool solve_block(const double* x, double* y, std::size_t n, std::size_t cols) {
    if (xb_ && xb_->ncol != cols) cholmod_l_free_dense(&xb_, &common_);
    if (!xb_) xb_ = cholmod_l_allocate_dense(n, cols, n, CHOLMOD_REAL, &common_);
    if (!xb_) return false;
    std::copy(x, x + n * cols, static_cast<double*>(xb_->x));
    if (!cholmod_l_solve2(CHOLMOD_A, factor_, xb_, nullptr, &yb_, nullptr, &work_yb_, &eb_,
                          &common_))
      return false;
    const double* r = static_cast<const double*>(yb_->x);
    std::copy(r, r + n * cols, y);
    return true;
  }

  // y = A^{-1} x with the factor of A; x and y hold n values. The work
  // arrays are kept between calls.
  bool solve(const double* x, double* y, std::size_t n) {
    if (!x_) x_ = cholmod_l_allocate_dense(n, 1, n, CHOLMOD_REAL, &common_);
    if (!x_) return false;
    std::copy(x, x + n, static_cast<double*>(x_->x));
    if (!cholmod_l_solve2(CHOLMOD_A, factor_, x_, nullptr, &y_, nullptr, &work_y_, &e_, &common_))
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
  cholmod_dense* xb_ = nullptr;  // the block solve's arrays
  cholmod_dense* yb_ = nullptr;
  cholmod_dense* work_yb_ = nullptr;
  cholmod_dense* eb_ = nullptr;
};

// y = (C - sigma I)^{-1} x through a factor built for that sigma; the
// operator interface of Spectra's shift-invert solver. Counts its calls and,
// when asked, prints a progress line on stdout at most once a second and a
// line on stderr every few seconds.
class ShiftInvertOp {
 public:
  typedef double Scalar;

  ShiftInvertOp(Cholmod& factor, Eigen::Index n, double sigma, bool progress)
      : factor_(factor),
        n_(n),
        sigma_(sigma),
        progress_(progress),
        start_(std::chrono::steady_clock::now()),
        last_print_(start_),
        last_line_(start_) {}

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

// C = alpha op(A) B + beta C for column-major blocks (op(A) = A or A^T, m x
// k; B k x c; C m x c) through the dgemm of the shared BLAS the factor uses
// (threaded OpenBLAS where installed), looked up at run time so that the call
// never binds to harvo's private reference copy; Eigen's product where no
// shared dgemm is loaded.
void gemm(bool transpose_a, Eigen::Index m, Eigen::Index c, Eigen::Index k, double alpha,
          const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, double beta,
          double* out, Eigen::Index ldc) {
  typedef void (*Dgemm)(const char*, const char*, const int*, const int*, const int*, const double*,
                        const double*, const int*, const double*, const int*, const double*,
                        double*, const int*);
  static const Dgemm dgemm = reinterpret_cast<Dgemm>(dlsym(RTLD_DEFAULT, "dgemm_"));
  if (dgemm && m > 0 && c > 0 && k > 0) {
    const int im = static_cast<int>(m), ic = static_cast<int>(c), ik = static_cast<int>(k);
    const int ia = static_cast<int>(lda), ib = static_cast<int>(ldb), io = static_cast<int>(ldc);
    dgemm(transpose_a ? "T" : "N", "N", &im, &ic, &ik, &alpha, a, &ia, b, &ib, &beta, out, &io);
    return;
  }
  typedef Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> In;
  Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> o(out, m, c, Eigen::OuterStride<>(ldc));
  const In bm(b, k, c, Eigen::OuterStride<>(ldb));
  Eigen::MatrixXd prod;
  if (transpose_a)
    prod.noalias() = In(a, k, m, Eigen::OuterStride<>(lda)).transpose() * bm;
  else
    prod.noalias() = In(a, m, k, Eigen::OuterStride<>(lda)) * bm;
  if (beta == 0.0)
    o = alpha * prod;
  else
    o = beta * o + alpha * prod;
}

// The K largest eigenvalues theta of T = (C - sigma I)^{-1} and their
// orthonormal eigenvectors by a thick-restarted block Lanczos iteration: the
// basis V of the block Krylov space of a fixed pseudo-random start block of
// `block` columns grows by T V_j, orthogonalised twice against all of V
// (full reorthogonalisation) and then within itself (QR); the Rayleigh
// quotient H = V^T T V is filled from the same products. After each step the
// Ritz pairs (theta, V s) of H are tested: T V s - theta V s = V_{j+1} R s_j
// (s_j the last block of s, R the new block's triangle), and a pair has
// converged when |R s_j| <= tolerance * |theta|, the test of the single-vector
// iteration. When the basis would pass `max_basis` columns, it restarts from
// the K + max(5 block, 4 K / 5) largest Ritz vectors Y and the new block
// (T Y = Y Theta + V_{j+1} R S_j keeps the relation). The solves go to the
// factor a block at a time, which is where the time goes (a block of 8 costs
// about 2.5 single solves at 1e5 points), and the products with V to the
// shared BLAS. Returns false (nothing set but `solves`) after 200 restarts,
// when the Krylov space breaks down (an invariant subspace inside the basis:
// small or special problems) or a solve fails (`solve_failed` set): the
// single-vector iteration then takes over.
bool block_lanczos(Cholmod& chol, Eigen::Index n, int K, int block, Eigen::Index max_basis,
                   double tolerance, bool progress, Eigen::VectorXd& theta,
                   Eigen::MatrixXd& vectors, int& solves, bool& solve_failed, bool& printed) {
  const Eigen::Index b = block;
  Eigen::MatrixXd V(n, max_basis + b);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(max_basis, max_basis);
  {
    std::mt19937_64 rng(20261222);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd X(n, b);
    for (Eigen::Index j = 0; j < b; ++j)
      for (Eigen::Index i = 0; i < n; ++i) X(i, j) = u(rng);
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(X);
    V.leftCols(b) = qr.householderQ() * Eigen::MatrixXd::Identity(n, b);
  }
  Eigen::MatrixXd Z(n, b), coef, R;
  const auto start = std::chrono::steady_clock::now();
  auto last_print = start, last_line = start;
  Eigen::Index m = b;  // columns of V with their products in H
  int restarts = 0;
  const int max_restarts = 200;
  const Eigen::Index keep_extra = std::max<Eigen::Index>(5 * b, (4 * K) / 5);
  for (;;) {
    if (!chol.solve_block(V.col(m - b).data(), Z.data(), static_cast<std::size_t>(n),
                          static_cast<std::size_t>(b))) {
      solve_failed = true;
      return false;
    }
    solves += static_cast<int>(b);
    coef.resize(m, b);
    gemm(true, m, b, n, 1.0, V.data(), n, Z.data(), n, 0.0, coef.data(), m);
    H.block(0, m - b, m, b) = coef;
    H.block(m - b, 0, b, m) = coef.transpose();
    H.block(m - b, m - b, b, b) = 0.5 * (coef.bottomRows(b) + coef.bottomRows(b).transpose());
    gemm(false, n, b, m, -1.0, V.data(), n, coef.data(), m, 1.0, Z.data(), n);
    gemm(true, m, b, n, 1.0, V.data(), n, Z.data(), n, 0.0, coef.data(), m);
    gemm(false, n, b, m, -1.0, V.data(), n, coef.data(), m, 1.0, Z.data(), n);
    const double z_norm = Z.norm();
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(Z);
    R = qr.matrixQR().topRows(b).triangularView<Eigen::Upper>();
    const double r_min = R.diagonal().cwiseAbs().minCoeff();
    if (!(r_min > 1e-10 * H.topLeftCorner(m, m).cwiseAbs().maxCoeff()) || !(z_norm > 0.0))
      return false;  // breakdown
    V.middleCols(m, b) = qr.householderQ() * Eigen::MatrixXd::Identity(n, b);

    if (progress) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_print >= std::chrono::seconds(1)) {
        last_print = now;
        std::printf("harvo-eigs: solving: %d solves, %.1f s\r", solves,
                    std::chrono::duration<double>(now - start).count());
        std::fflush(stdout);
        printed = true;
      }
      if (now - last_line >= std::chrono::seconds(5)) {
        last_line = now;
        std::fprintf(stderr, "harvo-eigs: block Lanczos: %d solves, %.1f s\n", solves,
                     std::chrono::duration<double>(now - start).count());
      }
    }

    if (m >= K + b || m + b > max_basis) {
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(H.topLeftCorner(m, m));
      if (ritz.info() != Eigen::Success) return false;
      const Eigen::VectorXd& th = ritz.eigenvalues();  // ascending
      const Eigen::MatrixXd& S = ritz.eigenvectors();
      bool done = true;
      for (int k = 0; k < K && done; ++k) {
        const Eigen::Index c = m - 1 - k;
        const double r = (R * S.col(c).tail(b)).norm();
        if (!(r <= tolerance * std::fabs(th[c]))) done = false;
      }
      if (done) {
        theta.resize(K);
        Eigen::MatrixXd SK(m, K);
        for (int k = 0; k < K; ++k) {
          theta[k] = th[m - 1 - k];
          SK.col(k) = S.col(m - 1 - k);
        }
        vectors.resize(n, K);
        gemm(false, n, K, m, 1.0, V.data(), n, SK.data(), m, 0.0, vectors.data(), n);
        return true;
      }
      if (m + b > max_basis) {
        // Thick restart: keep the `keep` largest Ritz vectors Y = V S and
        // the new block; T Y = Y Theta + V_new R S_j keeps the relation.
        if (++restarts > max_restarts) return false;
        const Eigen::Index keep = std::min<Eigen::Index>(m - b, K + keep_extra);
        const Eigen::MatrixXd SY = S.rightCols(keep);
        Eigen::MatrixXd Y(n, keep);
        gemm(false, n, keep, m, 1.0, V.data(), n, SY.data(), m, 0.0, Y.data(), n);
        V.leftCols(keep) = Y;
        V.middleCols(keep, b) = V.middleCols(m, b);
        H.topLeftCorner(keep + b, keep + b).setZero();
        H.topLeftCorner(keep, keep).diagonal() = th.tail(keep);
        m = keep + b;
        continue;
      }
    }
    m += b;
    if (m > max_basis) return false;
  }
}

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
  // Column j of the lower triangle is the tail of Q's column j from row j.
  C.resize(n, n);
  const int* outer = Q.outerIndexPtr();
  const int* inner = Q.innerIndexPtr();
  const double* value = Q.valuePtr();
  const int* nnz = Q.isCompressed() ? nullptr : Q.innerNonZeroPtr();
  std::size_t count = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    const int b = outer[j], e = nnz ? b + nnz[j] : outer[j + 1];
    count += static_cast<std::size_t>(e - (std::lower_bound(inner + b, inner + e, j) - inner));
  }
  C.resizeNonZeros(static_cast<Eigen::Index>(count));
  SuiteSparse_long* c_outer = C.outerIndexPtr();
  SuiteSparse_long* c_inner = C.innerIndexPtr();
  double* c_value = C.valuePtr();
  diag_sum = 0.0;
  std::size_t out = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    c_outer[j] = static_cast<SuiteSparse_long>(out);
    const int b = outer[j], e = nnz ? b + nnz[j] : outer[j + 1];
    for (int p = static_cast<int>(std::lower_bound(inner + b, inner + e, j) - inner); p < e; ++p) {
      const double v = -value[p] * d[inner[p]] * d[j];
      c_inner[out] = inner[p];
      c_value[out] = v;
      ++out;
      if (inner[p] == j) diag_sum += v;
    }
  }
  c_outer[n] = static_cast<SuiteSparse_long>(out);
  C.makeCompressed();
  return true;
}

// C's lower triangle replaced by that of P C P^T, (P C P^T)(i, j) =
// C(perm[i], perm[j]), columns sorted by row: the matrix a supernodal factor
// with the fill-reducing ordering perm reads. Two counting sorts (by row of
// the result, then by column), so the result's columns come out sorted; C's
// arrays are freed after the first, so at most two copies exist at a time.
void permute_lower(LongMatrix& C, const SuiteSparse_long* perm) {
  const Eigen::Index n = C.rows();
  const std::size_t un = static_cast<std::size_t>(n), nnz = static_cast<std::size_t>(C.nonZeros());
  std::vector<SuiteSparse_long> inverse(un);
  for (std::size_t i = 0; i < un; ++i) inverse[static_cast<std::size_t>(perm[i])] = i;
  // The permuted entries grouped by their row (the larger new index).
  std::vector<std::size_t> row_start(un + 1, 0);
  {
    const SuiteSparse_long* outer = C.outerIndexPtr();
    const SuiteSparse_long* inner = C.innerIndexPtr();
    for (Eigen::Index j = 0; j < n; ++j)
      for (SuiteSparse_long p = outer[j]; p < outer[j + 1]; ++p)
        ++row_start[static_cast<std::size_t>(std::max(inverse[inner[p]], inverse[j])) + 1];
  }
  for (std::size_t i = 0; i < un; ++i) row_start[i + 1] += row_start[i];
  std::vector<SuiteSparse_long> by_row_col(nnz);
  std::vector<double> by_row_value(nnz);
  {
    std::vector<std::size_t> next(row_start.begin(), row_start.end() - 1);
    const SuiteSparse_long* outer = C.outerIndexPtr();
    const SuiteSparse_long* inner = C.innerIndexPtr();
    const double* value = C.valuePtr();
    for (Eigen::Index j = 0; j < n; ++j)
      for (SuiteSparse_long p = outer[j]; p < outer[j + 1]; ++p) {
        const SuiteSparse_long a = inverse[inner[p]], b = inverse[j];
        const std::size_t at = next[static_cast<std::size_t>(std::max(a, b))]++;
        by_row_col[at] = std::min(a, b);
        by_row_value[at] = value[p];
      }
  }
  LongMatrix().swap(C);
  // Rows taken in order and scattered into their columns: sorted columns.
  LongMatrix P(n, n);
  P.resizeNonZeros(static_cast<Eigen::Index>(nnz));
  SuiteSparse_long* p_outer = P.outerIndexPtr();
  SuiteSparse_long* p_inner = P.innerIndexPtr();
  double* p_value = P.valuePtr();
  std::fill(p_outer, p_outer + n + 1, 0);
  for (std::size_t k = 0; k < nnz; ++k) ++p_outer[by_row_col[k] + 1];
  for (Eigen::Index j = 0; j < n; ++j) p_outer[j + 1] += p_outer[j];
  std::vector<SuiteSparse_long> next(p_outer, p_outer + n);
  for (std::size_t i = 0; i < un; ++i)
    for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
      const SuiteSparse_long at = next[static_cast<std::size_t>(by_row_col[k])]++;
      p_inner[at] = static_cast<SuiteSparse_long>(i);
      p_value[at] = by_row_value[k];
    }
  C.swap(P);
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
  // through the numeric factorisation's beta. CHOLMOD's long version indexes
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
                 options.ordering == Ordering::kMetis && nested_dissection_available()
                     ? "METIS nested dissection, 4 parts in child processes"
                     : out.ordering.c_str(),
                 static_cast<std::size_t>(C.nonZeros()));
  }
  const int blas_threads = options.limit_blas_threads ? limit_blas_threads() : 0;
  if (options.progress && blas_threads > 0)
    std::fprintf(stderr,
                 "harvo-eigs: OpenBLAS limited to %d threads by the cores and the "
                 "load (OPENBLAS_NUM_THREADS sets another number)\n",
                 blas_threads);
  // METIS: the nested dissection of nested_dissection.h (its top levels cut
  // here, the parts ordered in child processes), handed to CHOLMOD as a given order
  // (which it follows with its weighted postorder); CHOLMOD's own METIS
  // ordering, serial, where that is not available or fails.
  std::vector<SuiteSparse_long> given;
  if (options.ordering == Ordering::kMetis && nested_dissection_available()) {
    std::string why;
    if (nested_dissection(static_cast<std::size_t>(n), C.outerIndexPtr(), C.innerIndexPtr(), given,
                          why))
      cm.method[0].ordering = CHOLMOD_GIVEN;
    else if (options.progress)
      std::fprintf(stderr, "harvo-eigs: %s; CHOLMOD orders by itself\n", why.c_str());
  }
  chol.factor() = given.empty() ? cholmod_l_analyze(&A, &cm)
                                : cholmod_l_analyze_p(&A, given.data(), nullptr, 0, &cm);
  std::vector<SuiteSparse_long>().swap(given);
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
  // The factor's own entry point would copy C permuted (twice for a lower
  // triangle) and hold that copy next to the factor, whose end is the run's
  // peak of memory. C is permuted in its place instead and the supernodes
  // are computed from it directly: the same matrix in the same order, so the
  // same factor, bit for bit, with one copy of C fewer at the peak (about
  // 210 MB of 2.1 GB on a 2e5-point torus). From here on the problem lives
  // in the factor's order: C holds P C P^T, the factor's own permutation is
  // the identity (its solves are those of P C P^T), and every vector of the
  // iteration is in that order, until the eigenvectors are taken back to
  // the points' order (perm) at the end.
  SuiteSparse_long* factor_perm = static_cast<SuiteSparse_long*>(chol.factor()->Perm);
  const std::vector<SuiteSparse_long> perm(factor_perm, factor_perm + n);
  permute_lower(C, perm.data());
  std::iota(factor_perm, factor_perm + n, SuiteSparse_long(0));
  chol.factor()->ordering = CHOLMOD_NATURAL;
  A.p = C.outerIndexPtr();
  A.i = C.innerIndexPtr();
  A.x = C.valuePtr();
  double beta[2] = {-out.shift, 0.0};  // factorise C + beta I = C - sigma I
  const int factorised = cholmod_l_super_numeric(&A, nullptr, beta, chol.factor(), &cm);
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

  Eigen::VectorXd mu;
  Eigen::MatrixXd W;
  int block_solves = 0;
  // The block iteration for many eigenpairs (K >= 20), where the single-
  // vector iteration's solves dominate: blocks of 8 (fewer solves than
  // larger blocks, most of their throughput), a basis of up to 4 K + 40
  // columns restarted with the K + 4 K / 5 best Ritz vectors (1e5-point
  // sphere, K = 50: 256 solves in 7.5 s against 154 single solves in
  // 14.5 s). Its basis must be small against n.
  const int block = 8;
  const Eigen::Index max_basis =
      std::max<Eigen::Index>(4 * static_cast<Eigen::Index>(K) + 40, K + 12 * block);
  bool use_block = options.block && K >= 20 && 4 * (max_basis + block) <= n;
  if (use_block) {
    Eigen::VectorXd theta;
    bool solve_failed = false, printed = false;
    const auto tb = std::chrono::steady_clock::now();
    const bool ok = block_lanczos(chol, n, K, block, max_basis, options.tolerance, options.progress,
                                  theta, W, block_solves, solve_failed, printed);
    if (printed) std::printf("\n");
    if (solve_failed) {
      error = "out of memory in a solve with the factor of -Q - sigma B";
      return false;
    }
    if (ok) {
      mu = (1.0 / theta.array() + out.shift).matrix();
      out.solves = block_solves;
      if (options.progress)
        std::fprintf(stderr,
                     "harvo-eigs: block Lanczos converged: %d solves in blocks of %d, %.1f s\n",
                     block_solves, block, seconds_since(tb));
    } else {
      use_block = false;
      if (options.progress)
        std::fprintf(stderr,
                     "harvo-eigs: block Lanczos did not converge in %ld basis vectors "
                     "(%d solves, %.1f s); single-vector Lanczos iteration\n",
                     static_cast<long>(max_basis), block_solves, seconds_since(tb));
    }
  }
  if (!use_block) {
    const Eigen::Index ncv = std::min<Eigen::Index>(n, std::max(2 * K + 1, K + 20));
    ShiftInvertOp op(chol, n, out.shift, options.progress);
    Spectra::SymEigsShiftSolver<ShiftInvertOp> eigs(op, K, ncv, out.shift);
    if (!op.shift_matches()) {
      error = "internal: the solver's shift differs from the factorised one";
      return false;
    }
    eigs.init();
    const Eigen::Index nconv = eigs.compute(Spectra::SortRule::LargestMagn, options.max_restarts,
                                            options.tolerance, Spectra::SortRule::SmallestAlge);
    out.restarts = static_cast<int>(eigs.num_iterations());
    out.solves = block_solves + op.calls();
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

    mu = eigs.eigenvalues();
    W = eigs.eigenvectors();
  }
  std::vector<int> order(K);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::fabs(mu[a]) < std::fabs(mu[b]); });

  out.values.resize(K);
  out.vectors.resize(static_cast<std::size_t>(n) * K);
  for (int k = 0; k < K; ++k) {
    const int src = order[k];
    Eigen::VectorXd w(n);  // from the factor's order back to the points'
    for (Eigen::Index i = 0; i < n; ++i) w[perm[static_cast<std::size_t>(i)]] = W(i, src);
    const double r = (C.selfadjointView<Eigen::Lower>() * W.col(src) - mu[src] * W.col(src)).norm();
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
