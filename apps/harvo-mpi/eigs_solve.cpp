// The distributed spectrum: PETSc matrices from the rows of each process,
// SLEPc's Krylov-Schur on the shifted inverse, the residual check.
#include "eigs_solve.h"

#include <petscmat.h>
#include <slepceps.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <utility>

namespace harvo::mpi_eigs {
namespace {

// A PETSc or SLEPc call that failed, as the one line of the run's failure.
struct Failure {
  std::string text;
};

void check(PetscErrorCode code, const char* what) {
  if (code == 0) return;
  const char* text = nullptr;
  char* specific = nullptr;
  PetscErrorMessage(code, &text, &specific);
  std::string reason = specific != nullptr && specific[0] != '\0' ? specific
                       : text != nullptr                         ? text
                                                                 : "error " + std::to_string(code);
  for (char& c : reason)
    if (c == '\n' || c == '\r') c = ' ';
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  throw Failure{std::string(what) + ": " + reason};
}

// Owns a PETSc object.
template <typename T, PetscErrorCode (*Destroy)(T*)>
struct Owned {
  T object = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset() {
    if (object != nullptr) Destroy(&object);
    object = nullptr;
  }
  operator T() const { return object; }
  T* operator&() { return &object; }
};
typedef Owned<Mat, MatDestroy> OwnedMat;
typedef Owned<Vec, VecDestroy> OwnedVec;
typedef Owned<EPS, EPSDestroy> OwnedEps;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every process learns whether all are well; when not, every process gets
// the failure line of the lowest failed rank.
bool all_well(MPI_Comm comm, bool well, std::string& error) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  int mine = well ? size : rank, first = size;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first == size) return true;
  int length = rank == first ? static_cast<int>(error.size()) : 0;
  MPI_Bcast(&length, 1, MPI_INT, first, comm);
  std::vector<char> text(error.begin(), error.end());
  text.resize(static_cast<std::size_t>(length));
  MPI_Bcast(text.data(), length, MPI_CHAR, first, comm);
  error.assign(text.begin(), text.end());
  return false;
}

// The progress lines of the iteration.
struct Monitor {
  const Request* request = nullptr;
  int rank = 0;
  std::chrono::steady_clock::time_point t0;
  int restarts = 0;
  bool lobpcg = false;
  PetscInt converged = -1;
  double said = 0;
};

PetscErrorCode monitor_restart(EPS, PetscInt its, PetscInt nconv, PetscScalar*, PetscScalar*,
                               PetscReal*, PetscInt, void* context) {
  Monitor& m = *static_cast<Monitor*>(context);
  m.restarts = static_cast<int>(its);
  // Every restart of Krylov-Schur; LOBPCG's many steps at most every 2 s
  // or when a pair converged.
  const double now = seconds_since(m.t0);
  if (m.lobpcg && nconv == m.converged && now < m.said + 2) return 0;
  m.said = now;
  m.converged = nconv;
  if (m.rank == 0 && m.request->progress)
    std::fprintf(stderr, "%s: eigs: %s %d, %d of %d pairs converged, %.1f s\n",
                 m.request->program, m.lobpcg ? "step" : "restart", static_cast<int>(its),
                 static_cast<int>(nconv), m.request->K, now);
  return 0;
}

// LOBPCG's convergence test: the residual as the check measures it (about
// |L v - mu M v| / sqrt(mean B)) over max(|mu|, |sigma|), the pair at 0
// having no scale of its own.
struct ConvergenceTest {
  double shift = 0, scale = 1;
};

PetscErrorCode converged_as_checked(EPS, PetscScalar eigr, PetscScalar, PetscReal res,
                                    PetscReal* errest, void* context) {
  const ConvergenceTest& t = *static_cast<ConvergenceTest*>(context);
  const double shift = std::fabs(t.shift);
  *errest = res * t.scale / std::max(std::fabs(eigr), shift > 0 ? shift : 1.0);
  return 0;
}

// An option of PETSc's database unless the user set it (PETSC_OPTIONS).
void default_option(const char* name, const char* value) {
  PetscBool set = PETSC_FALSE;
  check(PetscOptionsHasName(nullptr, nullptr, name, &set), "PETSc options");
  if (!set) check(PetscOptionsSetValue(nullptr, name, value), "PETSc options");
}

class Solve {
 public:
  Solve(MPI_Comm comm, const Request& request) : comm_(comm), request_(request) {
    MPI_Comm_rank(comm, &rank_);
    MPI_Comm_size(comm, &size_);
  }
  void assemble(LocalRows& rows, std::vector<double>& B_local, Result& result);
  void set_surrogate(PetscInt keep) { surrogate_keep_ = keep; }
  void setup_and_solve(Result& result);
  void run(bool lobpcg, Result& result);
  void check_pairs(Result& result);

 private:
  void set_smooth_start(PetscInt block);
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));

  MPI_Comm comm_;
  const Request& request_;
  int rank_ = 0, size_ = 1;
  PetscInt n_ = 0, begin_ = 0, end_ = 0;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  OwnedMat L_, M_;
  // The multigrid's matrix: the surrogate S (the pairs of the `keep` largest
  // weights of each row, zero row sums) plus a small multiple of M.
  OwnedMat S_;
  PetscInt surrogate_keep_ = 0;
  Monitor monitor_;
  ConvergenceTest test_;
  OwnedVec B_;  // the diagonal of M
  OwnedEps eps_;
  std::vector<std::unique_ptr<OwnedVec>> vectors_;
  std::vector<double> mu_;
};

void Solve::say(const char* format, ...) {
  if (rank_ != 0 || !request_.progress) return;
  char text[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "%s: eigs: %s, %.1f s\n", request_.program, text, seconds_since(t0_));
}

