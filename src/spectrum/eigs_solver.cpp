// Symmetrisation of Q and the shift-invert Lanczos solve of the spectrum.
#include "spectrum/eigs_solver.h"

#include <cholmod.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <random>
#include <thread>

#include "base/parallel_blocks.h"
#include "base/safe_threads.h"
#include "spectrum/nested_dissection.h"

namespace harvo::eigs {

namespace {

// f(first, last) over the rows 0..rows-1 cut into ranges, one per thread
// (up to 8): for loops whose rows are independent of each other.
// An exception on any thread (std::bad_alloc) is rethrown here after all
// have ended (run_tasks); under a limit of the address space one thread.
template <class F>
void on_row_ranges(std::size_t rows, F f) {
  const std::size_t threads = std::max<std::size_t>(
      1, std::min<std::size_t>(
             {8, std::max(1u, std::thread::hardware_concurrency()), rows / 4096 + 1}));
  run_tasks(threads, [&](std::size_t t) { f(rows * t / threads, rows * (t + 1) / threads); });
}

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
  // Each row by column, repeats summed in file order (rows on threads, each
  // left at the front of its own range), then the rows compacted in place.
  std::size_t stored = 0;
  {
    std::vector<std::size_t> length(un);
    on_row_ranges(un, [&](std::size_t first, std::size_t last) {
      std::vector<std::pair<int, std::size_t>> order;
      std::vector<double> v;
      for (std::size_t i = first; i < last; ++i) {
        const std::size_t b = start[i], e = start[i + 1];
        order.clear();
        for (std::size_t p = b; p < e; ++p) order.emplace_back(a_col[p], p);
        std::sort(order.begin(), order.end());
        v.assign(a_val.begin() + static_cast<std::ptrdiff_t>(b),
                 a_val.begin() + static_cast<std::ptrdiff_t>(e));
        std::size_t out = b;
        for (std::size_t m = 0; m < order.size();) {
          const int c = order[m].first;
          double sum = v[order[m].second - b];
          for (++m; m < order.size() && order[m].first == c; ++m) sum += v[order[m].second - b];
          a_col[out] = c;
          a_val[out] = sum;
          ++out;
        }
        length[i] = out - b;
      }
    });
    std::size_t out = 0;
    for (std::size_t i = 0; i < un; ++i) {
      const std::size_t b = start[i];
      start[i] = out;
      if (b != out)
        for (std::size_t p = 0; p < length[i]; ++p) {
          a_col[out + p] = a_col[b + p];
          a_val[out + p] = a_val[b + p];
        }
      out += length[i];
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
  // Entries of each row of the result (its diagonal left out) and the
  // pairs stored from one side, rows on threads.
  std::vector<std::size_t> row_start(un + 1, 0);
  std::vector<std::size_t> one_sided(un, 0);
  on_row_ranges(un, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      std::size_t p = start[i], q = t_start[i], count = 0, one = 0;
      const std::size_t pe = start[i + 1], qe = t_start[i + 1];
      while (p < pe || q < qe) {
        if (q == qe || (p < pe && a_col[p] < t_col[q])) {
          ++p;
          ++one;
        } else if (p == pe || t_col[q] < a_col[p]) {
          ++q;
        } else {
          ++p;
          ++q;
        }
        ++count;
      }
      row_start[i + 1] = count + 1;  // with the diagonal
      one_sided[i] = one;
    }
  });
  for (std::size_t i = 0; i < un; ++i) {
    row_start[i + 1] += row_start[i];
    s.one_sided += one_sided[i];
  }
  s.pairs = (stored + s.one_sided) / 2;
  s.Q.resize(n, n);
  s.Q.resizeNonZeros(static_cast<Eigen::Index>(row_start[un]));
  int* outer = s.Q.outerIndexPtr();
  int* inner = s.Q.innerIndexPtr();
  double* val = s.Q.valuePtr();
  on_row_ranges(un, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      std::size_t out = row_start[i];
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
  });
  const std::size_t out = row_start[un];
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

// The row of entry k of compressed rows, for k visited in ascending order
// (from 0 again at each pass over the entries): a cursor, not a search.
template <class Index>
class RowOfEntry {
 public:
  explicit RowOfEntry(const Index* indptr) : indptr_(indptr) {}
  int operator()(std::size_t k) {
    if (k < static_cast<std::size_t>(indptr_[row_])) row_ = 0;
    while (static_cast<std::size_t>(indptr_[row_ + 1]) <= k) ++row_;
    return static_cast<int>(row_);
  }

 private:
  const Index* indptr_;
  std::size_t row_ = 0;
};

template <class Index>
SymmetrisedQ symmetrise_rows(int n, const Index* indptr, const Index* indices,
                             const double* values) {
  return symmetrise(
      static_cast<std::size_t>(indptr[n]), n, RowOfEntry<Index>(indptr),
      [indices](std::size_t k) { return static_cast<int>(indices[k]); },
      [values](std::size_t k) { return values[k]; });
}

}  // namespace

SymmetrisedQ symmetrise_q_rows(int n, const int32_t* indptr, const int32_t* indices,
                               const double* values) {
  return symmetrise_rows(n, indptr, indices, values);
}

SymmetrisedQ symmetrise_q_rows(int n, const int64_t* indptr, const int64_t* indices,
                               const double* values) {
  return symmetrise_rows(n, indptr, indices, values);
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
// beyond rounding.
// Applies that limit for its lifetime and restores the counts it found
// (OpenBLAS's threads, OpenMP's dynamic adjustment) when it goes, so that a
// caller sharing the process's BLAS (numpy in the Python module) gets its
// own settings back.
// OpenBLAS takes a work buffer of about 129 MB at its first level-3 call
// and, when that cannot be had, tries again forever (harvo-eigs under an
// address-space limit hung in CHOLMOD's first dpotrf). So under such a
// limit (pool_threads: one thread) the buffer is taken now, by a 2 x 2
// dpotrf of the system's LAPACK, after checking that 160 MB of address
// space are free; OpenBLAS then reuses it. std::bad_alloc when they are
// not: the run ends as out of memory instead of hanging.
void take_blas_buffer() {
  static bool taken = false;
  if (taken || pool_threads(2) > 1) return;
  const std::size_t room = std::size_t(160) << 20;
  void* probe = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) throw std::bad_alloc();
  munmap(probe, room);
  typedef void (*Potrf)(const char*, const int*, double*, const int*, int*);
  const auto potrf = reinterpret_cast<Potrf>(dlsym(RTLD_DEFAULT, "dpotrf_"));
  if (potrf != nullptr) {
    double a[4] = {1.0, 0.0, 0.0, 1.0};
    const int two = 2;
    int info = 0;
    potrf("L", &two, a, &two, &info);
  }
  taken = true;
}

class BlasThreadLimit {
 public:
  explicit BlasThreadLimit(bool apply) {
    if (!apply) return;
    typedef void (*SetDynamic)(int);
    typedef int (*GetDynamic)();
    typedef void (*SetThreads)(int);
    typedef int (*GetThreads)();
    set_dynamic_ = reinterpret_cast<SetDynamic>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
    const auto get_dynamic = reinterpret_cast<GetDynamic>(dlsym(RTLD_DEFAULT, "omp_get_dynamic"));
    if (!std::getenv("OMP_DYNAMIC") && set_dynamic_ && get_dynamic) {
      dynamic_before_ = get_dynamic();
      set_dynamic_(1);
    }
    if (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS")) return;
    set_threads_ = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    const auto get_threads =
        reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    if (!set_threads_ || !get_threads) return;
    threads_before_ = get_threads();
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int free_cores = cores;
    double load = 0.0;
    if (getloadavg(&load, 1) == 1 && load > 0.0)
      free_cores = cores - static_cast<int>(std::lround(load)) + 2;
    threads_ = std::max(1, std::min({4, std::max(1, cores / 2), free_cores}));
    // Under a limit of the address space a new BLAS thread may not start.
    if (pool_threads(2) == 1) threads_ = 1;
    set_threads_(threads_);
  }
  ~BlasThreadLimit() {
    if (threads_ > 0 && threads_before_ > 0) set_threads_(threads_before_);
    if (dynamic_before_ >= 0) set_dynamic_(dynamic_before_);
  }
  BlasThreadLimit(const BlasThreadLimit&) = delete;
  BlasThreadLimit& operator=(const BlasThreadLimit&) = delete;
  // The number of BLAS threads set, 0 when none was.
  int threads() const { return threads_; }

 private:
  void (*set_dynamic_)(int) = nullptr;
  void (*set_threads_)(int) = nullptr;
  int dynamic_before_ = -1, threads_before_ = 0, threads_ = 0;
};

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