void Solve::assemble(LocalRows& rows, std::vector<double>& B_local, Result& result) {
  n_ = static_cast<PetscInt>(rows.n);
  begin_ = static_cast<PetscInt>(rows.begin);
  end_ = static_cast<PetscInt>(rows.end);
  const PetscInt m = end_ - begin_;
  const int64_t* start = rows.row_start.data();
  const int32_t* columns = rows.columns.data();
  const double* values = rows.values.data();
  const std::size_t stored = rows.columns.size();
  // Every process's first row, to find the owner of a column.
  std::vector<long long> firsts(static_cast<std::size_t>(size_) + 1);
  {
    long long mine = begin_;
    MPI_Allgather(&mine, 1, MPI_LONG_LONG, firsts.data(), 1, MPI_LONG_LONG, comm_);
    firsts[static_cast<std::size_t>(size_)] = n_;
  }
  // The position of column j in local row r, or -1.
  auto find = [&](PetscInt r, int32_t j) -> int64_t {
    const int32_t* a = columns + start[r];
    const int32_t* b = columns + start[r + 1];
    const int32_t* at = std::lower_bound(a, b, j);
    return at != b && *at == j ? at - columns : -1;
  };
  // The surrogate's choice in each row of Q: its `keep` largest weights.
  // A pair is kept when either of its rows chose it (bit 1: this row, bit
  // 2: the other).
  const PetscInt keep = surrogate_keep_;
  std::vector<uint8_t> kept(keep > 0 ? stored : 0, 0);
  if (keep > 0) {
    std::vector<double> row;
    for (PetscInt r = 0; r < m; ++r) {
      row.clear();
      for (int64_t e = start[r]; e < start[r + 1]; ++e)
        if (columns[e] != begin_ + r) row.push_back(values[e]);
      if (row.empty()) continue;
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(keep), row.size());
      std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k - 1), row.end(),
                       std::greater<double>());
      const double least = row[k - 1];
      std::size_t taken = 0;
      for (int64_t e = start[r]; e < start[r + 1]; ++e)
        if (columns[e] != begin_ + r && values[e] >= least && taken < k) {
          kept[static_cast<std::size_t>(e)] = 1;
          ++taken;
        }
    }
  }

  // Q^T's value beside each entry of Q (0 where Q^T has none there), and the
  // entries of Q^T where Q has none (stored from one side only): each
  // process sends the entries of its rows in another's columns to that
  // process, one partner at a time.
  struct Entry {
    int32_t row;  // the row of Q^T (a column of Q)
    uint32_t column_and_kept;  // its column << 1 | kept by Q's row
    double value;
  };
  std::vector<double> other(stored, 0.0);
  std::vector<uint8_t> other_kept(keep > 0 ? stored : 0, 0);
  std::vector<Entry> extra;
  auto take = [&](const Entry& x) {
    const int32_t column = static_cast<int32_t>(x.column_and_kept >> 1);
    const int64_t at = find(x.row - static_cast<int32_t>(begin_), column);
    if (at >= 0) {
      other[static_cast<std::size_t>(at)] += x.value;
      if (keep > 0 && (x.column_and_kept & 1u)) other_kept[static_cast<std::size_t>(at)] = 1;
    } else {
      extra.push_back(x);
    }
  };
  for (PetscInt r = 0; r < m; ++r)
    for (int64_t e = start[r]; e < start[r + 1]; ++e) {
      const int32_t j = columns[e];
      if (j >= begin_ && j < end_ && j != begin_ + r)
        take({j, static_cast<uint32_t>(begin_ + r) << 1 | (keep > 0 ? kept[static_cast<std::size_t>(e)] : 0u),
              values[e]});
    }
  std::vector<Entry> out, in;
  for (int step = 1; step < size_; ++step) {
    const int to = (rank_ + step) % size_, from = (rank_ + size_ - step) % size_;
    out.clear();
    const int32_t lo = static_cast<int32_t>(firsts[static_cast<std::size_t>(to)]);
    const int32_t hi = static_cast<int32_t>(firsts[static_cast<std::size_t>(to) + 1]);
    for (PetscInt r = 0; r < m; ++r)
      for (int64_t e = start[r]; e < start[r + 1]; ++e)
        if (columns[e] >= lo && columns[e] < hi)
          out.push_back({columns[e],
                         static_cast<uint32_t>(begin_ + r) << 1 |
                             (keep > 0 ? kept[static_cast<std::size_t>(e)] : 0u),
                         values[e]});
    long long count = static_cast<long long>(out.size()), coming = 0;
    MPI_Sendrecv(&count, 1, MPI_LONG_LONG, to, 7, &coming, 1, MPI_LONG_LONG, from, 7, comm_,
                 MPI_STATUS_IGNORE);
    in.resize(static_cast<std::size_t>(coming));
    // In pieces of at most 2^27 bytes (MPI counts are ints), each side
    // posting as many as it sends or receives (a partner may have none).
    const long long piece = (1LL << 27) / static_cast<long long>(sizeof(Entry));
    std::vector<MPI_Request> requests;
    for (long long done = 0; done < coming; done += piece) {
      requests.emplace_back();
      MPI_Irecv(in.data() + done, static_cast<int>(std::min(piece, coming - done) * sizeof(Entry)),
                MPI_BYTE, from, 8, comm_, &requests.back());
    }
    for (long long done = 0; done < count; done += piece) {
      requests.emplace_back();
      MPI_Isend(out.data() + done, static_cast<int>(std::min(piece, count - done) * sizeof(Entry)),
                MPI_BYTE, to, 8, comm_, &requests.back());
    }
    MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
    for (const Entry& x : in) take(x);
  }
  std::vector<Entry>().swap(out);
  std::vector<Entry>().swap(in);
  std::sort(extra.begin(), extra.end(), [](const Entry& a, const Entry& b) {
    return a.row != b.row ? a.row < b.row : a.column_and_kept < b.column_and_kept;
  });

  // Each row of L = -(Q + Q^T) / 2 in column order, the diagonal minus the
  // off-diagonal sum (L's rows sum to zero); the surrogate's row alike from
  // the pairs kept. Both preallocated exactly, then filled row by row.
  std::vector<PetscInt> d_count(static_cast<std::size_t>(m), 1), o_count(static_cast<std::size_t>(m), 0);
  std::vector<PetscInt> sd_count(static_cast<std::size_t>(m), 1), so_count(static_cast<std::size_t>(m), 0);
  auto local = [&](PetscInt j) { return j >= begin_ && j < end_; };
  {
    std::size_t x = 0;
    for (PetscInt r = 0; r < m; ++r) {
      const PetscInt i = begin_ + r;
      for (int64_t e = start[r]; e < start[r + 1]; ++e) {
        if (columns[e] == i) continue;
        (local(columns[e]) ? d_count : o_count)[static_cast<std::size_t>(r)]++;
        if (keep > 0 && (kept[static_cast<std::size_t>(e)] | other_kept[static_cast<std::size_t>(e)]))
          (local(columns[e]) ? sd_count : so_count)[static_cast<std::size_t>(r)]++;
      }
      for (; x < extra.size() && extra[x].row == i; ++x) {
        const PetscInt j = static_cast<PetscInt>(extra[x].column_and_kept >> 1);
        (local(j) ? d_count : o_count)[static_cast<std::size_t>(r)]++;
        if (keep > 0 && (extra[x].column_and_kept & 1u))
          (local(j) ? sd_count : so_count)[static_cast<std::size_t>(r)]++;
      }
    }
  }
  check(MatCreateAIJ(comm_, m, m, n_, n_, 0, d_count.data(), 0, o_count.data(), &L_),
        "creating L");
  if (keep > 0)
    check(MatCreateAIJ(comm_, m, m, n_, n_, 0, sd_count.data(), 0, so_count.data(), &S_),
          "creating the surrogate");
  std::vector<PetscInt>().swap(d_count);
  std::vector<PetscInt>().swap(o_count);
  std::vector<PetscInt>().swap(sd_count);
  std::vector<PetscInt>().swap(so_count);
  std::vector<PetscInt> row_columns, s_columns;
  std::vector<PetscScalar> row_values, s_values;
  std::size_t symmetric = 0, x = 0;
  for (PetscInt r = 0; r < m; ++r) {
    const PetscInt i = begin_ + r;
    row_columns.clear();
    row_values.clear();
    s_columns.clear();
    s_values.clear();
    // Q's entries and the extra ones, merged in column order.
    int64_t e = start[r];
    double sum = 0, s_sum = 0;
    auto put = [&](PetscInt j, double value, bool surrogate) {
      const double l = -0.5 * value;
      row_columns.push_back(j);
      row_values.push_back(l);
      sum += l;
      if (surrogate) {
        s_columns.push_back(j);
        s_values.push_back(l);
        s_sum += l;
      }
    };
    while (e < start[r + 1] || (x < extra.size() && extra[x].row == i)) {
      const bool from_extra =
          x < extra.size() && extra[x].row == i &&
          (e == start[r + 1] || static_cast<int32_t>(extra[x].column_and_kept >> 1) < columns[e]);
      if (from_extra) {
        put(static_cast<PetscInt>(extra[x].column_and_kept >> 1), extra[x].value,
            keep > 0 && (extra[x].column_and_kept & 1u));
        ++x;
      } else {
        if (columns[e] != i)
          put(columns[e], values[e] + other[static_cast<std::size_t>(e)],
              keep > 0 && (kept[static_cast<std::size_t>(e)] |
                           other_kept[static_cast<std::size_t>(e)]));
        ++e;
      }
    }
    row_columns.push_back(i);
    row_values.push_back(-sum);
    symmetric += row_columns.size();
    check(MatSetValues(L_, 1, &i, static_cast<PetscInt>(row_columns.size()), row_columns.data(),
                       row_values.data(), INSERT_VALUES),
          "assembling L");
    if (keep > 0) {
      s_columns.push_back(i);
      s_values.push_back(-s_sum);
      check(MatSetValues(S_, 1, &i, static_cast<PetscInt>(s_columns.size()), s_columns.data(),
                         s_values.data(), INSERT_VALUES),
            "assembling the surrogate");
    }
  }
  std::vector<int64_t>().swap(rows.row_start);
  std::vector<int32_t>().swap(rows.columns);
  std::vector<double>().swap(rows.values);
  std::vector<double>().swap(other);
  std::vector<uint8_t>().swap(kept);
  std::vector<uint8_t>().swap(other_kept);
  std::vector<Entry>().swap(extra);
  for (Mat A : {L_.object, S_.object}) {
    if (A == nullptr) continue;
    check(MatAssemblyBegin(A, MAT_FINAL_ASSEMBLY), "assembling L");
    check(MatAssemblyEnd(A, MAT_FINAL_ASSEMBLY), "assembling L");
    check(MatSetOption(A, MAT_SYMMETRIC, PETSC_TRUE), "assembling L");
    check(MatSetOption(A, MAT_SYMMETRY_ETERNAL, PETSC_TRUE), "assembling L");
  }
  unsigned long long counts[3] = {stored, symmetric, 0}, sums[3] = {0, 0, 0};
  if (S_.object != nullptr) {
    MatInfo info;
    check(MatGetInfo(S_, MAT_LOCAL, &info), "measuring the surrogate");
    counts[2] = static_cast<unsigned long long>(info.nz_used);
  }
  MPI_Allreduce(counts, sums, 3, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm_);
  result.stored_entries = sums[0];
  result.symmetric_entries = sums[1];
  say("Q assembled, %llu entries", sums[0]);
  say("Q symmetrised, %zu entries (%zu stored from one side only)", result.symmetric_entries,
      result.symmetric_entries - result.stored_entries);
  if (S_.object != nullptr)
    say("the preconditioner's surrogate: %llu entries (the %d largest weights of each row)",
        sums[2], static_cast<int>(keep));

  // M = diag(B).
  check(VecCreateMPI(comm_, m, n_, &B_), "creating B");
  {
    PetscScalar* b = nullptr;
    check(VecGetArray(B_, &b), "creating B");
    std::copy(B_local.begin(), B_local.end(), b);
    check(VecRestoreArray(B_, &b), "creating B");
  }
  std::vector<double>().swap(B_local);
  check(MatCreateAIJ(comm_, m, m, n_, n_, 1, nullptr, 0, nullptr, &M_), "creating B's matrix");
  check(MatDiagonalSet(M_, B_, INSERT_VALUES), "creating B's matrix");
  check(MatSetOption(M_, MAT_SPD, PETSC_TRUE), "creating B's matrix");
  check(MatSetOption(M_, MAT_SYMMETRY_ETERNAL, PETSC_TRUE), "creating B's matrix");
}

// LOBPCG's first block: the monomials of degree 0 to 3 in the points'
// coordinates (centred on their mean, scaled by the largest extent), as
// many as the block holds. The low eigenvectors are smooth functions over
// the surface, so the block starts near them instead of from random vectors
// whose rough parts the first steps have to remove.
void Solve::set_smooth_start(PetscInt block) {
  const std::vector<double>* points = request_.points;
  const std::size_t m = static_cast<std::size_t>(end_ - begin_);
  // PETSc's option -eigs_random_start keeps SLEPc's random block (for
  // measurements).
  PetscBool random = PETSC_FALSE;
  check(PetscOptionsHasName(nullptr, nullptr, "-eigs_random_start", &random), "PETSc options");
  int usable = !random && points != nullptr && points->size() == 3 * m ? 1 : 0, all = 0;
  MPI_Allreduce(&usable, &all, 1, MPI_INT, MPI_MIN, comm_);
  if (!all) return;
  double local[7] = {0, 0, 0, -1e300, -1e300, -1e300, static_cast<double>(m)}, sums[7];
  for (int a = 0; a < 3; ++a)
    for (std::size_t i = 0; i < m; ++i) {
      const double x = (*points)[a * m + i];
      local[a] += x;
      local[3 + a] = std::max(local[3 + a], std::abs(x));
    }
  MPI_Allreduce(local, sums, 3, MPI_DOUBLE, MPI_SUM, comm_);
  MPI_Allreduce(local + 3, sums + 3, 3, MPI_DOUBLE, MPI_MAX, comm_);
  MPI_Allreduce(local + 6, sums + 6, 1, MPI_DOUBLE, MPI_SUM, comm_);
  double centre[3], scale = 0;
  for (int a = 0; a < 3; ++a) {
    centre[a] = sums[a] / std::max(sums[6], 1.0);
    scale = std::max(scale, sums[3 + a] + std::abs(centre[a]));
  }
  scale = scale > 0 ? 1 / scale : 1;
  // The exponents (i, j, k) of x^i y^j z^k by degree.
  std::vector<std::array<int, 3>> powers;
  for (int d = 0; d <= 3; ++d)
    for (int i = d; i >= 0; --i)
      for (int j = d - i; j >= 0; --j) powers.push_back({i, j, d - i - j});
  const std::size_t count = std::min<std::size_t>(powers.size(), static_cast<std::size_t>(block));
  std::vector<OwnedVec> start(count);
  std::vector<Vec> handles(count);
  for (std::size_t c = 0; c < count; ++c) {
    check(MatCreateVecs(L_, &start[c].object, nullptr), "creating the first block");
    PetscScalar* v = nullptr;
    check(VecGetArray(start[c], &v), "creating the first block");
    for (std::size_t i = 0; i < m; ++i) {
      double value = 1;
      for (int a = 0; a < 3; ++a) {
        const double u = ((*points)[a * m + i] - centre[a]) * scale;
        for (int p = 0; p < powers[c][a]; ++p) value *= u;
      }
      v[i] = value;
    }
    check(VecRestoreArray(start[c], &v), "creating the first block");
    handles[c] = start[c];
  }
  check(EPSSetInitialSpace(eps_, static_cast<PetscInt>(count), handles.data()),
        "creating the first block");
}