 private:
  cholmod_common common_;
  cholmod_factor* factor_ = nullptr;
  cholmod_dense* xb_ = nullptr;  // the block solve's arrays
  cholmod_dense* yb_ = nullptr;
  cholmod_dense* work_yb_ = nullptr;
  cholmod_dense* eb_ = nullptr;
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

// One pass of the block iteration: its block width, basis, restarts and
// start, and the locked columns every new block is kept orthogonal to.
struct BlockPass {
  Eigen::Index block = 8;
  Eigen::Index max_basis = 0;  // columns of the basis before a restart
  int max_restarts = 200;
  std::uint64_t seed = 20261222;            // of the pseudo-random start block
  const Eigen::MatrixXd* locked = nullptr;  // n x p orthonormal, or none
  const char* name = "block Lanczos";       // in the progress lines
};

// X -= A (A^T X) for the n x c block X and the n x p orthonormal A, through
// the shared BLAS; coef receives A^T X (p x c).
void project_out(const double* a, Eigen::Index n, Eigen::Index p, Eigen::MatrixXd& X,
                 Eigen::MatrixXd& coef) {
  coef.resize(p, X.cols());
  if (p == 0) return;
  gemm(true, p, X.cols(), n, 1.0, a, n, X.data(), n, 0.0, coef.data(), p);
  gemm(false, n, X.cols(), p, -1.0, a, n, coef.data(), p, 1.0, X.data(), n);
}

// The K largest eigenvalues theta of T = (C - sigma I)^{-1} and their
// orthonormal eigenvectors by a thick-restarted block Lanczos iteration: the
// basis V of the block Krylov space of a pseudo-random start block of
// `pass.block` columns grows by T V_j, orthogonalised twice against all of V
// (full reorthogonalisation) and the locked columns, then within itself
// (QR); the Rayleigh quotient H = V^T T V is filled from the same products.
// A block of width b holds up to b members of an exactly repeated
// eigenvalue at once (a single start vector only one). After each step the
// Ritz pairs (theta, V s) of H are tested: T V s - theta V s = V_{j+1} R s_j
// (s_j the last block of s, R = V_{j+1}^T T V_j), and a pair has converged
// when |R s_j| <= tolerance * |theta|. When the basis would pass max_basis
// columns, it restarts from the K + max(5 b, 4 K / 5) largest Ritz vectors Y
// and the new block (T Y = Y Theta + V_{j+1} R S_j keeps the relation).
// When the new block is (nearly) rank deficient, the Krylov space holds an
// invariant subspace; its missing directions are filled with pseudo-random
// ones orthogonal to V, so that the iteration goes on into the rest of the
// space. The solves go to the factor a block at a time, which is where the
// time goes (a block of 8 costs about 2.5 single solves at 1e5 points), and
// the products with V to the shared BLAS. Returns false (nothing set but
// `solves` and `restarts`) after pass.max_restarts restarts or when a solve
// fails (`solve_failed` set). Needs n >= max_basis + 2 b.
bool block_lanczos(Cholmod& chol, Eigen::Index n, int K, const BlockPass& pass, double tolerance,
                   bool progress, Eigen::VectorXd& theta, Eigen::MatrixXd& vectors, int& solves,
                   int& restarts, bool& solve_failed, bool& printed) {
  const Eigen::Index b = pass.block, max_basis = pass.max_basis;
  const Eigen::Index p = pass.locked ? pass.locked->cols() : 0;
  const double* locked = pass.locked ? pass.locked->data() : nullptr;
  Eigen::MatrixXd V(n, max_basis + b);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(max_basis, max_basis);
  std::mt19937_64 rng(pass.seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd Z(n, b), coef, R;
  // Orthonormal columns spanning `cols` pseudo-random directions orthogonal
  // to the first m columns of V, the locked ones and `also` (n x q).
  auto random_columns = [&](Eigen::Index m, Eigen::Index cols, const Eigen::MatrixXd& also) {
    Eigen::MatrixXd X(n, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
      for (Eigen::Index i = 0; i < n; ++i) X(i, j) = u(rng);
    Eigen::MatrixXd c;
    for (int twice = 0; twice < 2; ++twice) {
      project_out(V.data(), n, m, X, c);
      project_out(locked, n, p, X, c);
      project_out(also.data(), n, also.cols(), X, c);
    }
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(X);
    return Eigen::MatrixXd(qr.householderQ() * Eigen::MatrixXd::Identity(n, cols));
  };
  V.leftCols(b) = random_columns(0, b, Eigen::MatrixXd(n, 0));
  const auto start = std::chrono::steady_clock::now();
  auto last_print = start, last_line = start;
  Eigen::Index m = b;  // columns of V with their products in H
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
    project_out(locked, n, p, Z, R);
    project_out(V.data(), n, m, Z, coef);
    project_out(locked, n, p, Z, R);
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(Z);
    R = qr.matrixQR().topRows(b).triangularView<Eigen::Upper>();
    const double scale = H.topLeftCorner(m, m).cwiseAbs().maxCoeff();
    const double floor = 1e-10 * scale;
    if (R.diagonal().cwiseAbs().minCoeff() > floor) {
      V.middleCols(m, b) = qr.householderQ() * Eigen::MatrixXd::Identity(n, b);
    } else {
      // Rank deficient: keep the directions of Z above the floor (column
      // pivoting ranks them), fill the rest at random, and take R = V_new^T Z
      // so that T V_j = V H_j + V_new R holds to the floor.
      Eigen::ColPivHouseholderQR<Eigen::MatrixXd> piv(Z);
      Eigen::Index rank = 0;
      while (rank < b && std::fabs(piv.matrixQR()(rank, rank)) > floor) ++rank;
      const Eigen::MatrixXd kept = piv.householderQ() * Eigen::MatrixXd::Identity(n, rank);
      V.middleCols(m, rank) = kept;
      V.middleCols(m + rank, b - rank) = random_columns(m, b - rank, kept);
      R.resize(b, b);
      gemm(true, b, b, n, 1.0, V.col(m).data(), n, Z.data(), n, 0.0, R.data(), b);
    }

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
        std::fprintf(stderr, "harvo-eigs: %s: %d solves, %.1f s\n", pass.name, solves,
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
        // the new block. Y replaces V's first columns a band of rows at a
        // time (each band of V is read before it is written).
        if (restarts >= pass.max_restarts) return false;
        ++restarts;
        const Eigen::Index keep = std::min<Eigen::Index>(m - b, K + keep_extra);
        const Eigen::MatrixXd SY = S.rightCols(keep);
        const Eigen::Index band = 4096;
        Eigen::MatrixXd Y(std::min(band, n), keep);
        for (Eigen::Index i = 0; i < n; i += band) {
          const Eigen::Index rows = std::min(band, n - i);
          gemm(false, rows, keep, m, 1.0, V.data() + i, n, SY.data(), m, 0.0, Y.data(), Y.rows());
          V.block(i, 0, rows, keep) = Y.topRows(rows);
        }
        V.middleCols(keep, b) = V.middleCols(m, b);
        H.topLeftCorner(keep + b, keep + b).setZero();
        H.topLeftCorner(keep, keep).diagonal() = th.tail(keep);
        m = keep + b;
        continue;
      }
    }
    m += b;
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

// Calls work(k) for k = 0 .. count-1, shared out in turn to up to 8
// threads (each call must write only what belongs to its k).
void for_columns(Eigen::Index count, const std::function<void(Eigen::Index)>& work) {
  const int threads = static_cast<int>(std::max<Eigen::Index>(
      1, std::min<Eigen::Index>({count, 8, std::max(1u, std::thread::hardware_concurrency())})));
  auto run = [&](int t) {
    for (Eigen::Index k = t; k < count; k += threads) work(k);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(run, t);
  run(0);
  for (std::thread& t : pool) t.join();
}

// r_k = |C w_k - mu_k w_k| for the columns w_k of W, on a few threads (C
// only read).
Eigen::VectorXd residuals(const LongMatrix& C, const Eigen::VectorXd& mu,
                          const Eigen::MatrixXd& W) {
  Eigen::VectorXd r(W.cols());
  for_columns(W.cols(), [&](Eigen::Index k) {
    Eigen::VectorXd y;
    y.noalias() = C.selfadjointView<Eigen::Lower>() * W.col(k);
    y -= mu[k] * W.col(k);
    r[k] = y.norm();
  });
  return r;
}

// One step of subspace iteration on the K pairs and `guard` more columns
// (G, n x guard, kept between steps; pseudo-random at first): X =
// orth((C - sigma I)^{-1} [W G]), then the Rayleigh-Ritz pairs of C on X
// (mu ascending; W = the first K Ritz vectors, G the rest). Each step shrinks
// a pair's error components along the rest of the spectrum by the ratio of
// the shift-inverted eigenvalues (to the one past the guards), and the
// products with C take off what the Krylov basis carried along of C's far
// end. False when a solve or the small eigensolver fails.
bool refine(Cholmod& chol, const LongMatrix& C, Eigen::VectorXd& mu, Eigen::MatrixXd& W,
            Eigen::MatrixXd& G, int& solves) {
  const Eigen::Index n = W.rows(), K = W.cols(), m = K + G.cols();
  Eigen::MatrixXd X(n, m);
  {
    Eigen::MatrixXd Y(n, m);
    Y.leftCols(K) = W;
    Y.rightCols(G.cols()) = G;
    if (!chol.solve_block(Y.data(), X.data(), static_cast<std::size_t>(n),
                          static_cast<std::size_t>(m)))
      return false;
  }
  solves += static_cast<int>(m);
  {
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(X);
    X = qr.householderQ() * Eigen::MatrixXd::Identity(n, m);
  }
  Eigen::MatrixXd CX(n, m);
  for_columns(m, [&](Eigen::Index k) {
    CX.col(k).noalias() = C.selfadjointView<Eigen::Lower>() * X.col(k);
  });
  Eigen::MatrixXd H(m, m);
  gemm(true, m, m, n, 1.0, X.data(), n, CX.data(), n, 0.0, H.data(), m);
  H = 0.5 * (H + H.transpose()).eval();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(H);
  if (ritz.info() != Eigen::Success) return false;
  mu = ritz.eigenvalues().head(K);
  const Eigen::MatrixXd& S = ritz.eigenvectors();
  gemm(false, n, K, m, 1.0, X.data(), n, S.data(), m, 0.0, W.data(), n);
  gemm(false, n, G.cols(), m, 1.0, X.data(), n, S.col(K).data(), m, 0.0, G.data(), n);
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

// The symmetric matrix whose lower triangle is C, as full compressed rows
// (32-bit columns, each row sorted): the form the threaded block products
// read, every row once for all columns of a block.
struct RowMatrix {
  Eigen::Index n = 0;
  std::vector<std::size_t> start;  // n + 1
  std::vector<int> col;
  std::vector<double> val;
};

RowMatrix full_rows(const LongMatrix& C) {
  RowMatrix A;
  const Eigen::Index n = C.rows();
  const std::size_t un = static_cast<std::size_t>(n);
  A.n = n;
  A.start.assign(un + 1, 0);
  const SuiteSparse_long* outer = C.outerIndexPtr();
  const SuiteSparse_long* inner = C.innerIndexPtr();
  const double* value = C.valuePtr();
  for (Eigen::Index j = 0; j < n; ++j)
    for (SuiteSparse_long p = outer[j]; p < outer[j + 1]; ++p) {
      ++A.start[static_cast<std::size_t>(j) + 1];
      if (inner[p] != j) ++A.start[static_cast<std::size_t>(inner[p]) + 1];
    }
  for (std::size_t i = 0; i < un; ++i) A.start[i + 1] += A.start[i];
  A.col.resize(A.start[un]);
  A.val.resize(A.start[un]);
  // Columns in ascending order: row r receives its entries left of the
  // diagonal (from earlier columns) first, then its own column: sorted.
  std::vector<std::size_t> next(A.start.begin(), A.start.end() - 1);
  for (Eigen::Index j = 0; j < n; ++j)
    for (SuiteSparse_long p = outer[j]; p < outer[j + 1]; ++p) {
      const std::size_t i = static_cast<std::size_t>(inner[p]);
      if (inner[p] != j) {
        const std::size_t at = next[i]++;
        A.col[at] = static_cast<int>(j);
        A.val[at] = value[p];
      }
      const std::size_t at = next[static_cast<std::size_t>(j)]++;
      A.col[at] = static_cast<int>(i);
      A.val[at] = value[p];
    }
  return A;
}

// Y = A X for the n x c column-major block X, rows on `threads` threads:
// X is copied into rows (the c values of a point side by side), so that
// every stored entry reads one short run of memory, and A is read once.
// xr and yr are the rows' work arrays, kept between calls (so that their
// pages are not mapped afresh each time).
void row_product(const RowMatrix& A, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y,
                 unsigned threads, std::vector<double>& xr, std::vector<double>& yr) {
  const Eigen::Index n = A.n, c = X.cols();
  Y.resize(n, c);
  if (c == 0) return;
  if (xr.size() < static_cast<std::size_t>(n * c)) {
    xr.resize(static_cast<std::size_t>(n * c));
    yr.resize(static_cast<std::size_t>(n * c));
  }
  const std::size_t t = std::max<std::size_t>(
      1, std::min<std::size_t>(threads, static_cast<std::size_t>(n) / 4096 + 1));
  auto ranges = [&](const std::function<void(Eigen::Index, Eigen::Index)>& f) {
    run_tasks(t, [&](std::size_t k) {
      f(static_cast<Eigen::Index>(static_cast<std::size_t>(n) * k / t),
        static_cast<Eigen::Index>(static_cast<std::size_t>(n) * (k + 1) / t));
    });
  };
  ranges([&](Eigen::Index first, Eigen::Index last) {
    for (Eigen::Index j = 0; j < c; ++j)
      for (Eigen::Index i = first; i < last; ++i) xr[static_cast<std::size_t>(i * c + j)] = X(i, j);
  });
  ranges([&](Eigen::Index first, Eigen::Index last) {
    std::vector<double> acc(static_cast<std::size_t>(c));
    for (Eigen::Index i = first; i < last; ++i) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::size_t p = A.start[static_cast<std::size_t>(i)];
           p < A.start[static_cast<std::size_t>(i) + 1]; ++p) {
        const double v = A.val[p];
        const double* x = xr.data() + static_cast<std::size_t>(A.col[p]) * c;
        for (Eigen::Index j = 0; j < c; ++j) acc[static_cast<std::size_t>(j)] += v * x[j];
      }
      std::copy(acc.begin(), acc.end(), yr.data() + static_cast<std::size_t>(i * c));
    }
  });
  ranges([&](Eigen::Index first, Eigen::Index last) {
    for (Eigen::Index j = 0; j < c; ++j)
      for (Eigen::Index i = first; i < last; ++i) Y(i, j) = yr[static_cast<std::size_t>(i * c + j)];
  });
}

// The lower triangle of the sparse surrogate of A (= C, the scaled -Q) that
// the preconditioner factorises: every point keeps the `keep` largest weights
// q_ij = -A_ij / (d_i d_j) > 0 of its row (a pair kept by either end is
// kept), and, where that leaves the kept graph in more pieces than A's own
// graph of positive weights, the first edge of A found between two of its
// pieces (so that the surrogate has no null vector A lacks). The diagonal
// keeps the rows of the surrogate's weights summing to zero (in the scaling
// of C: d_i^2 times the kept weights), so the surrogate is a weighted graph
// Laplacian with fewer edges, whose factor holds far fewer entries than
// that of A. Returns the entries kept off the diagonal (pairs).
std::size_t surrogate_lower(const RowMatrix& A, const Eigen::VectorXd& d, int keep,
                            LongMatrix& S) {
  const Eigen::Index n = A.n;
  const std::size_t un = static_cast<std::size_t>(n);
  // The kept pairs as (larger index, smaller index), grouped by the smaller
  // (the column of the lower triangle).
  std::vector<std::vector<int>> picked(un);
  std::vector<int> parent(un);
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](int x) {
    while (parent[static_cast<std::size_t>(x)] != x) {
      parent[static_cast<std::size_t>(x)] =
          parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
      x = parent[static_cast<std::size_t>(x)];
    }
    return x;
  };
  auto weight = [&](Eigen::Index i, std::size_t p) {
    return -A.val[p] / (d[i] * d[A.col[p]]);
  };
  {
    // Each row's choice on threads (`keep` slots a row, -1 for none), then
    // the pairs and their pieces in row order.
    const std::size_t slots = static_cast<std::size_t>(keep);
    std::vector<int> choice(un * slots, -1);
    on_row_ranges(un, [&](std::size_t first, std::size_t last) {
      std::vector<std::pair<double, int>> row;
      for (std::size_t i = first; i < last; ++i) {
        row.clear();
        const Eigen::Index ii = static_cast<Eigen::Index>(i);
        for (std::size_t p = A.start[i]; p < A.start[i + 1]; ++p)
          if (A.col[p] != ii && weight(ii, p) > 0.0) row.emplace_back(-weight(ii, p), A.col[p]);
        const std::size_t k = std::min(row.size(), slots);
        std::partial_sort(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k), row.end());
        for (std::size_t m = 0; m < k; ++m) choice[i * slots + m] = row[m].second;
      }
    });
    for (std::size_t i = 0; i < un; ++i)
      for (std::size_t m = 0; m < slots && choice[i * slots + m] >= 0; ++m) {
        const int j = choice[i * slots + m];
        const int lo = std::min<int>(static_cast<int>(i), j), hi = std::max<int>(static_cast<int>(i), j);
        picked[static_cast<std::size_t>(lo)].push_back(hi);
        const int a = root(lo), b = root(hi);
        if (a != b) parent[static_cast<std::size_t>(a)] = b;
      }
  }
  for (Eigen::Index i = 0; i < n; ++i)
    for (std::size_t p = A.start[static_cast<std::size_t>(i)];
         p < A.start[static_cast<std::size_t>(i) + 1]; ++p) {
      const int j = A.col[p];
      if (j <= i || !(weight(i, p) > 0.0)) continue;
      const int a = root(static_cast<int>(i)), b = root(j);
      if (a == b) continue;
      parent[static_cast<std::size_t>(a)] = b;
      picked[static_cast<std::size_t>(i)].push_back(j);
    }
  std::vector<double> diag(un, 0.0);
  std::size_t pairs = 0;
  for (std::size_t c = 0; c < un; ++c) {
    std::vector<int>& rows = picked[c];
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    pairs += rows.size();
  }
  S.resize(n, n);
  S.resizeNonZeros(static_cast<Eigen::Index>(pairs + un));
  SuiteSparse_long* outer = S.outerIndexPtr();
  SuiteSparse_long* inner = S.innerIndexPtr();
  double* value = S.valuePtr();
  // A's entry (r, c), r > c, by a search of row c (sorted).
  auto entry = [&](std::size_t c, int r) {
    const auto b = A.col.begin() + static_cast<std::ptrdiff_t>(A.start[c]);
    const auto e = A.col.begin() + static_cast<std::ptrdiff_t>(A.start[c + 1]);
    return A.val[static_cast<std::size_t>(std::lower_bound(b, e, r) - A.col.begin())];
  };
  for (std::size_t c = 0; c < un; ++c)
    for (const int r : picked[c]) {
      const double q = -entry(c, r) / (d[static_cast<Eigen::Index>(c)] * d[r]);
      diag[c] += q * d[static_cast<Eigen::Index>(c)] * d[static_cast<Eigen::Index>(c)];
      diag[static_cast<std::size_t>(r)] += q * d[r] * d[r];
    }
  std::size_t out = 0;
  for (std::size_t c = 0; c < un; ++c) {
    outer[c] = static_cast<SuiteSparse_long>(out);
    inner[out] = static_cast<SuiteSparse_long>(c);
    value[out++] = diag[c];
    for (const int r : picked[c]) {
      inner[out] = r;
      value[out++] = entry(c, r);
    }
    std::vector<int>().swap(picked[c]);
  }
  outer[un] = static_cast<SuiteSparse_long>(out);
  return pairs;
}

// Orthonormalises U's columns against the orthonormal blocks `against` and
// among themselves, dropping those that lie in the span of the others to
// rounding: twice where the first pass cancels much (the second takes off
// what rounding left of it), the projections then the Gram matrix's
// eigenvectors
// (columns scaled to unit length first), keeping directions whose
// eigenvalue passes 1e-12 of the largest.
void orthonormalise(const std::vector<const Eigen::MatrixXd*>& against, Eigen::MatrixXd& U) {
  const Eigen::Index n = U.rows();
  Eigen::VectorXd before = U.colwise().norm().transpose();
  Eigen::MatrixXd coef;
  for (int pass = 0; pass < 2 && U.cols() > 0; ++pass) {
    for (const Eigen::MatrixXd* M : against) project_out(M->data(), n, M->cols(), U, coef);
    const Eigen::Index c = U.cols();
    Eigen::MatrixXd G(c, c);
    gemm(true, c, c, n, 1.0, U.data(), n, U.data(), n, 0.0, G.data(), c);
    Eigen::VectorXd s(c);
    std::vector<Eigen::Index> live;
    for (Eigen::Index j = 0; j < c; ++j) {
      const double norm = std::sqrt(std::max(G(j, j), 0.0));
      // What is left of a column after the projections is only rounding
      // when it is that small against what it was.
      if (norm > 1e-10 * before[j] && norm > 0.0) live.push_back(j);
      s[j] = norm > 0.0 ? 1.0 / norm : 0.0;
    }
    const Eigen::Index l = static_cast<Eigen::Index>(live.size());
    Eigen::MatrixXd Gl(l, l);
    for (Eigen::Index a = 0; a < l; ++a)
      for (Eigen::Index b = 0; b < l; ++b)
        Gl(a, b) = G(live[a], live[b]) * s[live[a]] * s[live[b]];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(Gl);
    const Eigen::VectorXd& lambda = eig.eigenvalues();
    const double top = l > 0 ? lambda[l - 1] : 0.0;
    Eigen::Index first = 0;
    while (first < l && !(lambda[first] > 1e-12 * top)) ++first;
    // One pass is enough where the projections took off less than half of
    // every column and the kept columns are far from dependent: rounding
    // then leaves U orthonormal to about 1e-12.
    bool enough = pass == 0 && first == 0 && static_cast<std::size_t>(l) == live.size() &&
                  l == c && (l == 0 || lambda[0] > 1e-4 * top);
    for (Eigen::Index j = 0; enough && j < c; ++j)
      enough = std::sqrt(std::max(G(j, j), 0.0)) > 0.5 * before[j];
    // M: c x kept, U M orthonormal.
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(c, l - first);
    for (Eigen::Index k = first; k < l; ++k)
      for (Eigen::Index a = 0; a < l; ++a)
        M(live[a], k - first) = s[live[a]] * eig.eigenvectors()(a, k) / std::sqrt(lambda[k]);
    Eigen::MatrixXd V(n, M.cols());
    gemm(false, n, M.cols(), c, 1.0, U.data(), n, M.data(), c, 0.0, V.data(), n);
    U.swap(V);
    before = Eigen::VectorXd::Ones(U.cols());
    if (enough) break;
  }
}

// CHOLMOD's view of M, the lower triangle of a symmetric matrix stored by
// columns (no copy). CHOLMOD's long version indexes the factor, which passes
// 2^31 entries near 1e6 points.
cholmod_sparse lower_view(LongMatrix& M) {
  cholmod_sparse A;
  std::memset(&A, 0, sizeof A);
  A.nrow = A.ncol = static_cast<std::size_t>(M.rows());
  A.nzmax = static_cast<std::size_t>(M.nonZeros());
  A.p = M.outerIndexPtr();
  A.i = M.innerIndexPtr();
  A.x = M.valuePtr();
  A.stype = -1;  // symmetric, lower triangle stored
  A.itype = CHOLMOD_LONG;
  A.xtype = CHOLMOD_REAL;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  return A;
}

// The supernodal factor's symbolic analysis of A (the view of M) in `chol`,
// ordered by options.ordering. METIS: the nested dissection of
// nested_dissection.h (its top levels cut here, the parts ordered in child
// processes), handed to CHOLMOD as a given order (which it follows with its
// weighted postorder); CHOLMOD's own METIS ordering, serial, where that is
// not available or fails (then `said_why`, when given, is told why). False
// when the analysis failed: chol.common().status says why.
bool analyse_factor(LongMatrix& M, cholmod_sparse& A, const SpectrumOptions& options,
                    Cholmod& chol, const std::function<void(const std::string&)>& said_why) {
  cholmod_common& cm = chol.common();
  cm.supernodal = CHOLMOD_SUPERNODAL;
  cm.nmethods = 1;
  cm.method[0].ordering = options.ordering == Ordering::kMetis ? CHOLMOD_METIS : CHOLMOD_AMD;
  cm.postorder = 1;
  std::vector<SuiteSparse_long> given;
  if (options.ordering == Ordering::kMetis && nested_dissection_available()) {
    std::string why;
    if (nested_dissection(static_cast<std::size_t>(M.rows()), M.outerIndexPtr(),
                          M.innerIndexPtr(), given, why))
      cm.method[0].ordering = CHOLMOD_GIVEN;
    else if (said_why)
      said_why(why);
  }
  chol.factor() = given.empty() ? cholmod_l_analyze(&A, &cm)
                                : cholmod_l_analyze_p(&A, given.data(), nullptr, 0, &cm);
  return chol.factor() != nullptr;
}

// After the symbolic analysis: M (the matrix the factor was analysed for,
// lower triangle) permuted in its place into the factor's order, the
// factor's own permutation made the identity and the view A pointed at M's
// new arrays; returns the permutation (the factor's row i is point perm[i]).
std::vector<SuiteSparse_long> take_factor_order(Cholmod& chol, LongMatrix& M, cholmod_sparse& A) {
  const std::size_t n = static_cast<std::size_t>(M.rows());
  SuiteSparse_long* factor_perm = static_cast<SuiteSparse_long*>(chol.factor()->Perm);
  std::vector<SuiteSparse_long> perm(factor_perm, factor_perm + n);
  permute_lower(M, perm.data());
  std::iota(factor_perm, factor_perm + n, SuiteSparse_long(0));
  chol.factor()->ordering = CHOLMOD_NATURAL;
  A.p = M.outerIndexPtr();
  A.i = M.innerIndexPtr();
  A.x = M.valuePtr();
  return perm;
}

// The K pairs (mu, columns of X in the factor's order, residuals r) into
// `out` by ascending |mu|: lambda = -mu (0 where mu rounds below it), each
// vector taken back to the points' order (perm), signed so that its
// largest-magnitude entry of B^{1/2} v is positive, and v = D w; the
// largest residual.
void put_pairs(const Eigen::VectorXd& mu, const Eigen::VectorXd& r, const Eigen::MatrixXd& X,
               const std::vector<SuiteSparse_long>& perm, const Eigen::VectorXd& d, int K,
               Spectrum& out) {
  const Eigen::Index n = X.rows();
  std::vector<int> order(K);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::fabs(mu[a]) < std::fabs(mu[b]); });
  out.values.resize(K);
  out.vectors.resize(static_cast<std::size_t>(n) * K);
  for (int k = 0; k < K; ++k) {
    const int src = order[k];
    Eigen::VectorXd w(n);  // from the factor's order back to the points'
    for (Eigen::Index i = 0; i < n; ++i) w[perm[static_cast<std::size_t>(i)]] = X(i, src);
    out.max_residual = std::max(out.max_residual, r[src]);
    Eigen::Index big = 0;
    w.cwiseAbs().maxCoeff(&big);
    if (w[big] < 0) w = -w;
    out.values[k] = mu[src] > 0.0 ? -mu[src] : 0.0;
    for (Eigen::Index i = 0; i < n; ++i)
      out.vectors[static_cast<std::size_t>(k) * n + i] = d[i] * w[i];
  }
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
  // C as CHOLMOD's view of the lower triangle; the shift enters through the
  // numeric factorisation's beta.
  cholmod_sparse A = lower_view(C);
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
  const BlasThreadLimit blas_limit(options.limit_blas_threads);
  take_blas_buffer();
  const int blas_threads = blas_limit.threads();
  if (options.progress && blas_threads > 0)
    std::fprintf(stderr,
                 "harvo-eigs: OpenBLAS limited to %d threads by the cores and the "
                 "load (OPENBLAS_NUM_THREADS sets another number)\n",
                 blas_threads);
  auto said_why = [&](const std::string& why) {
    if (options.progress)
      std::fprintf(stderr, "harvo-eigs: %s; CHOLMOD orders by itself\n", why.c_str());
  };
  if (!analyse_factor(C, A, options, chol, said_why)) {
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
  const std::vector<SuiteSparse_long> perm = take_factor_order(chol, C, A);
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
  // Blocks of 8 (fewer solves than larger blocks, most of their
  // throughput), a basis of up to 4 K + 40 columns (at least 12 blocks past
  // K) restarted with the K + max(40, 4 K / 5) best Ritz vectors (1e5-point
  // sphere, K = 50: 256 solves in 7.5 s against 154 single-vector solves in
  // 14.5 s). The basis must be small against n; below 4 x (basis + 8)
  // points C is solved densely (up to 4,000 points).
  // Below K = 20 the basis is K + 6 blocks: the factor is the run's memory
  // and the basis comes on top of it (2e5-point torus, K = 10: 136 solves
  // and 1.99 GiB against 128 solves and 2.02 GiB with 4 K + 40 columns).
  BlockPass first;
  first.max_basis =
      K < 20 ? K + 6 * first.block
             : std::max<Eigen::Index>(4 * static_cast<Eigen::Index>(K) + 40, K + 12 * first.block);
  first.max_restarts = std::min(200, options.max_restarts);
  // Dense up to 4,000 points (128 MB); past that a basis cut to a quarter
  // of n, which must still hold K and two blocks.
  const Eigen::Index dense_limit = 4000;
  if (n >= 4 * (first.max_basis + first.block) || n > dense_limit) {
    first.max_basis = std::min<Eigen::Index>(first.max_basis, n / 4 - first.block);
    if (first.max_basis < K + 2 * first.block) {
      error = "K = " + std::to_string(K) + " is too many eigenpairs of " + std::to_string(n) +
              " points for the iteration (at most " + std::to_string(n / 4 - 3 * first.block) + ")";
      return false;
    }
  }
  if (n < 4 * (first.max_basis + first.block)) {
    const auto td = std::chrono::steady_clock::now();
    Eigen::MatrixXd full = Eigen::MatrixXd(C);  // lower triangle
    full.triangularView<Eigen::StrictlyUpper>() = full.transpose();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(full);
    if (dense.info() != Eigen::Success) {
      error = "the dense eigensolver failed on -Q of " + std::to_string(n) + " points";
      return false;
    }
    mu = dense.eigenvalues().head(K);  // ascending: the K nearest 0
    W = dense.eigenvectors().leftCols(K);
    out.method = "dense";
    if (options.progress)
      std::fprintf(stderr, "harvo-eigs: dense eigensolver on %ld points: %.1f s\n",
                   static_cast<long>(n), seconds_since(td));
  } else {
    Eigen::VectorXd theta;
    bool solve_failed = false, ok = false;
    // One pass of the iteration; its progress line, if it printed one, ended.
    auto run_pass = [&](const BlockPass& pass) {
      bool printed = false;
      const bool converged = block_lanczos(chol, n, K, pass, options.tolerance, options.progress,
                                           theta, W, out.solves, out.restarts, solve_failed,
                                           printed);
      if (printed) std::printf("\n");
      return converged;
    };
    if (!options.fallback_only) {
      const auto tb = std::chrono::steady_clock::now();
      ok = run_pass(first);
      if (options.progress && ok)
        std::fprintf(stderr,
                     "harvo-eigs: block Lanczos converged: %d solves in blocks of %ld, %.1f s\n",
                     out.solves, static_cast<long>(first.block), seconds_since(tb));
      if (options.progress && !ok && !solve_failed)
        std::fprintf(stderr,
                     "harvo-eigs: block Lanczos did not converge in %d restarts (%d solves, "
                     "%.1f s); the fallback: blocks of 16 with a check for missed pairs\n",
                     out.restarts, out.solves, seconds_since(tb));
      out.method = "block Lanczos";
    }
    BlockPass used = first;
    if (!ok && !solve_failed && std::min<Eigen::Index>(K + 12 * 16, n / 4 - 16) >= K + 2 * 16) {
      // The fallback: wider blocks and basis from another start.
      BlockPass wide;
      wide.block = 16;
      wide.max_basis = std::min<Eigen::Index>(
          std::max<Eigen::Index>(6 * static_cast<Eigen::Index>(K) + 80, K + 12 * wide.block),
          n / 4 - wide.block);
      wide.max_restarts = options.max_restarts;
      wide.seed = 20261223;
      wide.name = "block Lanczos (fallback)";
      out.restarts = 0;
      const auto tf = std::chrono::steady_clock::now();
      ok = run_pass(wide);
      if (options.progress && ok)
        std::fprintf(stderr, "harvo-eigs: fallback converged: %d solves, %.1f s\n", out.solves,
                     seconds_since(tf));
      out.method = "block Lanczos (fallback)";
      used = wide;
    }
    // A block of width b finds up to b members of an exactly repeated
    // eigenvalue; b or more equal values among those found may stand for
    // more. Then (and always after the fallback) the space orthogonal to the
    // pairs found is searched for up to b more pairs, each of which joins
    // them when its theta passes the K-th; the search repeats until it adds
    // none.
    bool search = ok && used.block == 16;
    for (int k = 0; ok && !search && k + used.block <= K; ++k)
      search = theta[k] - theta[k + used.block - 1] <= 1e-8 * std::fabs(theta[k]);
    int added = 0;
    bool printed = false;  // a progress line of the rounds below, not yet ended
    const auto ts = std::chrono::steady_clock::now();
    for (int round = 0; search && ok && round <= K; ++round) {
      BlockPass check = used;
      const int want = static_cast<int>(used.block);
      check.max_basis = std::min<Eigen::Index>(want + 12 * used.block, n / 4 - used.block);
      check.seed = used.seed + 100 + static_cast<std::uint64_t>(round);
      check.locked = &W;
      check.name = "block Lanczos (search for missed pairs)";
      Eigen::VectorXd extra_theta;
      Eigen::MatrixXd extra;
      int check_restarts = 0;
      if (W.cols() + check.max_basis + 2 * used.block > n) break;
      ok = block_lanczos(chol, n, want, check, options.tolerance, options.progress, extra_theta,
                         extra, out.solves, check_restarts, solve_failed, printed);
      if (!ok) break;
      // The K-th largest theta found so far.
      std::vector<double> found(theta.data(), theta.data() + theta.size());
      std::nth_element(found.begin(), found.begin() + (K - 1), found.end(), std::greater<double>());
      const double kth = found[static_cast<std::size_t>(K - 1)];
      int joined = 0;
      for (int j = 0; j < want; ++j)
        if (extra_theta[j] > kth * (1.0 + 1e-8)) {
          W.conservativeResize(Eigen::NoChange, W.cols() + 1);
          W.rightCols(1) = extra.col(j);
          theta.conservativeResize(theta.size() + 1);
          theta[theta.size() - 1] = extra_theta[j];
          ++joined;
        }
      added += joined;
      if (joined == 0) break;
    }
    if (printed) std::printf("\n");
    if (ok && added > 0) {
      std::vector<Eigen::Index> best(static_cast<std::size_t>(theta.size()));
      std::iota(best.begin(), best.end(), Eigen::Index(0));
      std::stable_sort(best.begin(), best.end(),
                       [&](Eigen::Index a, Eigen::Index b) { return theta[a] > theta[b]; });
      Eigen::VectorXd t(K);
      Eigen::MatrixXd w(n, K);
      for (int k = 0; k < K; ++k) {
        t[k] = theta[best[static_cast<std::size_t>(k)]];
        w.col(k) = W.col(best[static_cast<std::size_t>(k)]);
      }
      theta.swap(t);
      W.swap(w);
    }
    if (options.progress && search && ok)
      std::fprintf(stderr, "harvo-eigs: search for missed pairs: %d added, %.1f s\n", added,
                   seconds_since(ts));
    if (solve_failed) {
      error = "out of memory in a solve with the factor of -Q - sigma B";
      return false;
    }
    if (!ok) {
      error = "the block Lanczos iteration did not converge (" + std::to_string(out.solves) +
              " solves, " + std::to_string(out.restarts) + " restarts of the fallback)";
      return false;
    }
    mu = (1.0 / theta.array() + out.shift).matrix();
  }
  // Every returned pair is checked against C itself: a pair with residual
  // r has an eigenvalue of C within r of its mu. r is measured against
  // max(|mu_k|, 1e-3 max |mu|, 1e-12 mean diagonal of C) (the last two for
  // the pairs at 0, where only rounding is left). Above 1e-8 of that, steps
  // of subspace iteration refine the pairs (the Krylov basis's convergence
  // test bounds the residual of the inverse, which can leave more of C's far
  // end in a vector than that); above 1e-6 after them the pairs are not
  // returned.
  // A residual is also measured against C's own scale |C| (at most the
  // largest absolute row sum of C): the product C w is rounded at that
  // scale whatever mu is, so a pair at 0 (one per piece of a Q whose graph
  // is in pieces, its vector any combination of the pieces' constants), or
  // any pair of a C with a few very large entries, cannot show a residual
  // below it. A pair whose residual is at most 1e-12 |C| (1e-6 of 1e-6 |C|)
  // is an exact pair of a C changed by that much and is accepted; below
  // 1e-14 |C| it is not refined.
  Eigen::VectorXd row_abs = Eigen::VectorXd::Zero(n);
  for (Eigen::Index j = 0; j < C.outerSize(); ++j)
    for (LongMatrix::InnerIterator it(C, j); it; ++it) {
      row_abs[it.row()] += std::fabs(it.value());
      if (it.row() != it.col()) row_abs[it.col()] += std::fabs(it.value());
    }
  const double norm_c = n > 0 ? row_abs.maxCoeff() : 0.0;
  auto relative = [&](const Eigen::VectorXd& r, int& worst) {
    const double top = mu.cwiseAbs().maxCoeff();
    double most = 0.0;
    worst = 0;
    for (int k = 0; k < K; ++k) {
      const double scale = std::max({std::fabs(mu[k]), 1e-3 * top, 1e-12 * mean_diag});
      double rho = r[k] / (scale > 0.0 ? scale : 1.0);
      if (norm_c > 0.0) rho = std::min(rho, r[k] / (1e-6 * norm_c));
      if (!(rho <= most)) {
        most = rho;
        worst = k;
      }
    }
    return most;
  };
  Eigen::VectorXd r = residuals(C, mu, W);
  int worst = 0;
  double rho = relative(r, worst);
  Eigen::MatrixXd guards;
  for (int step = 0; step < options.max_refinements && rho > 1e-8; ++step) {
    const auto tr = std::chrono::steady_clock::now();
    const double before = rho;
    if (step == 0) {
      const Eigen::Index g = std::min<Eigen::Index>(8, n - K);
      std::mt19937_64 rng(20261224);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      guards.resize(n, g);
      for (Eigen::Index j = 0; j < g; ++j)
        for (Eigen::Index i = 0; i < n; ++i) guards(i, j) = u(rng);
    }
    if (!refine(chol, C, mu, W, guards, out.solves)) {
      error = "out of memory in a solve with the factor of -Q - sigma B";
      return false;
    }
    r = residuals(C, mu, W);
    rho = relative(r, worst);
    ++out.refinements;
    if (options.progress)
      std::fprintf(stderr,
                   "harvo-eigs: largest relative residual %.3g; refined to %.3g in %.1f s\n",
                   before, rho, seconds_since(tr));
  }
  out.max_relative_residual = rho;
  if (!(rho <= 1e-6)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "eigenpair %d of %d (lambda = %.6g) is not accurate: its residual %.3g is %.3g "
                  "of |lambda| (at most 1e-6 is accepted, or 1e-12 of the matrix's scale %.3g)",
                  worst, K, -mu[worst], r[worst], rho, norm_c);
    error = text;
    return false;
  }

  put_pairs(mu, r, W, perm, d, K, out);
  return true;
}

// The iterative solve (SpectrumOptions::solver = kIterative): block LOBPCG
// for the smallest eigenvalues mu of C w = mu w (C = D (-Q) D as for the
// direct solve), preconditioned by the factor of the sparse surrogate of C
// plus |sigma| I (surrogate_lower), whose entries are a few per point where
// C holds a hundred or more. Memory: C's rows, the surrogate's factor and
// about ten n x (K + guards) blocks, against the factor of C itself for
// the direct solve.
// Method: X holds K + g orthonormal Ritz vectors (g = max(8, K / 4) guards,
// so that a cluster cut at K comes out whole and the K-th converges at the
// rate of the gap past the guards); each step the residuals R = C X - X M
// of the columns not yet converged (the guards always) go through the
// preconditioner (W = T R), W and the previous step's directions P are
// orthonormalised against X and each other, and the Rayleigh-Ritz pairs of
// C on [X W P] (its products with C explicit, LAPACK's symmetric
// eigensolver through Eigen) give the next X and P. A pair has converged
// when its residual passes the direct solve's check 10 times over (1e-9 of
// its scale); then C X is computed afresh and the check repeated. The
// factor's nested-dissection order is also the order the iteration works
// in, which keeps the products' reads of X near each other.
bool solve_iterative(LongMatrix& C, const Eigen::VectorXd& d, double diag_sum, int K,
                     const SpectrumOptions& options, Spectrum& out, std::string& error) {
  const Eigen::Index n = C.rows();
  // The direct solve's limits on K and its dense solve of small problems.
  {
    Eigen::Index basis = K < 20 ? K + 48
                                : std::max<Eigen::Index>(4 * static_cast<Eigen::Index>(K) + 40,
                                                         K + 96);
    if (n >= 4 * (basis + 8) || n > 4000) {
      basis = std::min<Eigen::Index>(basis, n / 4 - 8);
      if (basis < K + 16) {
        error = "K = " + std::to_string(K) + " is too many eigenpairs of " + std::to_string(n) +
                " points for the iteration (at most " + std::to_string(n / 4 - 24) + ")";
        return false;
      }
    }
    if (n < 4 * (basis + 8)) return solve_lower(C, d, diag_sum, K, options, out, error);
  }
  const double mean_diag = diag_sum / static_cast<double>(n);
  out.shift = -1e-6 * (mean_diag > 0.0 ? mean_diag : 1.0);
  out.ordering = options.ordering == Ordering::kMetis ? "METIS" : "AMD";
  out.method = "LOBPCG";
  const auto t0 = std::chrono::steady_clock::now();
  const unsigned threads = pool_threads(std::max(1u, available_cpus()));
  const BlasThreadLimit blas_limit(options.limit_blas_threads);
  take_blas_buffer();

  // The surrogate, its ordering and its factor.
  Cholmod chol;
  cholmod_common& cm = chol.common();
  LongMatrix S;
  std::size_t kept = 0, stored = 0;
  {
    const RowMatrix A = full_rows(C);
    stored = A.col.size();
    kept = surrogate_lower(A, d, std::max(1, options.surrogate_weights), S);
  }
  if (options.progress)
    std::fprintf(stderr,
                 "harvo-eigs: preconditioner: a surrogate of %zu pairs (the %d largest weights "
                 "of each point) of Q's %zu, made in %.1f s; ordering it\n",
                 kept, options.surrogate_weights, (stored - static_cast<std::size_t>(n)) / 2,
                 seconds_since(t0));
  cholmod_sparse As = lower_view(S);
  if (!analyse_factor(S, As, options, chol, nullptr)) {
    error = cm.status == CHOLMOD_OUT_OF_MEMORY
                ? "out of memory while ordering the preconditioner of -Q - sigma B"
                : "the " + out.ordering + " ordering of the preconditioner failed (CHOLMOD status " +
                      std::to_string(cm.status) + ")";
    return false;
  }
  out.factor_nonzeros = static_cast<std::size_t>(cm.lnz);
  const std::vector<SuiteSparse_long> perm = take_factor_order(chol, S, As);
  double beta[2] = {-out.shift, 0.0};
  const int factorised = cholmod_l_super_numeric(&As, nullptr, beta, chol.factor(), &cm);
  if (!factorised || cm.status != CHOLMOD_OK) {
    error = cm.status == CHOLMOD_OUT_OF_MEMORY
                ? "out of memory while factorising the preconditioner of -Q - sigma B (" +
                      std::to_string(static_cast<long long>(cm.lnz)) + " factor entries)"
                : "the factorisation of the preconditioner failed (CHOLMOD status " +
                      std::to_string(cm.status) + ")";
    return false;
  }
  LongMatrix().swap(S);
  // C in the factor's order, as full rows.
  permute_lower(C, perm.data());
  const RowMatrix A = full_rows(C);
  LongMatrix().swap(C);
  Eigen::VectorXd row_abs = Eigen::VectorXd::Zero(n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (std::size_t p = A.start[static_cast<std::size_t>(i)];
         p < A.start[static_cast<std::size_t>(i) + 1]; ++p)
      row_abs[i] += std::fabs(A.val[p]);
  const double norm_c = row_abs.maxCoeff();
  if (options.progress) {
    std::printf("harvo-eigs: preconditioner factor holds %zu entries (%.1f s); solving for %d "
                "eigenpairs\n",
                out.factor_nonzeros, seconds_since(t0), K);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "harvo-eigs: preconditioner factorised in %.1f s (%zu entries, %.0f MB of "
                 "supernodes); LOBPCG for %d eigenpairs on %u threads\n",
                 seconds_since(t0), out.factor_nonzeros,
                 8e-6 * static_cast<double>(chol.factor()->xsize), K, threads);
  }

  const Eigen::Index m = K + std::max(8, K / 4);
  // Seconds spent in the preconditioner's solves and in the products with C
  // (the rest: the dense work of the basis).
  double solve_time = 0.0, product_time = 0.0;
  std::vector<double> xr, yr;
  auto product = [&](const Eigen::MatrixXd& Xb, Eigen::MatrixXd& Yb) {
    const auto tp = std::chrono::steady_clock::now();
    row_product(A, Xb, Yb, threads, xr, yr);
    product_time += seconds_since(tp);
  };
  auto precondition = [&](const Eigen::MatrixXd& R, Eigen::MatrixXd& W) {
    const auto tp = std::chrono::steady_clock::now();
    struct Timed {
      double& total;
      std::chrono::steady_clock::time_point t;
      ~Timed() { total += seconds_since(t); }
    } timed{solve_time, tp};
    W.resize(n, R.cols());
    if (R.cols() == 0) return true;
    if (!chol.solve_block(R.data(), W.data(), static_cast<std::size_t>(n),
                          static_cast<std::size_t>(R.cols())))
      return false;
    out.solves += static_cast<int>(R.cols());
    return true;
  };
  // The check of the direct solve: the residual over the pair's scale, or
  // over 1e-6 |C| where that gives less.
  Eigen::VectorXd mu;
  auto relative = [&](const Eigen::VectorXd& r, Eigen::Index k) {
    const double top = mu.head(K).cwiseAbs().maxCoeff();
    const double scale = std::max({std::fabs(mu[k]), 1e-3 * top, 1e-12 * mean_diag});
    double rho = r[k] / (scale > 0.0 ? scale : 1.0);
    if (norm_c > 0.0) rho = std::min(rho, r[k] / (1e-6 * norm_c));
    return rho;
  };
  const double target = 10.0 * options.tolerance;
  const std::string oom = "out of memory in a solve with the preconditioner's factor";

  Eigen::MatrixXd X(n, m), AX, W, AW, P(n, 0), AP, R;
  {
    std::mt19937_64 rng(20261225);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd Z(n, m);
    for (Eigen::Index j = 0; j < m; ++j)
      for (Eigen::Index i = 0; i < n; ++i) Z(i, j) = u(rng);
    if (!precondition(Z, X)) {
      error = oom;
      return false;
    }
    orthonormalise({}, X);
  }
  // Rayleigh-Ritz on an orthonormal basis S with its products AS: X, AX and
  // mu from the m smallest pairs; Y receives the coefficients.
  Eigen::MatrixXd Y;
  auto rayleigh_ritz = [&](const double* Sb, const double* ASb, Eigen::Index s) {
    Eigen::MatrixXd H(s, s);
    gemm(true, s, s, n, 1.0, Sb, n, ASb, n, 0.0, H.data(), s);
    H = 0.5 * (H + H.transpose()).eval();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H);
    if (eig.info() != Eigen::Success) return false;
    mu = eig.eigenvalues().head(m);
    Y = eig.eigenvectors().leftCols(m);
    return true;
  };
  product(X, AX);
  if (!rayleigh_ritz(X.data(), AX.data(), m)) {
    error = "the Rayleigh-Ritz eigensolver failed";
    return false;
  }
  // X and C X turned to the Ritz vectors: X Y, (C X) Y.
  auto to_ritz_vectors = [&] {
    Eigen::MatrixXd Xn(n, m), AXn(n, m);
    gemm(false, n, m, m, 1.0, X.data(), n, Y.data(), m, 0.0, Xn.data(), n);
    gemm(false, n, m, m, 1.0, AX.data(), n, Y.data(), m, 0.0, AXn.data(), n);
    X.swap(Xn);
    AX.swap(AXn);
  };
  to_ritz_vectors();
  const int max_iterations = std::max(1, options.max_iterations);
  Eigen::VectorXd r(m);
  double worst_rho = 0.0;
  int converged = 0;
  bool fresh = true;  // AX computed from X itself, not combined
  auto last_line = std::chrono::steady_clock::now(), last_print = last_line;
  const auto ti = last_line;
  bool printed = false;
  std::vector<double> basis, products;
  for (int it = 0;; ++it) {
    R = AX;
    for (Eigen::Index k = 0; k < m; ++k) R.col(k) -= mu[k] * X.col(k);
    r = R.colwise().norm().transpose();
    std::vector<Eigen::Index> active;
    worst_rho = 0.0;
    converged = 0;
    for (Eigen::Index k = 0; k < m; ++k) {
      const double rho = k < K ? relative(r, k) : 0.0;
      if (k < K) worst_rho = std::max(worst_rho, rho);
      if (k < K && rho <= target)
        ++converged;
      else
        active.push_back(k);
    }
    out.restarts = it;
    if (options.progress) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_print >= std::chrono::seconds(1)) {
        last_print = now;
        std::printf("harvo-eigs: solving: step %d, %d of %d converged, %.1f s\r", it, converged, K,
                    seconds_since(ti));
        std::fflush(stdout);
        printed = true;
      }
      if (now - last_line >= std::chrono::seconds(5)) {
        last_line = now;
        std::fprintf(stderr,
                     "harvo-eigs: LOBPCG: step %d, %d of %d converged, largest relative residual "
                     "%.3g, %.1f s\n",
                     it, converged, K, worst_rho, seconds_since(ti));
      }
    }
    // A Ritz value is never below the smallest eigenvalue: one below 0 by
    // more than rounding shows C is not positive semidefinite.
    if (mu[0] < -1e-10 * norm_c) {
      if (printed) std::printf("\n");
      char text[200];
      std::snprintf(text, sizeof text,
                    "-Q - sigma B is not positive definite (-Q has an eigenvalue at or below "
                    "%.6g): Q is not negative semidefinite",
                    mu[0]);
      error = text;
      return false;
    }
    if (converged == K) {
      if (fresh) break;
      product(X, AX);  // the check again on C X itself
      fresh = true;
      continue;
    }
    if (it >= max_iterations) {
      if (printed) std::printf("\n");
      char text[200];
      std::snprintf(text, sizeof text,
                    "the LOBPCG iteration did not converge (%d steps, %d of %d pairs; largest "
                    "relative residual %.3g)",
                    it, converged, K, worst_rho);
      error = text;
      return false;
    }
    Eigen::MatrixXd Ra(n, static_cast<Eigen::Index>(active.size()));
    for (std::size_t a = 0; a < active.size(); ++a)
      Ra.col(static_cast<Eigen::Index>(a)) = R.col(active[a]);
    if (!precondition(Ra, W)) {
      if (printed) std::printf("\n");
      error = oom;
      return false;
    }
    Ra.resize(0, 0);
    orthonormalise({&X}, W);
    orthonormalise({&X, &W}, P);
    product(W, AW);
    product(P, AP);
    const Eigen::Index w = W.cols(), p = P.cols(), s = m + w + p;
    // [X W P] and [AX AW AP] side by side in arrays kept between steps.
    basis.resize(static_cast<std::size_t>(n * s));
    products.resize(static_cast<std::size_t>(n * s));
    Eigen::Map<Eigen::MatrixXd> Sb(basis.data(), n, s), ASb(products.data(), n, s);
    Sb.leftCols(m) = X;
    Sb.middleCols(m, w) = W;
    Sb.rightCols(p) = P;
    ASb.leftCols(m) = AX;
    ASb.middleCols(m, w) = AW;
    ASb.rightCols(p) = AP;
    W.resize(0, 0);
    AW.resize(0, 0);
    AP.resize(0, 0);
    if (!rayleigh_ritz(Sb.data(), ASb.data(), s)) {
      if (printed) std::printf("\n");
      error = "the Rayleigh-Ritz eigensolver failed";
      return false;
    }
    // The next X = S Y, C X = (C S) Y; P = the W and P parts of the active
    // columns.
    gemm(false, n, m, s, 1.0, Sb.data(), n, Y.data(), s, 0.0, X.data(), n);
    gemm(false, n, m, s, 1.0, ASb.data(), n, Y.data(), s, 0.0, AX.data(), n);
    Eigen::MatrixXd Ya(s - m, static_cast<Eigen::Index>(active.size()));
    for (std::size_t a = 0; a < active.size(); ++a)
      Ya.col(static_cast<Eigen::Index>(a)) = Y.col(active[a]).tail(s - m);
    P.resize(n, Ya.cols());
    gemm(false, n, Ya.cols(), s - m, 1.0, Sb.data() + n * m, n, Ya.data(), s - m, 0.0, P.data(),
         n);
    fresh = false;
    // C X from X itself now and then: the combined products drift by
    // rounding.
    if (it % 10 == 9) {
      orthonormalise({}, X);
      product(X, AX);
      if (X.cols() != m || !rayleigh_ritz(X.data(), AX.data(), m)) {
        if (printed) std::printf("\n");
        error = "the LOBPCG basis lost its rank";
        return false;
      }
      to_ritz_vectors();
      fresh = true;
    }
  }
  if (printed) std::printf("\n");
  if (options.progress)
    std::fprintf(stderr,
                 "harvo-eigs: LOBPCG converged: %d steps, %d preconditioner solves, %.1f s "
                 "(solves %.1f s, products with Q %.1f s)\n",
                 out.restarts, out.solves, seconds_since(ti), solve_time, product_time);
  out.max_relative_residual = worst_rho;
  put_pairs(mu, r, X, perm, d, K, out);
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
  return options.solver == Solver::kIterative
             ? solve_iterative(C, d, diag_sum, K, options, out, error)
             : solve_lower(C, d, diag_sum, K, options, out, error);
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
  return options.solver == Solver::kIterative
             ? solve_iterative(C, d, diag_sum, K, options, out, error)
             : solve_lower(C, d, diag_sum, K, options, out, error);
}

Concentration concentration(const Spectrum& s, const std::vector<double>& B, int k,
                            double part) {
  Concentration c;
  const std::size_t n = B.size();
  if (n == 0 || k < 0 || s.vectors.size() < (static_cast<std::size_t>(k) + 1) * n) return c;
  const double* v = s.vectors.data() + static_cast<std::size_t>(k) * n;
  double energy = 0.0, area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    energy += B[i] * v[i] * v[i];
    area += B[i];
  }
  if (!(energy > 0.0) || !(area > 0.0)) return c;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return v[a] * v[a] > v[b] * v[b]; });
  double held = 0.0, where = 0.0;
  for (uint32_t i : order) {
    held += B[i] * v[i] * v[i];
    where += B[i];
    ++c.points;
    if (held >= part * energy) break;
  }
  c.area_share = where / area;
  return c;
}

}  // namespace harvo::eigs