// One eigensolver run: LOBPCG with the multigrid of S as its
// preconditioner, or Krylov-Schur on the shifted inverse.
void Solve::run(bool lobpcg, Result& result) {
  const int K = request_.K;
  check(EPSCreate(comm_, &eps_), "creating the eigensolver");
  check(EPSSetOperators(eps_, L_, M_), "creating the eigensolver");
  check(EPSSetProblemType(eps_, EPS_GHEP), "creating the eigensolver");
  // LOBPCG's test is the check's own measure (converged_as_checked), 100
  // times below its limit.
  check(EPSSetTolerances(eps_, lobpcg ? 1e-8 : request_.tolerance, lobpcg ? 5000 : 1000),
        "creating the eigensolver");
  ST st;
  KSP ksp;
  PC pc;
  check(EPSGetST(eps_, &st), "creating the eigensolver");
  check(STGetKSP(st, &ksp), "creating the eigensolver");
  check(KSPGetPC(ksp, &pc), "creating the eigensolver");
  if (lobpcg) {
    check(EPSSetType(eps_, EPSLOBPCG), "creating the eigensolver");
    // A block wider than the largest repeated eigenvalue expected.
    const PetscInt block = std::min<PetscInt>(n_ / 3, K + 8);
    check(EPSLOBPCGSetBlockSize(eps_, block), "creating the eigensolver");
    set_smooth_start(block);
    check(EPSSetDimensions(eps_, K, PETSC_DEFAULT, PETSC_DEFAULT), "creating the eigensolver");
    check(EPSSetWhichEigenpairs(eps_, EPS_SMALLEST_REAL), "creating the eigensolver");
    check(EPSSetConvergenceTestFunction(eps_, converged_as_checked, &test_, nullptr),
          "creating the eigensolver");
    check(STSetType(st, STPRECOND), "creating the eigensolver");
    check(STSetPreconditionerMat(st, S_), "creating the eigensolver");
    check(KSPSetType(ksp, KSPPREONLY), "creating the inner solver");
    result.method = S_.object != nullptr && surrogate_keep_ > 0
                        ? "LOBPCG, hypre BoomerAMG on a surrogate of Q"
                        : "LOBPCG, hypre BoomerAMG preconditioner";
  } else {
    check(EPSSetType(eps_, EPSKRYLOVSCHUR), "creating the eigensolver");
    // A basis wide enough for eigenvalues repeated several times (the
    // symmetric models' 2l + 1).
    const PetscInt ncv = std::min<PetscInt>(n_, std::max(2 * K + 8, K + 24));
    check(EPSSetDimensions(eps_, K, ncv, PETSC_DEFAULT), "creating the eigensolver");
    check(EPSSetWhichEigenpairs(eps_, EPS_TARGET_MAGNITUDE), "creating the eigensolver");
    check(EPSSetTarget(eps_, result.shift), "creating the eigensolver");
    check(STSetType(st, STSINVERT), "creating the eigensolver");
    // L - sigma M is made in L's own storage (and undone afterwards): no copy.
    check(STSetMatMode(st, ST_MATMODE_INPLACE), "creating the eigensolver");
    if (request_.solver == Solver::kIterative && surrogate_keep_ > 0)
      check(STSetPreconditionerMat(st, S_), "creating the eigensolver");
  }
  if (request_.solver == Solver::kDirect) {
    check(KSPSetType(ksp, KSPPREONLY), "creating the inner solver");
    check(PCSetType(pc, PCCHOLESKY), "creating the inner solver");
    check(PCFactorSetMatSolverType(pc, MATSOLVERMUMPS), "creating the inner solver");
    // Room for MUMPS's pivots beyond its estimate: a refactorisation (the
    // search beside the pairs found) on 4 processes once failed with
    // INFOG(1) = -9 at its default of 20 %.
    default_option("-st_mat_mumps_icntl_14", "80");
    result.method = "Krylov-Schur, shift-and-invert, MUMPS Cholesky";
  } else {
    if (!lobpcg) {
      check(KSPSetType(ksp, KSPCG), "creating the inner solver");
      // To 1e-11: the vectors' residuals follow the inner solves' error
      // (at 1e-9 the residual check refused pairs of a 2,500-point sphere at
      // 5e-6 of their eigenvalue); the eigenvalues, the vectors' Rayleigh
      // quotients, are accurate to its square.
      check(KSPSetTolerances(ksp, 1e-11, 1e-50, PETSC_DEFAULT, 2000), "creating the inner solver");
      result.method = "Krylov-Schur, shift-and-invert, CG with hypre BoomerAMG";
    }
    check(PCSetType(pc, PCHYPRE), "creating the inner solver");
    check(PCHYPRESetType(pc, "boomeramg"), "creating the inner solver");
    // Coarsening and interpolation that keep the coarse levels sparse.
    default_option("-st_pc_hypre_boomeramg_coarsen_type", "HMIS");
    default_option("-st_pc_hypre_boomeramg_interp_type", "ext+i");
    default_option("-st_pc_hypre_boomeramg_P_max", "4");
    default_option("-st_pc_hypre_boomeramg_agg_nl", "1");
    default_option("-st_pc_hypre_boomeramg_strong_threshold", "0.5");
    // Few levels, the coarsest smoothed rather than solved: every level's
    // cycle waits on all processes, and on a busy machine the deep
    // hierarchy's many small levels made a cycle 16 times slower (a 1e5
    // sphere on 4 processes at load 40: 11 s with 6 levels, 270 s with
    // hypre's own count) for the same LOBPCG steps.
    const int levels = std::clamp(static_cast<int>(std::lround(std::log10(std::max<double>(n_, 10)))) + 1, 4, 12);
    default_option("-st_pc_hypre_boomeramg_max_levels", std::to_string(levels).c_str());
    default_option("-st_pc_hypre_boomeramg_relax_type_coarse", "symmetric-SOR/Jacobi");
    default_option("-st_pc_hypre_boomeramg_grid_sweeps_coarse", "4");
  }
  // PETSC_OPTIONS may change any of it (for measurements).
  check(EPSSetFromOptions(eps_), "creating the eigensolver");
  monitor_.request = &request_;
  monitor_.rank = rank_;
  monitor_.t0 = t0_;
  monitor_.lobpcg = lobpcg;
  monitor_.converged = -1;
  check(EPSMonitorSet(eps_, monitor_restart, &monitor_, nullptr), "creating the eigensolver");
  check(EPSSetUp(eps_), request_.solver == Solver::kDirect ? "factorising -Q - sigma B"
                                                           : "setting up the multigrid");
  say("%s set up (sigma = %.3g)",
      request_.solver == Solver::kDirect ? "MUMPS's factor" : "the multigrid", result.shift);
  check(EPSSolve(eps_), "solving");
  PetscInt converged = 0, its = 0;
  check(EPSGetConverged(eps_, &converged), "solving");
  check(EPSGetIterationNumber(eps_, &its), "solving");
  result.restarts = static_cast<int>(its);
  if (converged < K)
    throw Failure{"the iteration did not converge: " + std::to_string(converged) + " of " +
                  std::to_string(K) + " pairs after " + std::to_string(its) +
                  (lobpcg ? " steps" : " restarts")};
  say("%d pairs converged in %d %s", static_cast<int>(converged), static_cast<int>(its),
      lobpcg ? "steps" : "restarts");
}

void Solve::setup_and_solve(Result& result) {
  // harvo-eigs's shift: -1e-6 of the mean diagonal of C = B^{-1/2} L B^{-1/2}.
  OwnedVec diagonal;
  check(MatCreateVecs(L_, &diagonal, nullptr), "measuring L");
  check(MatGetDiagonal(L_, diagonal), "measuring L");
  check(VecPointwiseDivide(diagonal, diagonal, B_), "measuring L");
  PetscScalar trace = 0, sum_B = 0;
  check(VecSum(diagonal, &trace), "measuring L");
  check(VecSum(B_, &sum_B), "measuring L");
  diagonal.reset();
  const double mean = trace / static_cast<double>(n_);
  result.shift = -1e-6 * (mean > 0 ? mean : 1.0);
  test_.shift = result.shift;
  // SLEPc's residual |L v - mu M v| (v' M v = 1) is about sqrt(mean B)
  // times the check's |C w - mu w|.
  test_.scale = sum_B > 0 ? 1.0 / std::sqrt(sum_B / static_cast<double>(n_)) : 1.0;

  // The multigrid's matrix for the iterative mode: the surrogate (or a copy
  // of L) plus -100 sigma M, positive definite.
  if (request_.solver == Solver::kIterative) {
    if (S_.object == nullptr)
      check(MatDuplicate(L_, MAT_COPY_VALUES, &S_), "copying L for the preconditioner");
    OwnedVec shifted;
    check(VecDuplicate(B_, &shifted), "shifting the preconditioner");
    check(VecCopy(B_, shifted), "shifting the preconditioner");
    check(VecScale(shifted, -100.0 * result.shift), "shifting the preconditioner");
    check(MatDiagonalSet(S_, shifted, ADD_VALUES), "shifting the preconditioner");
  }
  bool lobpcg = request_.solver == Solver::kIterative &&
                request_.method == IterativeMethod::kLobpcg;
  if (lobpcg) {
    try {
      run(true, result);
    } catch (const Failure& f) {
      // LOBPCG's block can lose rank (LAPACK's sygvd fails) on small or
      // very regular clouds: Krylov-Schur then.
      say("LOBPCG failed (%s): Krylov-Schur instead", f.text.c_str());
      eps_.reset();
      lobpcg = false;
    }
  }
  if (!lobpcg) run(false, result);
  S_.reset();
  const int K = request_.K;
  PetscInt converged = 0;
  check(EPSGetConverged(eps_, &converged), "solving");
  // The pairs found, nearest 0 first (SLEPc sorts by distance to sigma).
  struct Pair {
    double mu;
    std::unique_ptr<OwnedVec> v;
  };
  std::vector<Pair> pool;
  auto take = [&](PetscInt count) {
    for (PetscInt k = 0; k < count; ++k) {
      Pair p;
      PetscScalar value = 0, imaginary = 0;
      check(EPSGetEigenvalue(eps_, k, &value, &imaginary), "reading the pairs");
      p.mu = value;
      p.v = std::make_unique<OwnedVec>();
      check(MatCreateVecs(L_, &*p.v, nullptr), "reading the pairs");
      check(EPSGetEigenvector(eps_, k, *p.v, nullptr), "reading the pairs");
      pool.push_back(std::move(p));
    }
    std::stable_sort(pool.begin(), pool.end(), [](const Pair& a, const Pair& b) {
      return std::fabs(a.mu) < std::fabs(b.mu);
    });
    if (pool.size() > static_cast<std::size_t>(K)) pool.resize(static_cast<std::size_t>(K));
  };
  take(converged);
  // A Krylov method from one start vector finds one member of an eigenvalue
  // repeated exactly (a symmetric grid's): the space B-orthogonal to the
  // pairs found is searched for pairs nearer 0 than the K-th, until it has
  // none (LOBPCG's block holds K + 8 vectors at once).
  for (int round = 1; !lobpcg && round <= 64; ++round) {
    const double kth = std::fabs(pool.back().mu);
    std::vector<Vec> found;
    for (const Pair& p : pool) found.push_back(*p.v);
    // The pair nearest 0 there tells whether one was missed.
    const PetscInt more = std::min<PetscInt>(1, n_ - K);
    if (more < 1) break;
    check(EPSSetDeflationSpace(eps_, static_cast<PetscInt>(found.size()), found.data()),
          "searching beside the pairs found");
    check(EPSSetDimensions(eps_, more, std::min<PetscInt>(n_ - K, std::max(2 * more, more + 15)),
                           PETSC_DEFAULT),
          "searching beside the pairs found");
    check(EPSSolve(eps_), "searching beside the pairs found");
    check(EPSGetConverged(eps_, &converged), "searching beside the pairs found");
    std::size_t nearer = 0;
    for (PetscInt k = 0; k < converged; ++k) {
      PetscScalar value = 0, imaginary = 0;
      check(EPSGetEigenvalue(eps_, k, &value, &imaginary), "searching beside the pairs found");
      if (std::fabs(value) < kth * (1 - 1e-9)) ++nearer;
    }
    say("beside the %d pairs found: %zu pair%s nearer 0 than the K-th", K, nearer,
        nearer == 1 ? "" : "s");
    if (nearer == 0) break;
    take(converged);
  }
  for (Pair& p : pool) {
    mu_.push_back(p.mu);
    vectors_.push_back(std::move(p.v));
  }
  eps_.reset();
}

void Solve::check_pairs(Result& result) {
  const int K = request_.K;
  const PetscInt m = end_ - begin_;
  // d = B^{-1/2}; |C| = max_i d_i sum_j |L_ij| d_j = max_i d_i (2 L_ii d_i - (L d)_i),
  // L's off-diagonal entries being <= 0 (Q's weights are positive).
  OwnedVec d, Ld, diagonal, Lv, Mv;
  check(VecDuplicate(B_, &d), "checking the pairs");
  check(VecCopy(B_, d), "checking the pairs");
  check(VecSqrtAbs(d), "checking the pairs");
  check(VecReciprocal(d), "checking the pairs");
  check(VecDuplicate(B_, &Ld), "checking the pairs");
  check(VecDuplicate(B_, &diagonal), "checking the pairs");
  check(VecDuplicate(B_, &Lv), "checking the pairs");
  check(VecDuplicate(B_, &Mv), "checking the pairs");
  check(MatMult(L_, d, Ld), "checking the pairs");
  check(MatGetDiagonal(L_, diagonal), "checking the pairs");
  double norm_c = 0, trace = 0;
  {
    const PetscScalar *dd = nullptr, *ld = nullptr, *ll = nullptr, *b = nullptr;
    check(VecGetArrayRead(d, &dd), "checking the pairs");
    check(VecGetArrayRead(Ld, &ld), "checking the pairs");
    check(VecGetArrayRead(diagonal, &ll), "checking the pairs");
    check(VecGetArrayRead(B_, &b), "checking the pairs");
    double most = 0, sum = 0;
    for (PetscInt i = 0; i < m; ++i) {
      most = std::max(most, dd[i] * std::fabs(2 * ll[i] * dd[i] - ld[i]));
      sum += ll[i] / b[i];
    }
    VecRestoreArrayRead(d, &dd);
    VecRestoreArrayRead(Ld, &ld);
    VecRestoreArrayRead(diagonal, &ll);
    VecRestoreArrayRead(B_, &b);
    MPI_Allreduce(&most, &norm_c, 1, MPI_DOUBLE, MPI_MAX, comm_);
    MPI_Allreduce(&sum, &trace, 1, MPI_DOUBLE, MPI_SUM, comm_);
  }
  const double mean_diag = trace / static_cast<double>(n_);

  double top = 0;
  for (double v : mu_) top = std::max(top, std::fabs(v));
  result.values.resize(static_cast<std::size_t>(K));
  result.vectors.assign(static_cast<std::size_t>(m) * K, 0.0);
  int worst = 0;
  double worst_residual = 0;
  for (int k = 0; k < K; ++k) {
    Vec v = *vectors_[k];
    // B-normalised, and signed by the largest entry of B^{1/2} v.
    check(MatMult(M_, v, Mv), "checking the pairs");
    PetscScalar vbv = 0;
    check(VecDot(v, Mv, &vbv), "checking the pairs");
    const double scale = vbv > 0 ? 1.0 / std::sqrt(vbv) : 1.0;
    struct {
      double value;
      int index;
    } mine = {-1.0, 0}, best = {-1.0, 0};
    double signed_value = 0;
    {
      const PetscScalar *x = nullptr, *b = nullptr;
      check(VecGetArrayRead(v, &x), "checking the pairs");
      check(VecGetArrayRead(B_, &b), "checking the pairs");
      for (PetscInt i = 0; i < m; ++i) {
        const double a = std::fabs(x[i] * std::sqrt(b[i]));
        if (a > mine.value) {
          mine.value = a;
          mine.index = static_cast<int>(begin_ + i);
          signed_value = x[i];
        }
      }
      VecRestoreArrayRead(v, &x);
      VecRestoreArrayRead(B_, &b);
    }
    MPI_Allreduce(&mine, &best, 1, MPI_DOUBLE_INT, MPI_MAXLOC, comm_);
    // The owner of the largest entry tells its sign.
    int owner = 0;
    {
      int here = best.index >= begin_ && best.index < end_ ? rank_ : 0;
      MPI_Allreduce(&here, &owner, 1, MPI_INT, MPI_MAX, comm_);
    }
    MPI_Bcast(&signed_value, 1, MPI_DOUBLE, owner, comm_);
    check(VecScale(v, signed_value < 0 ? -scale : scale), "checking the pairs");

    // mu = v' L v (v' M v = 1), the Rayleigh quotient: its error is of the
    // order of the residual squared, also after inexact inner solves. Then
    // r = |B^{-1/2} (L v - mu B v)|.
    check(MatMult(L_, v, Lv), "checking the pairs");
    check(MatMult(M_, v, Mv), "checking the pairs");
    PetscScalar vlv = 0, vmv = 1;
    check(VecDot(v, Lv, &vlv), "checking the pairs");
    check(VecDot(v, Mv, &vmv), "checking the pairs");
    mu_[k] = vlv / vmv;
    check(VecAXPY(Lv, -mu_[k], Mv), "checking the pairs");
    check(VecPointwiseMult(Lv, Lv, d), "checking the pairs");
    PetscReal residual = 0;
    check(VecNorm(Lv, NORM_2, &residual), "checking the pairs");
    const double over = std::max({std::fabs(mu_[k]), 1e-3 * top, 1e-12 * mean_diag});
    double rho = residual / (over > 0 ? over : 1.0);
    if (norm_c > 0) rho = std::min(rho, residual / (1e-6 * norm_c));
    result.max_residual = std::max(result.max_residual, static_cast<double>(residual));
    if (!(rho <= result.max_relative_residual)) {
      result.max_relative_residual = rho;
      worst = k;
      worst_residual = residual;
    }
    result.values[k] = mu_[k] < 0 ? 0.0 : -mu_[k];
    const PetscScalar* x = nullptr;
    check(VecGetArrayRead(v, &x), "checking the pairs");
    std::copy(x, x + m, result.vectors.begin() + static_cast<std::ptrdiff_t>(k) * m);
    VecRestoreArrayRead(v, &x);
  }
  vectors_.clear();
  // The Rayleigh quotients in ascending |mu| (a cluster's order may change
  // in the last bits).
  std::vector<int> order(static_cast<std::size_t>(K));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::fabs(mu_[a]) < std::fabs(mu_[b]); });
  {
    std::vector<double> values(result.values), vectors(result.vectors);
    for (int k = 0; k < K; ++k) {
      result.values[k] = values[order[k]];
      std::copy(vectors.begin() + static_cast<std::ptrdiff_t>(order[k]) * m,
                vectors.begin() + static_cast<std::ptrdiff_t>(order[k] + 1) * m,
                result.vectors.begin() + static_cast<std::ptrdiff_t>(k) * m);
    }
  }
  if (!(result.max_relative_residual <= 1e-6)) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "eigenpair %d of %d (lambda = %.6g) is not accurate: its residual %.3g is %.3g "
                  "of |lambda| (at most 1e-6 is accepted, or 1e-12 of the matrix's scale %.3g)",
                  worst, K, -mu_[worst], worst_residual, result.max_relative_residual, norm_c);
    throw Failure{text};
  }
}

}  // namespace

namespace {

// BLAS threads (OpenBLAS's, and OpenMP's where MUMPS's kernels use it): one
// per process when several share a machine (the processes are the
// parallelism); a lone process gets the cores the load average leaves free
// plus 2, 1 to 4 and at most half the cores. Spinning BLAS threads beyond
// the free cores made a factorisation of 20,000 points 6 times slower.
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS set by the user is left alone.
void limit_blas_threads() {
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr || std::getenv("OMP_NUM_THREADS") != nullptr)
    return;
  int here = 1;
  MPI_Comm local;
  if (MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local) ==
      MPI_SUCCESS) {
    MPI_Comm_size(local, &here);
    MPI_Comm_free(&local);
  }
  int threads = 1;
  if (here == 1) {
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    double load = 0;
    if (getloadavg(&load, 1) != 1) load = 0;
    const long free = std::max(0L, cores - static_cast<long>(std::ceil(load)));
    threads = static_cast<int>(std::clamp(free + 2, 1L, std::max(1L, std::min(4L, cores / 2))));
  }
  typedef void (*SetThreads)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
    set(threads);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
    set(threads);
}

}  // namespace

bool start(std::string& error) {
  limit_blas_threads();
  // harvo's own stop handlers stay; PETSc's errors come back as codes.
  PetscOptionsSetValue(nullptr, "-no_signal_handler", nullptr);
  const PetscErrorCode code = SlepcInitialize(nullptr, nullptr, nullptr, nullptr);
  if (code != 0) {
    error = "could not start PETSc and SLEPc (error " + std::to_string(code) + ")";
    return false;
  }
  PetscPushErrorHandler(PetscReturnErrorHandler, nullptr);
  return true;
}

void finish() { SlepcFinalize(); }

bool solve(MPI_Comm comm, LocalRows&& rows, std::vector<double>&& B_local, const Request& request,
           Result& result, std::string& error, bool fail_here) {
  Solve run(comm, request);
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  // Each stage ends with the agreement of all processes.
  auto stage = [&](auto&& step) {
    bool well = true;
    try {
      step();
    } catch (const Failure& f) {
      error = f.text;
      well = false;
    } catch (const std::bad_alloc&) {
      error = "out of memory on rank " + std::to_string(rank);
      well = false;
    }
    return all_well(comm, well, error);
  };
  if (!stage([&] {
        // The surrogate's weights per row for the iterative mode's
        // multigrid (0: the multigrid of L itself).
        PetscInt keep = 16;
        PetscBool set = PETSC_FALSE;
        check(PetscOptionsGetInt(nullptr, nullptr, "-eigs_surrogate_keep", &keep, &set),
              "PETSc options");
        run.set_surrogate(request.solver == Solver::kIterative ? std::max<PetscInt>(0, keep) : 0);
        run.assemble(rows, B_local, result);
      }))
    return false;
  if (!stage([&] {
        if (fail_here) throw Failure{"rank " + std::to_string(rank) + " failed (test)"};
      }))
    return false;
  if (!stage([&] { run.setup_and_solve(result); })) return false;
  return stage([&] { run.check_pairs(result); });
}

double direct_factor_bytes(double n, double entries) {
  if (n < 2) return 0;
  const double per_row = entries / n;
  // 1,440 factor entries per row at n = 1e6 and 127 entries per row, in
  // proportion to the row's entries and to log2 n; 8 bytes each, and
  // MUMPS's working space (about a third more).
  const double factor_entries = n * per_row * (1440.0 / 127.0) * std::log2(n) / std::log2(1e6);
  return factor_entries * 8.0 * 1.35;
}

}  // namespace harvo::mpi_eigs
