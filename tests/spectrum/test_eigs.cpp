// harvo-eigs: symmetrisation of Q, the shift-invert solve against a dense
// oracle and an exact case, the PLY writer read back, the command line's bad
// inputs, and the spectrum of a sampled unit sphere through harvo.
#include <cholmod.h>
#include <dlfcn.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>

#include "api/model_operator.h"
#include "io/staged_output.h"
#include "tests/fixtures.h"
#include "spectrum/eigs_io.h"
#include "spectrum/eigs_solver.h"
#include "spectrum/nested_dissection.h"
#include "spectrum/ply_writer.h"
#include "spectrum/png_writer.h"

using fixtures::file_exists;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
using harvo::eigs::QTriplets;
using harvo::eigs::SparseMatrix;

namespace {

// The solver's dense products go to the shared BLAS: with OpenBLAS's default
// of a thread per core, which spin between calls, the many small problems
// here ran several times slower on a busy machine. One thread for this
// process (the programs it runs choose their own).
const bool one_blas_thread = [] {
  typedef void (*SetThreads)(int);
  const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (set) set(1);
  return set != nullptr;
}();

fixtures::Run run_eigs(const std::vector<std::string>& args, const TempDir& dir) {
  return fixtures::run_command(std::string("'") + HARVO_EIGS_BINARY + "'", args, dir);
}

// All numbers of a text file, line by line.
std::vector<std::vector<double>> read_rows(const std::string& path) {
  std::vector<std::vector<double>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::vector<double> row;
    double v;
    while (s >> v) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

QTriplets triplets(const std::vector<fixtures::Triplet>& t) {
  QTriplets q;
  for (const fixtures::Triplet& x : t) {
    q.row.push_back(x.i - 1);
    q.col.push_back(x.j - 1);
    q.value.push_back(x.v);
    q.n = std::max(q.n, std::max(x.i, x.j));
  }
  return q;
}

// -Q of a seeded random weighted graph on n vertices: a ring (so it is
// connected) plus random chords, weights in [0.1, 2].
Eigen::MatrixXd random_laplacian(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> w(0.1, 2.0);
  std::uniform_int_distribution<int> pick(0, n - 1);
  Eigen::MatrixXd L = Eigen::MatrixXd::Zero(n, n);
  auto add = [&](int i, int j, double v) {
    L(i, j) -= v;
    L(j, i) -= v;
    L(i, i) += v;
    L(j, j) += v;
  };
  for (int i = 0; i < n; ++i) add(i, (i + 1) % n, w(rng));
  for (int c = 0; c < 2 * n; ++c) {
    const int i = pick(rng), j = pick(rng);
    if (i != j) add(i, j, w(rng));
  }
  return L;
}

}  // namespace

TEST(EigsSymmetrise, AveragesWithTheTransposeSumsRepeatsAndResetsTheDiagonal) {
  // {1,2} stored from both sides; {1,3} from one side; (3,4) twice (summed to
  // 1) with (4,3) = 3; a stored diagonal that must be dropped.
  const QTriplets q = triplets({{1, 2, 2.0},
                                {2, 1, 2.0},
                                {1, 3, 1.0},
                                {3, 4, 0.5},
                                {3, 4, 0.5},
                                {4, 3, 3.0},
                                {1, 1, -99.0}});
  const harvo::eigs::SymmetrisedQ s = harvo::eigs::symmetrise_q(q, 4);
  EXPECT_EQ(s.pairs, 3u);
  EXPECT_EQ(s.one_sided, 1u);
  Eigen::Matrix4d expected;
  expected << -2.5, 2, 0.5, 0,  //
      2, -2, 0, 0,              //
      0.5, 0, -2.5, 2,          //
      0, 0, 2, -2;
  EXPECT_EQ(Eigen::Matrix4d(Eigen::MatrixXd(s.Q)), expected);
}

TEST(EigsSolver, MatchesDenseGeneralisedEigenproblemAndIsBOrthonormal) {
  const int n = 60, K = 10;
  const Eigen::MatrixXd L = random_laplacian(n, 42);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> area(0.5, 2.0);
  std::vector<double> B(n);
  for (double& b : B) b = area(rng);
  const Eigen::VectorXd b = Eigen::Map<Eigen::VectorXd>(B.data(), n);
  const SparseMatrix Q = (-L).sparseView();

  harvo::eigs::Spectrum s;
  std::string error;
  ASSERT_TRUE(harvo::eigs::solve_spectrum(Q, B, K, {}, s, error)) << error;
  ASSERT_EQ(s.values.size(), std::size_t(K));
  EXPECT_LT(s.shift, 0.0);

  // Oracle: L x = mu diag(B) x densely, mu ascending = -lambda.
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> dense(L,
                                                                  Eigen::MatrixXd(b.asDiagonal()));
  const Eigen::Map<const Eigen::MatrixXd> V(s.vectors.data(), n, K);
  const Eigen::MatrixXd gram = V.transpose() * b.asDiagonal() * V;
  EXPECT_LT((gram - Eigen::MatrixXd::Identity(K, K)).cwiseAbs().maxCoeff(), 1e-10);
  for (int k = 0; k < K; ++k) {
    EXPECT_LE(s.values[k], 0.0);
    EXPECT_NEAR(-s.values[k], dense.eigenvalues()[k], 1e-9 * (1 + dense.eigenvalues()[k])) << k;
    // Same eigenvector up to sign (the random weights make the eigenvalues
    // simple), and the sign chosen makes the largest entry positive.
    const double overlap = V.col(k).dot(b.asDiagonal() * dense.eigenvectors().col(k));
    EXPECT_NEAR(std::fabs(overlap), 1.0, 1e-8) << k;
    EXPECT_GT(V.col(k).maxCoeff(), -V.col(k).minCoeff() - 1e-12) << k;
    const Eigen::VectorXd r = Q * V.col(k) - s.values[k] * (b.asDiagonal() * V.col(k));
    EXPECT_LT(r.norm(), 1e-8) << k;
  }
  EXPECT_LT(s.max_residual, 1e-8);
}

TEST(EigsSolver, CycleGraphWithUniformAreaHasItsClosedFormSpectrum) {
  // Unit weights around a cycle of n points, every area 2: lambda_k =
  // -(2 - 2 cos(2 pi k / n)) / 2, k = 0, 1, 1, 2, 2, ...
  const int n = 40, K = 7;
  std::vector<Eigen::Triplet<double, int>> t;
  for (int i = 0; i < n; ++i) {
    t.emplace_back(i, (i + 1) % n, 1.0);
    t.emplace_back((i + 1) % n, i, 1.0);
    t.emplace_back(i, i, -2.0);
  }
  SparseMatrix Q(n, n);
  Q.setFromTriplets(t.begin(), t.end());
  harvo::eigs::Spectrum s;
  std::string error;
  ASSERT_TRUE(harvo::eigs::solve_spectrum(Q, std::vector<double>(n, 2.0), K, {}, s, error))
      << error;
  const int mode[K] = {0, 1, 1, 2, 2, 3, 3};
  const double pi = std::acos(-1.0);
  for (int k = 0; k < K; ++k)
    EXPECT_NEAR(s.values[k], -(1.0 - std::cos(2 * pi * mode[k] / n)), 1e-12) << k;
  // The constant eigenvector, B-normalised: 1 / sqrt(sum B).
  for (int i = 0; i < n; ++i) EXPECT_NEAR(s.vectors[i], 1.0 / std::sqrt(2.0 * n), 1e-12);
}

namespace {

// Q of the periodic N x N grid with unit weights, as triplets.
std::vector<Eigen::Triplet<double, int>> periodic_grid(int N) {
  std::vector<Eigen::Triplet<double, int>> t;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      const int p = i * N + j;
      for (const int q : {((i + 1) % N) * N + j, i * N + (j + 1) % N}) {
        t.emplace_back(p, q, 1.0);
        t.emplace_back(q, p, 1.0);
      }
      t.emplace_back(p, p, -4.0);
    }
  return t;
}

// Areas varied by up to 10 %, seeded.
std::vector<double> varied_areas(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> area(0.9, 1.1);
  std::vector<double> B(n);
  for (double& x : B) x = area(rng);
  return B;
}

}  // namespace

// Eigenpairs of a periodic 40 x 40 grid with unit weights. With unit areas,
// lambda = -(4 - 2 cos(2 pi a / 40) - 2 cos(2 pi b / 40)) comes in exactly
// repeated clusters of 4 and 8, which must be found in full, for few and
// many pairs and also by the fallback iteration (a Krylov method from a
// single start vector finds only one member of an exactly repeated
// eigenvalue); with areas varied by up to 10 % the fallback gives the first
// iteration's values and eigenspaces. Both with the output's normalisation.
TEST(EigsSolver, RepeatedClustersAreFoundInFullByEveryIteration) {
  const int N = 40, n = N * N;
  const std::vector<Eigen::Triplet<double, int>> t = periodic_grid(N);
  SparseMatrix Q(n, n);
  Q.setFromTriplets(t.begin(), t.end());
  const double pi = std::acos(-1.0);
  std::vector<double> exact;
  for (int a = 0; a < N; ++a)
    for (int b = 0; b < N; ++b)
      exact.push_back(4 - 2 * std::cos(2 * pi * a / N) - 2 * std::cos(2 * pi * b / N));
  std::sort(exact.begin(), exact.end());

  auto check_normalised = [&](const harvo::eigs::Spectrum& s, const std::vector<double>& B, int K,
                              const std::string& label) {
    const Eigen::Map<const Eigen::MatrixXd> V(s.vectors.data(), n, K);
    const Eigen::Map<const Eigen::VectorXd> bv(B.data(), n);
    EXPECT_LT((V.transpose() * bv.asDiagonal() * V - Eigen::MatrixXd::Identity(K, K))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-10)
        << label;
    for (int k = 0; k < K; ++k) {
      // The sign: B^{1/2} v's largest-magnitude entry is positive.
      const Eigen::VectorXd w = bv.cwiseSqrt().cwiseProduct(V.col(k));
      Eigen::Index big = 0;
      w.cwiseAbs().maxCoeff(&big);
      EXPECT_GT(w[big], 0.0) << label << " " << k;
      const Eigen::VectorXd r = Q * V.col(k) - s.values[k] * (bv.asDiagonal() * V.col(k));
      EXPECT_LT(r.norm(), 1e-8) << label << " " << k;
    }
  };

  std::string error;
  const std::vector<double> unit(n, 1.0);
  // K = 11 ends inside a cluster of 4 (k = 9..12), 16 and 36 inside
  // clusters of 8 (k = 13..20, 29..36).
  for (const int K : {11, 16, 36})
    for (const bool fallback : {false, true}) {
      const std::string label = "K = " + std::to_string(K) + (fallback ? ", fallback" : "");
      harvo::eigs::SpectrumOptions options;
      options.fallback_only = fallback;
      harvo::eigs::Spectrum s;
      ASSERT_TRUE(harvo::eigs::solve_spectrum(Q, unit, K, options, s, error)) << label << error;
      EXPECT_EQ(s.method, fallback ? "block Lanczos (fallback)" : "block Lanczos") << label;
      for (int k = 0; k < K; ++k) EXPECT_NEAR(-s.values[k], exact[k], 1e-10) << label << " " << k;
      check_normalised(s, unit, K, label);
    }

  const int K = 36;
  const std::vector<double> B = varied_areas(n, 11);
  harvo::eigs::SpectrumOptions fallback;
  fallback.fallback_only = true;
  harvo::eigs::Spectrum sb, ss;
  ASSERT_TRUE(harvo::eigs::solve_spectrum(Q, B, K, {}, sb, error)) << error;
  ASSERT_TRUE(harvo::eigs::solve_spectrum(Q, B, K, fallback, ss, error)) << error;
  check_normalised(sb, B, K, "varied areas");
  const Eigen::Map<const Eigen::MatrixXd> Vb(sb.vectors.data(), n, K), Vs(ss.vectors.data(), n, K);
  const Eigen::Map<const Eigen::VectorXd> bv(B.data(), n);
  for (int k = 0; k < K; ++k)
    EXPECT_NEAR(sb.values[k], ss.values[k], 1e-9 * std::fabs(ss.values[k]) + 1e-12) << k;
  // Groups of values within 1e-6 of each other span the same space (the
  // last group may go on past K and is left out).
  for (int k = 0; k < K;) {
    int e = k + 1;
    while (e < K && ss.values[e - 1] - ss.values[e] < 1e-6 * std::fabs(ss.values[e])) ++e;
    if (e == K) break;
    const Eigen::MatrixXd Us = Vs.middleCols(k, e - k), Ub = Vb.middleCols(k, e - k);
    EXPECT_LT((Ub - Us * (Us.transpose() * (bv.asDiagonal() * Ub))).norm(), 1e-6) << k;
    k = e;
  }
}

// Values repeated more often than a block is wide, unit areas, by the first
// iteration and by the fallback. 12 separate unit-weight cycles of 80
// points: lambda = 0 twelve times (one constant per cycle), then
// -(2 - 2 cos(2 pi / 80)) 24 times; a block holds only 8 (16 in the
// fallback) of the 24 at once, and the search of the space orthogonal to the
// pairs found supplies the rest. The complete graph on 500 points: 0, then
// -500 499 times; its Krylov space is invariant after one step, so the
// iteration must go on from new directions.
TEST(EigsSolver, AValueRepeatedMoreOftenThanTheBlockIsWideIsFoundInFull) {
  const int cycles = 12, length = 80, points = 500;
  std::vector<Eigen::Triplet<double, int>> ring, complete;
  for (int c = 0; c < cycles; ++c)
    for (int i = 0; i < length; ++i) {
      const int p = c * length + i, q = c * length + (i + 1) % length;
      ring.emplace_back(p, q, 1.0);
      ring.emplace_back(q, p, 1.0);
      ring.emplace_back(p, p, -2.0);
    }
  for (int i = 0; i < points; ++i)
    for (int j = 0; j < points; ++j) complete.emplace_back(i, j, i == j ? 1.0 - points : 1.0);
  struct Case {
    const char* name;
    const std::vector<Eigen::Triplet<double, int>>* triplets;
    int n, K, zeros;
    double next;  // -lambda after the zeros
  } cases[] = {
      {"12 cycles", &ring, cycles * length, 36, cycles,
       2 - 2 * std::cos(2 * std::acos(-1.0) / length)},
      {"complete graph", &complete, points, 10, 1, double(points)},
  };
  for (const Case& c : cases)
    for (const bool fallback : {false, true}) {
      const std::string label = std::string(c.name) + (fallback ? ", fallback" : "");
      SparseMatrix Q(c.n, c.n);
      Q.setFromTriplets(c.triplets->begin(), c.triplets->end());
      harvo::eigs::SpectrumOptions options;
      options.fallback_only = fallback;
      harvo::eigs::Spectrum s;
      std::string error;
      ASSERT_TRUE(
          harvo::eigs::solve_spectrum(Q, std::vector<double>(c.n, 1.0), c.K, options, s, error))
          << label << ": " << error;
      EXPECT_NE(s.method, "dense") << label;
      for (int k = 0; k < c.K; ++k)
        // Eigenvalues come to about 1e-10 relative (the convergence test);
        // the factor's ordering moves the rounding, hence 1e-9.
        EXPECT_NEAR(-s.values[k], k < c.zeros ? 0.0 : c.next, 1e-9 * c.next) << label << " " << k;
      const Eigen::Map<const Eigen::MatrixXd> V(s.vectors.data(), c.n, c.K);
      EXPECT_LT((V.transpose() * V - Eigen::MatrixXd::Identity(c.K, c.K)).cwiseAbs().maxCoeff(),
                1e-10)
          << label;
      EXPECT_LT(s.max_residual, 1e-8 * c.next) << label;
    }
}

// Pairs from a loose convergence test (1e-3) are caught by their residual
// against Q itself: without refinement they are refused with the pair named;
// with it, they come back accurate.
TEST(EigsSolver, InaccuratePairsAreRefinedOrRefused) {
  const int N = 30, n = N * N, K = 13;
  const std::vector<Eigen::Triplet<double, int>> t = periodic_grid(N);
  SparseMatrix Q(n, n);
  Q.setFromTriplets(t.begin(), t.end());
  const std::vector<double> B = varied_areas(n, 5);
  std::string error;
  harvo::eigs::Spectrum accurate;
  ASSERT_TRUE(harvo::eigs::solve_spectrum(Q, B, K, {}, accurate, error)) << error;
  EXPECT_LT(accurate.max_relative_residual, 1e-8);

  harvo::eigs::SpectrumOptions loose;
  loose.tolerance = 1e-3;
  loose.max_refinements = 0;
  harvo::eigs::Spectrum s;
  EXPECT_FALSE(harvo::eigs::solve_spectrum(Q, B, K, loose, s, error));
  EXPECT_NE(error.find("is not accurate: its residual"), std::string::npos) << error;
  EXPECT_NE(error.find(" of 13 (lambda = -"), std::string::npos) << error;

  loose.max_refinements = 30;
  ASSERT_TRUE(harvo::eigs::solve_spectrum(Q, B, K, loose, s, error)) << error;
  EXPECT_GT(s.refinements, 0);
  EXPECT_LE(s.max_relative_residual, 1e-8);
  for (int k = 0; k < K; ++k)
    EXPECT_NEAR(s.values[k], accurate.values[k], 1e-8 * std::fabs(accurate.values[k]) + 1e-12) << k;

  // An unreachable convergence test: both iterations give up after their
  // restarts, with the counts.
  harvo::eigs::SpectrumOptions never;
  never.tolerance = -1.0;
  never.max_restarts = 1;
  EXPECT_FALSE(harvo::eigs::solve_spectrum(Q, B, K, never, s, error));
  EXPECT_NE(error.find("did not converge ("), std::string::npos) << error;
  EXPECT_NE(error.find("1 restarts of the fallback"), std::string::npos) << error;
}

// The factor's entries for the lower triangle (p, i) under the order perm,
// or under CHOLMOD's own METIS ordering when perm is empty.
double factor_entries(std::vector<SuiteSparse_long>& p, std::vector<SuiteSparse_long>& i,
                      std::vector<int64_t> perm) {
  cholmod_common cm;
  cholmod_l_start(&cm);
  cm.print = 0;
  cm.supernodal = CHOLMOD_SUPERNODAL;
  cm.nmethods = 1;
  cm.method[0].ordering = perm.empty() ? CHOLMOD_METIS : CHOLMOD_GIVEN;
  cholmod_sparse A;
  std::memset(&A, 0, sizeof A);
  A.nrow = A.ncol = p.size() - 1;
  A.nzmax = i.size();
  A.p = p.data();
  A.i = i.data();
  A.stype = -1;
  A.itype = CHOLMOD_LONG;
  A.xtype = CHOLMOD_PATTERN;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  std::vector<SuiteSparse_long> given(perm.begin(), perm.end());
  cholmod_factor* L = perm.empty() ? cholmod_l_analyze(&A, &cm)
                                   : cholmod_l_analyze_p(&A, given.data(), nullptr, 0, &cm);
  const double lnz = L ? cm.lnz : -1;
  cholmod_l_free_factor(&L, &cm);
  cholmod_l_finish(&cm);
  return lnz;
}

// The ordering's separators and parts: on a scrambled 150 x 150 grid graph
// (8 neighbours) with isolated vertices, split down to parts of 2000, the
// order is a permutation, the same on every call, and its factor about as
// sparse as METIS_NodeND's of the whole graph (and far from the scrambled
// order's).
TEST(EigsOrdering, NestedDissectionIsAStablePermutationWithMetisFill) {
  if (!harvo::eigs::nested_dissection_available()) GTEST_SKIP() << "built without metis.h";
  const int m = 150, isolated = 40, n = m * m + isolated;
  std::vector<int> label(n);
  std::iota(label.begin(), label.end(), 0);
  std::shuffle(label.begin(), label.end(), std::mt19937(5));
  std::vector<std::vector<SuiteSparse_long>> column(n);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b)
      for (int da = 0; da <= 1; ++da)
        for (int db = -1; db <= 1; ++db) {
          if (a + da >= m || b + db < 0 || b + db >= m || (da == 0 && db <= 0)) continue;
          const int u = label[a * m + b], v = label[(a + da) * m + b + db];
          column[std::min(u, v)].push_back(std::max(u, v));
        }
  std::vector<SuiteSparse_long> p(1, 0), i;
  for (int j = 0; j < n; ++j) {
    column[j].push_back(j);  // the diagonal, which the ordering ignores
    std::sort(column[j].begin(), column[j].end());
    i.insert(i.end(), column[j].begin(), column[j].end());
    p.push_back(static_cast<SuiteSparse_long>(i.size()));
  }
  std::vector<int64_t> perm, again;
  std::string error;
  ASSERT_TRUE(harvo::eigs::nested_dissection(n, p.data(), i.data(), perm, error, 2000)) << error;
  ASSERT_TRUE(harvo::eigs::nested_dissection(n, p.data(), i.data(), again, error, 2000)) << error;
  EXPECT_TRUE(perm == again);
  std::vector<int64_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int64_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0);
  ASSERT_TRUE(sorted == identity);

  const double ours = factor_entries(p, i, perm), metis = factor_entries(p, i, {});
  EXPECT_GT(metis, 0);
  EXPECT_LT(ours, 1.15 * metis);
  EXPECT_LT(ours, 0.2 * factor_entries(p, i, identity));
}

TEST(EigsSolver, RejectsWhatItCannotSolve) {
  const int n = 5;
  SparseMatrix good = (-random_laplacian(n, 3)).sparseView();
  SparseMatrix indefinite = good;
  indefinite.coeffRef(0, 0) += 10.0;  // a positive eigenvalue of Q
  // A cycle too large for the dense solve, with K past a quarter of it.
  const int ring = 4100;
  std::vector<Eigen::Triplet<double, int>> t;
  for (int i = 0; i < ring; ++i) {
    t.emplace_back(i, (i + 1) % ring, 1.0);
    t.emplace_back((i + 1) % ring, i, 1.0);
    t.emplace_back(i, i, -2.0);
  }
  SparseMatrix cycle(ring, ring);
  cycle.setFromTriplets(t.begin(), t.end());
  SparseMatrix indefinite_cycle = cycle;
  indefinite_cycle.coeffRef(7, 7) += 10.0;
  struct Case {
    const char* name;
    const SparseMatrix* Q;
    std::vector<double> B;
    int K;
    const char* message;
  } cases[] = {
      {"K = 0", &good, std::vector<double>(n, 1.0), 0, "must lie in 1..4"},
      {"K = n", &good, std::vector<double>(n, 1.0), n, "must lie in 1..4"},
      {"B too short", &good, std::vector<double>(n - 1, 1.0), 2, "B holds 4 values"},
      {"B entry zero", &good, {1, 1, 0, 1, 1}, 2, "B entry 3"},
      {"Q not negative semidefinite", &indefinite, std::vector<double>(n, 1.0), 2,
       "not negative semidefinite"},
      {"K past a quarter of n", &cycle, std::vector<double>(ring, 1.0), 1010,
       "K = 1010 is too many eigenpairs of 4100 points for the iteration (at most 1001)"},
      {"Q not negative semidefinite, past the dense solve", &indefinite_cycle,
       std::vector<double>(ring, 1.0), 4, "not negative semidefinite"},
  };
  // Both solvers refuse the same inputs with the same words.
  for (const auto solver : {harvo::eigs::Solver::kDirect, harvo::eigs::Solver::kIterative})
    for (const Case& c : cases) {
      harvo::eigs::SpectrumOptions options;
      options.solver = solver;
      harvo::eigs::Spectrum s;
      std::string error;
      const std::string label =
          std::string(c.name) + (solver == harvo::eigs::Solver::kIterative ? ", iterative" : "");
      EXPECT_FALSE(harvo::eigs::solve_spectrum(*c.Q, c.B, c.K, options, s, error)) << label;
      EXPECT_NE(error.find(c.message), std::string::npos) << label << ": " << error;
    }
}

// The eigenvector file, formatted in bands of rows on threads, is the text
// of one "%.17g" per value in row order, also past many bands (40,000 rows).
TEST(EigsIo, EigenvectorFileHoldsEveryRowInOrder) {
  TempDir dir;
  const std::size_t n = 40000, k = 3;
  std::vector<double> v(n * k);
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double& x : v) x = u(rng) * std::pow(10.0, static_cast<int>(u(rng) * 30));
  v[5] = 0.0;
  v[n + 7] = -1e-300;
  std::string expected;
  char number[40];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      std::snprintf(number, sizeof number, j + 1 < k ? "%.17g " : "%.17g\n", v[j * n + i]);
      expected += number;
    }
  std::string error;
  ASSERT_TRUE(harvo::eigs::write_eigenvectors(dir.file("v.txt"), v, n, k, error)) << error;
  EXPECT_TRUE(read_file(dir.file("v.txt")) == expected);
  EXPECT_FALSE(harvo::eigs::write_eigenvectors(dir.file("v.txt"), v, n, k + 1, error));
  EXPECT_NE(error.find("expected 40000 x 4"), std::string::npos) << error;
}

TEST(EigsPly, BinaryFileReadsBackWithTheRampColours) {
  TempDir dir;
  const std::vector<std::vector<double>> v = {
      {0, 0, 0}, {1.5, -2, 3}, {0.25, 0.5, 0.75}, {-1, -1, -1}, {1e3, 2e-3, -7}};
  const double values[] = {-2.0, 2.0, 0.0, 1.0, -0.5};  // min -2, max 2
  std::string error;
  const std::string path = dir.file("f.ply");
  ASSERT_TRUE(harvo::eigs::write_coloured_ply(path, v, values, 5, "test\nfunction", error))
      << error;

  const std::string bytes = read_file(path);
  const std::string header =
      "ply\nformat binary_little_endian 1.0\ncomment test function\n"
      "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\n"
      "element face 0\nproperty list uchar int vertex_indices\nend_header\n";
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  ASSERT_EQ(bytes.size(), header.size() + 5 * 15);  // no face records
  // The ends and the middle of the range: blue, red, green.
  const std::uint8_t end_rgb[3][3] = {{0, 0, 255}, {255, 0, 0}, {0, 255, 0}};
  for (int i = 0; i < 5; ++i) {
    const unsigned char* rec =
        reinterpret_cast<const unsigned char*>(bytes.data() + header.size() + 15 * i);
    for (int c = 0; c < 3; ++c) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= std::uint32_t(rec[4 * c + b]) << (8 * b);
      float f;
      std::memcpy(&f, &bits, 4);
      EXPECT_EQ(f, static_cast<float>(v[i][c])) << i << " " << c;
    }
    std::uint8_t rgb[3];
    harvo::eigs::ramp_colour(values[i], -2.0, 2.0, rgb);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(rec[12 + c], rgb[c]) << i << " " << c;
      if (i < 3) {
        EXPECT_EQ(rgb[c], end_rgb[i][c]) << i << " " << c;
      }
    }
  }
  // A length mismatch is refused.
  EXPECT_FALSE(harvo::eigs::write_coloured_ply(dir.file("g.ply"), v, values, 4, "", error));
  EXPECT_NE(error.find("5 vertices"), std::string::npos) << error;
}

TEST(EigsPng, ThreeViewsDecodeWithTheRampColoursWherePointsAre) {
  // Points at corners of the unit cube, seen at known places: (1, 0, 0) has
  // the maximum value (red), (0, 1, 0) the minimum (blue), (0, 0, 1) and
  // (1, 0, 1) the middle (green); (1, 0, 1) hides (1, 0, 0) in the front view.
  const std::vector<std::vector<double>> v = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}};
  const double values[] = {2.0, -2.0, 0.0, 0.0};
  const double areas[] = {0.01, 0.01, 0.01, 0.01};
  TempDir dir;
  const std::string path = dir.file("f.png");
  harvo::eigs::PictureSize size;
  size.panel = 100;
  std::string error;
  ASSERT_TRUE(harvo::eigs::write_picture_png(path, v, values, areas, 4, size, error)) << error;

  int w = 0, h = 0, channels = 0;
  unsigned char* px = stbi_load(path.c_str(), &w, &h, &channels, 3);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 100);
  // The dominant channel at pixel (col, row) of panel p: 0 red, 1 green,
  // 2 blue, -1 white background.
  auto dominant = [&](int p, int col, int row) {
    const unsigned char* c = px + 3 * (row * w + p * 100 + col);
    if (c[0] == 255 && c[1] == 255 && c[2] == 255) return -1;
    return static_cast<int>(std::max_element(c, c + 3) - c);
  };
  // 90 px per unit around the centre (50, 50) of each panel, so a
  // coordinate 1 lies at 95 and 0 at 5. Front: x right, y up; side: -z
  // right, y up; top: x right, -z up.
  struct Spot {
    int panel, col, row, channel;
  } spots[] = {
      {0, 95, 95, 1}, {0, 5, 5, 2},  {0, 5, 95, 1},  // front: the nearer green hides red
      {1, 95, 95, 0}, {1, 95, 5, 2}, {1, 5, 95, 1},  // side
      {2, 95, 5, 0},  {2, 5, 5, 2},  {2, 5, 95, 1},  // top
  };
  for (const Spot& p : spots)
    EXPECT_EQ(dominant(p.panel, p.col, p.row), p.channel)
        << "panel " << p.panel << " at " << p.col << ", " << p.row;
  EXPECT_EQ(dominant(0, 50, 50), -1);  // nothing at the centre
  stbi_image_free(px);

  EXPECT_FALSE(harvo::eigs::write_picture_png(dir.file("g.png"), v, values, areas, 3, size, error));
  EXPECT_NE(error.find("4 vertices"), std::string::npos) << error;
  EXPECT_FALSE(
      harvo::eigs::write_picture_png(dir.file("none/g.png"), v, values, areas, 4, size, error));
  EXPECT_NE(error.find("cannot write the PNG file"), std::string::npos) << error;
}

TEST(EigsCommandLine, BadInputsGiveAMessageAndNoOutput) {
  TempDir dir;
  // A valid 4-point problem (a weighted path 1-2-3-4).
  const std::string good_q =
      "1 2 1.0\n2 1 1.0\n2 3 2.0\n3 2 2.0\n3 4 1.0\n4 3 1.0\n"
      "1 1 -1.0\n2 2 -3.0\n3 3 -3.0\n4 4 -1.0\n";
  const std::string good_b = "1.0 1.0 1.0 1.0 ";
  const std::string model = "Vertex 1 0 0 0\nVertex 2 1 0 0\nVertex 3 2 0 0\nVertex 4 3 0 0\n";
  struct Case {
    const char* name;
    std::string q, b;               // file contents; "-" for no file
    std::vector<std::string> args;  // after QFILE BFILE; "OUT" stands for the prefix
    int status;
    std::string message;
  } cases[] = {
      // The reader's refusals reach the command line as they are (the whole
      // table of malformed files is in test_result_reader.cpp).
      {"no Q file", "-", good_b, {"2", "OUT"}, 1, "cannot open the Q file"},
      {"no B file", good_q, "-", {"2", "OUT"}, 1, "cannot open the B file"},
      {"Q a directory", "DIR", good_b, {"2", "OUT"}, 1, "is a directory"},
      {"value not finite",
       "1 2 nan\n",
       good_b,
       {"2", "OUT"},
       1,
       "line 1: value \"nan\" is not a finite number"},
      {"B entry zero",
       good_q,
       "1.0 0.0 1.0 1.0 ",
       {"2", "OUT"},
       1,
       "value 2 \"0.0\" is not greater than 0"},
      {"Q cut short after row 2",
       good_q.substr(0, good_q.find("3 3")),
       good_b,
       {"2", "OUT"},
       1,
       "row 3 has no diagonal element"},
      {"B empty", good_q, "", {"2", "OUT"}, 1, "holds no value"},
      {"weights over 200 orders of magnitude",
       good_q,
       "1.0 1e-200 1.0 1.0 ",
       {"2", "OUT"},
       1,
       "span too many orders of magnitude: value 1 is 1 and value 2 is 1e-200, a ratio of "
       "1e+200 above the 1e+10 that the solver resolves in double precision"},
      {"K = 0", good_q, good_b, {"0", "OUT"}, 1, "K = 0 must be at least 1"},
      {"K = n", good_q, good_b, {"4", "OUT"}, 1, "must be less than the number of points, 4"},
      {"K not a number", good_q, good_b, {"2x", "OUT"}, 2, "K must be a whole number"},
      {"too few arguments", good_q, good_b, {"OUT"}, 2, "expected 4 arguments, got 3"},
      {"unknown option", good_q, good_b, {"2", "OUT", "--verbose"}, 2,
       "harvo-eigs: unknown option --verbose (harvo-eigs --help lists the options)"},
      {"--threads without a number", good_q, good_b, {"2", "OUT", "--threads", "0"}, 2,
       "--threads needs a whole number from 1 to 4096, not '0'"},
      {"no model",
       good_q,
       good_b,
       {"2", "OUT", "--ply", dir.file("none.m")},
       1,
       "cannot open the model"},
      {"model of another size",
       good_q,
       good_b,
       {"2", "OUT", "--ply", dir.file("short.m")},
       1,
       "has 3 vertices but B holds 4 values"},
      {"broken PLY model",
       good_q,
       good_b,
       {"2", "OUT", "--png", dir.file("short.ply")},
       1,
       "the PLY file " + dir.file("short.ply") + " ends before vertex 4 of 4"},
      {"--ply without model", good_q, good_b, {"2", "OUT", "--ply"}, 2, "--ply needs a model file"},
      {"--png without model", good_q, good_b, {"2", "OUT", "--png"}, 2, "--png needs a model file"},
      {"--ply and --png differ",
       good_q,
       good_b,
       {"2", "OUT", "--ply", dir.file("path.m"), "--png", dir.file("short.m")},
       2,
       "--ply and --png name different models"},
      {"unknown ordering",
       good_q,
       good_b,
       {"2", "OUT", "--ordering", "rcm"},
       2,
       "--ordering needs metis or amd, got \"rcm\""},
      {"unknown solver",
       good_q,
       good_b,
       {"2", "OUT", "--solver", "lanczos"},
       2,
       "--solver needs direct or iterative, got \"lanczos\""},
      {"--surrogate of no weights",
       good_q,
       good_b,
       {"2", "OUT", "--solver", "iterative", "--surrogate", "0"},
       2,
       "--surrogate needs a count of weights from 1 to 1000, got \"0\""},
  };
  write_file(dir.file("short.m"), model.substr(0, model.rfind("Vertex 4")));
  const fixtures::Points path_points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const std::string ply = fixtures::point_file(path_points, "ply");
  write_file(dir.file("short.ply"), ply.substr(0, ply.rfind("3 0 0")));
  const std::string out = dir.file("out");
  for (const Case& c : cases) {
    const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
    std::remove(q.c_str());
    std::remove(b.c_str());
    if (c.q != "-" && c.q != "DIR") write_file(q, c.q);
    if (c.b != "-") write_file(b, c.b);
    std::vector<std::string> args = {c.q == "DIR" ? dir.path() : q, b};
    for (const std::string& a : c.args) args.push_back(a == "OUT" ? out : a);
    const fixtures::Run r = run_eigs(args, dir);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("harvo-eigs: ", 0), 0u) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(file_exists(out + ".eigenvalues.txt")) << c.name;
  }

  // The same files, corrected, give the path's spectrum.
  write_file(dir.file("q.txt"), good_q);
  write_file(dir.file("b.txt"), good_b);
  write_file(dir.file("path.m"), model);
  const fixtures::Run r =
      run_eigs({dir.file("q.txt"), dir.file("b.txt"), "3", out, "--ply", dir.file("path.m")}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0 one-sided pairs of 3 off-diagonal pairs"), std::string::npos) << r.out;
  const std::vector<std::vector<double>> values = read_rows(out + ".eigenvalues.txt");
  ASSERT_EQ(values.size(), 3u);
  // B = 1, so the eigenvalues are those of -Q, the path's weighted Laplacian.
  Eigen::Matrix4d L;
  L << 1, -1, 0, 0, -1, 3, -2, 0, 0, -2, 3, -1, 0, 0, -1, 1;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> dense(L);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(-values[k][0], dense.eigenvalues()[k], 1e-9);
  EXPECT_TRUE(file_exists(out + ".1.ply"));
  EXPECT_TRUE(file_exists(out + ".2.ply"));
  EXPECT_FALSE(file_exists(out + ".3.ply"));

  // The same model as a binary PLY file (harvo's readers) colours the same points.
  write_file(dir.file("path.ply"), fixtures::point_file(path_points, "ply_be"));
  const fixtures::Run p = run_eigs(
      {dir.file("q.txt"), dir.file("b.txt"), "3", out + "p", "--ply", dir.file("path.ply")}, dir);
  ASSERT_EQ(p.status, 0) << p.err;
  for (const char* j : {".1.ply", ".2.ply"})
    EXPECT_TRUE(read_file(out + "p" + j) == read_file(out + j)) << j;
}

TEST(EigsCommandLine, WeightsSpreadOverSixOrdersOfMagnitudeAreSolved) {
  // The weighted path 1-2-3-4 with one area a millionth of the others: the
  // generalised eigenvalues of the dense problem.
  TempDir dir;
  write_file(dir.file("q.txt"),
             "1 2 1.0\n2 1 1.0\n2 3 2.0\n3 2 2.0\n3 4 1.0\n4 3 1.0\n"
             "1 1 -1.0\n2 2 -3.0\n3 3 -3.0\n4 4 -1.0\n");
  write_file(dir.file("b.txt"), "1.0 1e-6 1.0 1.0 ");
  const std::string out = dir.file("out");
  const fixtures::Run r = run_eigs({dir.file("q.txt"), dir.file("b.txt"), "3", out}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::vector<double>> values = read_rows(out + ".eigenvalues.txt");
  ASSERT_EQ(values.size(), 3u);
  Eigen::Matrix4d L;
  L << 1, -1, 0, 0, -1, 3, -2, 0, 0, -2, 3, -1, 0, 0, -1, 1;
  const Eigen::Vector4d b(1.0, 1e-6, 1.0, 1.0);
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::Matrix4d> dense(L,
                                                                  Eigen::Matrix4d(b.asDiagonal()));
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(-values[k][0], dense.eigenvalues()[k], 1e-8 * (1 + dense.eigenvalues()[k])) << k;
}

TEST(EigsCommandLine, RunningOutOfMemoryIsOneLineAndStatusOne) {
  // A 64 GiB sparse Q file: the reader reserves for its triplets from the
  // size, which an address-space limit of 2 GiB refuses (std::bad_alloc).
  // One BLAS thread, should a threaded BLAS be loaded: its workers could not
  // get their buffers under the limit, and their number depends on the machine.
  TempDir dir;
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  write_file(b, "1.0 1.0 1.0 1.0 ");
  { std::ofstream(q.c_str()); }
  ASSERT_EQ(truncate(q.c_str(), off_t(64) << 30), 0);
  const fixtures::Run r = fixtures::run_command(
      std::string("export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1; ulimit -v 2097152; '") +
          HARVO_EIGS_BINARY + "'",
      {q, b, "2", dir.file("out")}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "harvo-eigs: out of memory\n");
  EXPECT_FALSE(file_exists(dir.file("out.eigenvalues.txt")));
}

// An output that cannot be written (here a folder in its place): exit 1 with
// the reason, and every other output keeps its earlier file; no temporary
// stays behind.
TEST(EigsCommandLine, AnUnwritableOutputLeavesEveryEarlierFile) {
  const std::string good_q =
      "1 2 1.0\n2 1 1.0\n2 3 2.0\n3 2 2.0\n3 4 1.0\n4 3 1.0\n"
      "1 1 -1.0\n2 2 -3.0\n3 3 -3.0\n4 4 -1.0\n";
  const std::string model = "Vertex 1 0 0 0\nVertex 2 1 0 0\nVertex 3 2 0 0\nVertex 4 3 0 0\n";
  const std::vector<std::string> outputs = {".eigenvalues.txt", ".eigenvectors.txt", ".1.ply",
                                            ".2.ply"};
  for (const std::string& blocked : outputs) {
    TempDir dir;
    write_file(dir.file("q.txt"), good_q);
    write_file(dir.file("b.txt"), "1.0 1.0 1.0 1.0 ");
    write_file(dir.file("path.m"), model);
    const std::string out = dir.file("res/out");
    ASSERT_EQ(mkdir(dir.file("res").c_str(), 0755), 0);
    for (const std::string& o : outputs) {
      if (o == blocked)
        ASSERT_EQ(mkdir((out + o).c_str(), 0755), 0);
      else
        write_file(out + o, "earlier" + o);
    }
    const fixtures::Run r = run_eigs(
        {dir.file("q.txt"), dir.file("b.txt"), "3", out, "--ply", dir.file("path.m")}, dir);
    EXPECT_EQ(r.status, 1) << blocked;
    EXPECT_NE(r.err.find("harvo-eigs: cannot write " + out + blocked + ": Is a directory"),
              std::string::npos)
        << blocked << ": " << r.err;
    for (const std::string& o : outputs) {
      if (o != blocked) {
        EXPECT_EQ(read_file(out + o), "earlier" + o) << blocked;
      }
    }
    std::string list = dir.file("list");
    std::system(("ls -A '" + dir.file("res") + "' > '" + list + "'").c_str());
    EXPECT_EQ(read_file(list), "out.1.ply\nout.2.ply\nout.eigenvalues.txt\nout.eigenvectors.txt\n")
        << blocked;
  }
}

// harvo-eigs refuses pairs whose residual shows them inaccurate (a loose
// convergence test forced by the tests' knob): one line naming the pair,
// status 1, and the earlier output files untouched.
TEST(EigsCommandLine, InaccuratePairsAreNotWritten) {
  TempDir dir;
  const int N = 24, n = N * N;
  std::string q;
  for (const Eigen::Triplet<double, int>& e : periodic_grid(N))
    q += std::to_string(e.row() + 1) + " " + std::to_string(e.col() + 1) + " " +
         std::to_string(e.value()) + "\n";
  std::string b;
  for (const double x : varied_areas(n, 3)) b += std::to_string(x) + " ";
  write_file(dir.file("q.txt"), q);
  write_file(dir.file("b.txt"), b);
  const std::string out = dir.file("out");
  write_file(out + ".eigenvalues.txt", "earlier");
  const std::vector<std::string> args = {dir.file("q.txt"), dir.file("b.txt"), "4", out};
  const fixtures::Run r = fixtures::run_command(
      std::string("HARVO_EIGS_TEST_TOLERANCE=1e-2 '") + HARVO_EIGS_BINARY + "'", args, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("is not accurate"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing written, earlier files kept\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(out + ".eigenvalues.txt"), "earlier");
  EXPECT_FALSE(file_exists(out + ".eigenvectors.txt"));
  // The same files without the knob.
  const fixtures::Run good = run_eigs(args, dir);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(read_rows(out + ".eigenvalues.txt").size(), 4u);
}

TEST(EigsSphere, SpectrumOfFourThousandPointsIsCloseToSphericalHarmonics) {
  TempDir dir;
  const fixtures::Points pts = fixtures::unit_sphere(4000);
  const std::string model = dir.file("sphere.m"), q = dir.file("q.txt"), b = dir.file("b.txt");
  write_file(model, fixtures::m_model(pts));
  const fixtures::Run h = fixtures::run_harvo({model, q, b}, dir);
  ASSERT_EQ(h.status, 0) << h.err;
  const std::string out = dir.file("sphere");
  const fixtures::Run r = run_eigs({q, b, "16", out, "--ply", model, "--png", model}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("one-sided pairs of"), std::string::npos) << r.out;

  const std::vector<std::vector<double>> lam = read_rows(out + ".eigenvalues.txt");
  const std::vector<std::vector<double>> vec = read_rows(out + ".eigenvectors.txt");
  const std::vector<double> B = fixtures::read_b(b);
  const int n = 4000, K = 16;
  ASSERT_EQ(lam.size(), std::size_t(K));
  ASSERT_EQ(vec.size(), std::size_t(n));
  Eigen::MatrixXd V(n, K);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(vec[i].size(), std::size_t(K)) << "line " << i + 1;
    for (int k = 0; k < K; ++k) V(i, k) = vec[i][k];
  }
  const Eigen::Map<const Eigen::VectorXd> bv(B.data(), n);

  // lambda_0 = 0 with the constant eigenvector 1 / sqrt(sum B).
  EXPECT_LE(lam[0][0], 0.0);
  EXPECT_GT(lam[0][0], -1e-8);
  const double c = 1.0 / std::sqrt(bv.sum());
  EXPECT_LT((V.col(0).array() - c).abs().maxCoeff(), 1e-6 * c);

  // -lambda_1..15 within 6 % of l(l+1): the clusters 2 (x3), 6 (x5), 12 (x7).
  int k = 1;
  for (int l = 1; l <= 3; ++l)
    for (int m = 0; m < 2 * l + 1; ++m, ++k) {
      const double exact = l * (l + 1);
      EXPECT_NEAR(-lam[k][0], exact, 0.06 * exact) << "lambda_" << k;
      if (k > 1) {
        EXPECT_GE(std::fabs(lam[k][0]), std::fabs(lam[k - 1][0])) << k;
      }
    }

  // The columns are B-orthonormal as written.
  const Eigen::MatrixXd gram = V.transpose() * bv.asDiagonal() * V;
  EXPECT_LT((gram - Eigen::MatrixXd::Identity(K, K)).cwiseAbs().maxCoeff(), 1e-9);

  // The l = 1 eigenvectors span the coordinate functions x, y, z.
  for (int axis = 0; axis < 3; ++axis) {
    Eigen::VectorXd f(n);
    for (int i = 0; i < n; ++i) f[i] = pts[i][axis];
    const Eigen::VectorXd coef = V.middleCols(1, 3).transpose() * (bv.asDiagonal() * f);
    const Eigen::VectorXd rest = f - V.middleCols(1, 3) * coef;
    EXPECT_LT(std::sqrt(rest.dot(bv.asDiagonal() * rest) / f.dot(bv.asDiagonal() * f)), 0.05)
        << "axis " << axis;
  }

  for (int j = 1; j <= 8; ++j) {
    EXPECT_TRUE(file_exists(out + "." + std::to_string(j) + ".ply")) << j;
    int w = 0, h = 0, channels = 0;
    unsigned char* px =
        stbi_load((out + "." + std::to_string(j) + ".png").c_str(), &w, &h, &channels, 3);
    ASSERT_NE(px, nullptr) << j;
    EXPECT_EQ(w, 3 * harvo::eigs::PictureSize().panel) << j;
    EXPECT_EQ(h, harvo::eigs::PictureSize().panel) << j;
    // The sphere covers the middle of every panel.
    for (int p = 0; p < 3; ++p) {
      const unsigned char* c = px + 3 * ((h / 2) * w + p * h + h / 2);
      EXPECT_FALSE(c[0] == 255 && c[1] == 255 && c[2] == 255) << j << " panel " << p;
    }
    stbi_image_free(px);
  }
  EXPECT_FALSE(file_exists(out + ".9.ply"));
  EXPECT_FALSE(file_exists(out + ".9.png"));
}

// --model: Q and B computed in memory give the file route's spectrum, and
// --save-qb writes harvo's bytes.
TEST(EigsModel, GivesTheFileRoutesSpectrumAndSavesHarvosBytes) {
  // The runs' eigenvalues are compared byte for byte below: the factor's BLAS
  // threads (chosen from the cores the load leaves, which the other tests
  // running beside this one change from run to run) are held at one count.
  const fixtures::ScopedEnv blas("OPENBLAS_NUM_THREADS", "2");
  TempDir dir;
  const fixtures::Points pts = fixtures::unit_sphere(1500, 7);
  const std::string model = dir.file("sphere.m"), q = dir.file("q.txt"), b = dir.file("b.txt");
  write_file(model, fixtures::m_model(pts));
  const fixtures::Run h = fixtures::run_harvo({model, q, b}, dir);
  ASSERT_EQ(h.status, 0) << h.err;
  const fixtures::Run files = run_eigs({q, b, "8", dir.file("files")}, dir);
  ASSERT_EQ(files.status, 0) << files.err;
  const std::string saved_q = dir.file("saved.q"), saved_b = dir.file("saved.b");
  const fixtures::Run mem =
      run_eigs({"--model", model, "8", dir.file("model"), "--save-qb", saved_q, saved_b}, dir);
  ASSERT_EQ(mem.status, 0) << mem.err;
  EXPECT_EQ(mem.err.find("reservation"), std::string::npos) << mem.err;

  EXPECT_TRUE(read_file(saved_q) == read_file(q)) << "Q bytes differ from harvo's";
  EXPECT_TRUE(read_file(saved_b) == read_file(b)) << "B bytes differ from harvo's";
  const std::vector<std::vector<double>> a = read_rows(dir.file("files.eigenvalues.txt"));
  const std::vector<std::vector<double>> m = read_rows(dir.file("model.eigenvalues.txt"));
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(m.size(), 8u);
  EXPECT_GT(a[0][0], -1e-8);
  EXPECT_GT(m[0][0], -1e-8);
  for (int k = 1; k < 8; ++k) EXPECT_NEAR(m[k][0], a[k][0], 1e-9 * std::fabs(a[k][0])) << k;
  // --solver iterative: the same numbers, said to come from LOBPCG.
  const fixtures::Run it =
      run_eigs({"--model", model, "8", dir.file("iterative"), "--solver", "iterative"}, dir);
  ASSERT_EQ(it.status, 0) << it.err;
  EXPECT_NE(it.out.find("eigenpairs in "), std::string::npos) << it.out;
  EXPECT_NE(it.out.find("(LOBPCG: "), std::string::npos) << it.out;
  const std::vector<std::vector<double>> i = read_rows(dir.file("iterative.eigenvalues.txt"));
  ASSERT_EQ(i.size(), 8u);
  for (int k = 1; k < 8; ++k) EXPECT_NEAR(i[k][0], a[k][0], 1e-8 * std::fabs(a[k][0])) << k;

  // --quiet prints nothing; with --model, --ply and --png without a model
  // picture --model's (here "8" after --ply is K, not a model), and the
  // operator's --threads change none of the numbers.
  const fixtures::Run quiet = run_eigs(
      {"--model", model, "--quiet", "--threads", "2", "--ply", "8", dir.file("quiet"), "--png"},
      dir);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(read_file(dir.file("quiet.eigenvalues.txt")) ==
              read_file(dir.file("model.eigenvalues.txt")));
  for (const char* picture : {"quiet.1.ply", "quiet.7.ply", "quiet.1.png", "quiet.7.png"})
    EXPECT_TRUE(file_exists(dir.file(picture))) << picture;

  // The eigenvectors agree up to rotations inside the l = 1 and l = 2
  // clusters: compare the B-projectors onto the first four (l = 0, 1).
  const std::vector<std::vector<double>> va = read_rows(dir.file("files.eigenvectors.txt"));
  const std::vector<std::vector<double>> vm = read_rows(dir.file("model.eigenvectors.txt"));
  const std::vector<double> B = fixtures::read_b(b);
  Eigen::MatrixXd A(1500, 4), M(1500, 4);
  for (int i = 0; i < 1500; ++i)
    for (int k = 0; k < 4; ++k) {
      A(i, k) = va[i][k];
      M(i, k) = vm[i][k];
    }
  const Eigen::Map<const Eigen::VectorXd> bv(B.data(), 1500);
  const Eigen::MatrixXd overlap = A.transpose() * bv.asDiagonal() * M;
  EXPECT_LT((overlap * overlap.transpose() - Eigen::MatrixXd::Identity(4, 4)).cwiseAbs().maxCoeff(),
            1e-8);
}

// --model --adaptive: harvo --adaptive's operator (its bytes with --save-qb)
// and the spectrum of its files; the default --model route on the same
// uneven cloud prints harvo's uneven-sampling line, the adaptive one not.
TEST(EigsModel, AdaptiveGivesTheSpectrumOfHarvoAdaptivesFiles) {
  TempDir dir;
  const std::string model = dir.file("uneven.m"), q = dir.file("q"), b = dir.file("b");
  write_file(model, fixtures::m_model(fixtures::uneven_sphere(2000, 0.1, 11)));
  const fixtures::Run h = fixtures::run_harvo({"--adaptive", model, q, b}, dir);
  ASSERT_EQ(h.status, 0) << h.err;
  const fixtures::Run files = run_eigs({q, b, "8", dir.file("files")}, dir);
  ASSERT_EQ(files.status, 0) << files.err;
  const std::string saved_q = dir.file("saved.q"), saved_b = dir.file("saved.b");
  const fixtures::Run mem = run_eigs(
      {"--model", model, "--adaptive", "8", dir.file("model"), "--save-qb", saved_q, saved_b}, dir);
  ASSERT_EQ(mem.status, 0) << mem.err;
  EXPECT_TRUE(read_file(saved_q) == read_file(q)) << "Q bytes differ from harvo --adaptive's";
  EXPECT_TRUE(read_file(saved_b) == read_file(b)) << "B bytes differ from harvo --adaptive's";
  const std::vector<std::vector<double>> a = read_rows(dir.file("files.eigenvalues.txt"));
  const std::vector<std::vector<double>> m = read_rows(dir.file("model.eigenvalues.txt"));
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(m.size(), 8u);
  for (int k = 1; k < 8; ++k) EXPECT_NEAR(m[k][0], a[k][0], 1e-9 * std::fabs(a[k][0])) << k;
  const std::string uneven = "harvo: uneven sampling: ";
  EXPECT_EQ(mem.err.find(uneven), std::string::npos) << mem.err;
  EXPECT_NE(mem.err.find("harvo: adaptive operator: widths from the 16th nearest point"),
            std::string::npos)
      << mem.err;

  // The default operator: harvo's warning line, word for word.
  const fixtures::Run hd = fixtures::run_harvo({model, dir.file("qd"), dir.file("bd")}, dir);
  ASSERT_EQ(hd.status, 0) << hd.err;
  const std::size_t at = hd.err.find(uneven);
  ASSERT_NE(at, std::string::npos) << hd.err;
  const std::string line = hd.err.substr(at, hd.err.find('\n', at) + 1 - at);
  const fixtures::Run md = run_eigs({"--model", model, "8", dir.file("default")}, dir);
  ASSERT_EQ(md.status, 0) << md.err;
  EXPECT_NE(md.err.find(line), std::string::npos) << md.err;
  EXPECT_EQ(md.err.find(uneven), md.err.rfind(uneven)) << md.err;
}

// --model --adaptive --normals: harvo --adaptive --normals's bytes; a model
// without normals is refused with harvo's line.
TEST(EigsModel, NormalsGiveHarvosFilesAndAModelWithoutThemIsRefused) {
  TempDir dir;
  const fixtures::Points pts = fixtures::uneven_sphere(1500, 0.3, 12);
  std::string ply = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(pts.size()) +
                    "\nproperty double x\nproperty double y\nproperty double z\n"
                    "property double nx\nproperty double ny\nproperty double nz\nend_header\n";
  for (std::size_t k = 0; k < pts.size(); ++k) {
    std::string line = fixtures::point_file({pts[k]}, "xyz");
    line.pop_back();
    ply += line + " " + line + "\n";  // the point itself, scaled to length 1 by the reader
  }
  const std::string model = dir.file("s.ply"), q = dir.file("q"), b = dir.file("b");
  write_file(model, ply);
  const fixtures::Run h = fixtures::run_harvo({"--adaptive", "--normals", model, q, b}, dir);
  ASSERT_EQ(h.status, 0) << h.err;
  const std::string saved_q = dir.file("saved.q"), saved_b = dir.file("saved.b");
  const fixtures::Run mem = run_eigs({"--model", model, "--adaptive", "--normals", "4",
                                      dir.file("model"), "--save-qb", saved_q, saved_b},
                                     dir);
  ASSERT_EQ(mem.status, 0) << mem.err;
  EXPECT_TRUE(read_file(saved_q) == read_file(q)) << "Q bytes differ from harvo's";
  EXPECT_TRUE(read_file(saved_b) == read_file(b)) << "B bytes differ from harvo's";
  EXPECT_NE(mem.err.find("harvo: adaptive operator with the model's normals: "), std::string::npos)
      << mem.err;

  const std::string bare = dir.file("bare.m");
  write_file(bare, fixtures::m_model(pts));
  const fixtures::Run r =
      run_eigs({"--model", bare, "--adaptive", "--normals", "4", dir.file("bare")}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has no faces and no vertex normals"), std::string::npos) << r.err;
  EXPECT_FALSE(fixtures::file_exists(dir.file("bare.eigenvalues.txt")));
}

TEST(EigsModel, BadCommandLinesAndModelsWriteNothing) {
  TempDir dir;
  const std::string small = dir.file("small.m"), missing = dir.file("none.m");
  write_file(small, "Vertex 1 0 0 0\nVertex 2 1 0 0\nVertex 3 2 0 0\n");
  const std::string out = dir.file("out"), q = dir.file("q.txt");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"adaptive without model",
       {q, dir.file("b"), "2", out, "--adaptive"},
       2,
       "--adaptive needs --model"},
      {"normals without adaptive",
       {"--model", small, "2", out, "--normals"},
       2,
       "--normals needs --adaptive"},
      {"save without model",
       {q, dir.file("b"), "2", out, "--save-qb", q, dir.file("b2")},
       2,
       "--save-qb needs --model"},
      {"four positionals",
       {"--model", small, q, dir.file("b"), "2", out},
       2,
       "with --model, expected 2 arguments"},
      {"Q and B one file", {"--model", small, "2", out, "--save-qb", q, q}, 2, "are the same file"},
      {"Q over the model",
       {"--model", small, "2", out, "--save-qb", small, q},
       2,
       "would overwrite the model"},
      {"no model file", {"--model", missing, "2", out}, 1, "cannot open"},
      {"too few vertices",
       {"--model", small, "2", out, "--save-qb", q, dir.file("b")},
       1,
       "the model " + small + ": cal_sym_pcd_qb: 3 vertices; at least 11"},
  };
  for (const Case& c : cases) {
    const fixtures::Run r = run_eigs(c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(file_exists(out + ".eigenvalues.txt")) << c.name;
    EXPECT_FALSE(file_exists(q)) << c.name;
  }
  // A coordinate that is not finite: the core's reason, as the only line.
  const std::string bad = dir.file("bad.m");
  fixtures::Points pts = fixtures::unit_sphere(40);
  pts[17][1] = std::nan("");
  write_file(bad, fixtures::m_model(pts));
  const fixtures::Run r = run_eigs({"--model", bad, "3", out}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the model " + bad + ": cal_sym_pcd_qb: vertex 18"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(file_exists(out + ".eigenvalues.txt"));
}

namespace {

// Every file of `dir` (hidden ones too) with its bytes, but the captured
// streams.
std::map<std::string, std::string> folder_files(const TempDir& dir) {
  std::map<std::string, std::string> files;
  const std::string list = dir.file(".list");
  std::system(("ls -A '" + dir.path() + "' > '" + list + "'").c_str());
  std::istringstream in(read_file(list));
  std::string name;
  while (std::getline(in, name))
    if (name != ".list" && name != ".stdout" && name != ".stderr")
      files[name] = read_file(dir.file(name));
  return files;
}

}  // namespace

// ---- Q in pieces -------------------------------------------------------------

namespace {

// The periodic N x N grid plus `tiny` triangles of 3 points each, apart
// from the grid and from each other, whose strong weights `w` and small
// areas `b` put C's largest entries far above the grid's: every piece adds
// an eigenvalue 0, known to the last bit.
struct Pieces {
  SparseMatrix Q;
  std::vector<double> B;
  int grid = 0;
};
Pieces grid_and_triangles(int N, int tiny, double w, double b) {
  std::vector<Eigen::Triplet<double, int>> t = periodic_grid(N);
  const int grid = N * N, n = grid + 3 * tiny;
  for (int c = 0; c < tiny; ++c) {
    const int p = grid + 3 * c;
    for (int a = 0; a < 3; ++a)
      for (int d = 0; d < 3; ++d) t.emplace_back(p + a, p + d, a == d ? -2 * w : w);
  }
  Pieces out;
  out.Q.resize(n, n);
  out.Q.setFromTriplets(t.begin(), t.end());
  out.B = varied_areas(grid, 7);
  out.B.resize(n, b);
  out.grid = grid;
  return out;
}

}  // namespace

// An output path that names another output or an input (the same file by
// its device and inode, or the same new name): exit 2 with one line before
// any work, every file as it was. Devices are not "one file".
TEST(EigsCommandLine, AnOutputThatIsAnotherOutputOrAnInputIsRefused) {
  TempDir dir;
  const std::string m = dir.file("m.m"), ply = dir.file("ply.m");
  write_file(m, fixtures::m_model(fixtures::unit_sphere(60, 3)));
  write_file(ply, read_file(m));
  const std::string q = dir.file("q.txt"), b = dir.file("b.txt");
  ASSERT_EQ(fixtures::run_harvo({m, q, b}, dir).status, 0);
  write_file(dir.file("in.eigenvalues.txt"), read_file(q));
  write_file(dir.file("m5.eigenvectors.txt"), read_file(m));
  ASSERT_EQ(link(b.c_str(), dir.file("linked.eigenvectors.txt").c_str()), 0);
  const std::string out = dir.file("out");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // empty: the run succeeds
  } cases[] = {
      {"the Q of --save-qb is the eigenvalue file",
       {"--model", m, "4", out, "--save-qb", out + ".eigenvalues.txt", dir.file("b2.txt")},
       "the eigenvalue file " + out + ".eigenvalues.txt and the Q file of --save-qb " + out +
           ".eigenvalues.txt are the same file"},
      {"the Q input is the eigenvalue file",
       {dir.file("in.eigenvalues.txt"), b, "6", dir.file("in")},
       "would overwrite the Q file " + dir.file("in.eigenvalues.txt")},
      {"the B input is the eigenvector file by a hard link",
       {q, b, "3", dir.file("linked")},
       "the eigenvector file " + dir.file("linked.eigenvectors.txt") +
           " would overwrite the B file " + b},
      {"the B of --save-qb is the --ply model",
       {"--model", m, "4", out, "--save-qb", dir.file("q2.txt"), ply, "--ply", ply},
       "the B file of --save-qb " + ply + " would overwrite the model of --ply " + ply},
      {"the model is the eigenvector file",
       {"--model", dir.file("m5.eigenvectors.txt"), "6", dir.file("m5")},
       "would overwrite the model " + dir.file("m5.eigenvectors.txt")},
      {"a picture is the B of --save-qb",
       {"--model", m, "4", out, "--ply", ply, "--save-qb", dir.file("q2.txt"), out + ".2.ply"},
       "the PLY file " + out + ".2.ply and the B file of --save-qb"},
      {"the Q and B of --save-qb on one device",
       {"--model", m, "3", out, "--save-qb", "/dev/null", "/dev/null"},
       ""},
  };
  for (const Case& c : cases) {
    const std::map<std::string, std::string> before = folder_files(dir);
    const fixtures::Run r = run_eigs(c.args, dir);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("harvo-eigs: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_TRUE(folder_files(dir) == before) << c.name << ": a file changed";
  }
}

// harvo-eigs --model --save-qb --ply killed at each rename of its commit
// (the test hook of StagedOutputs): every output holds its earlier file or
// the whole new one; while any file of the set may be mixed, the set is
// marked as interrupted and harvo-eigs refuses its Q and B; the next run
// puts the whole set in place and leaves no hidden file.
TEST(EigsModel, AKillAtEachRenameLeavesOneRunsSetOrARefusal) {
  TempDir dir;
  const std::string old_m = dir.file("old.m"), new_m = dir.file("new.m");
  write_file(old_m, fixtures::m_model(fixtures::unit_sphere(150, 5)));
  write_file(new_m, fixtures::m_model(fixtures::unit_sphere(150, 6)));
  const std::string out = dir.file("out"), q = dir.file("q.txt"), b = dir.file("b.txt");
  const std::vector<std::string> outputs = {out + ".eigenvalues.txt", out + ".eigenvectors.txt",
                                            out + ".1.ply", out + ".2.ply", out + ".3.ply", q, b};
  auto args = [&](const std::string& model) {
    return std::vector<std::string>{"--model", model, "4", out, "--save-qb", q, b, "--ply", model};
  };
  // The earlier set: harvo's Q and B of another cloud of as many points (a
  // pair the reader would take), and the other outputs marked as earlier.
  ASSERT_EQ(run_eigs(args(old_m), dir).status, 0);
  std::map<std::string, std::string> earlier;
  for (const std::string& path : outputs)
    earlier[path] = path == q || path == b ? read_file(path) : "earlier " + path + "\n";
  ASSERT_EQ(run_eigs(args(new_m), dir).status, 0);
  const std::string new_q = read_file(q), new_b = read_file(b);
  auto put_earlier = [&] {
    for (const std::string& path : outputs) write_file(path, earlier[path]);
  };
  put_earlier();
  const std::map<std::string, std::string> clean = folder_files(dir);
  const std::string eigs = std::string("'") + HARVO_EIGS_BINARY + "'";
  for (int at = 1; at <= static_cast<int>(outputs.size()) + 1; ++at) {
    put_earlier();
    const fixtures::Run killed = fixtures::run_command(
        "HARVO_TEST_KILL_AT_RENAME=" + std::to_string(at) + " exec " + eigs, args(new_m), dir);
    EXPECT_EQ(killed.status, -1) << "kill at rename " << at << ": " << killed.err;
    int renamed = 0;
    for (const std::string& path : outputs) {
      const std::string got = read_file(path);
      const bool is_new = got != earlier[path];
      const bool whole = path == q   ? got == new_q
                         : path == b ? got == new_b
                         : path.find(".ply") == std::string::npos || got.rfind("ply\n", 0) == 0;
      EXPECT_TRUE(!is_new || whole) << path << ", kill at rename " << at;
      renamed += is_new;
    }
    // The renames go in the order of the outputs.
    EXPECT_EQ(renamed, at - 1) << "kill at rename " << at;
    std::string program, record;
    for (const std::string& path : outputs)
      EXPECT_TRUE(harvo::interrupted_commit(path, program, record)) << path << ", kill at " << at;
    EXPECT_EQ(program, "harvo-eigs");
    const fixtures::Run reader = run_eigs({q, b, "3", dir.file("check")}, dir);
    EXPECT_EQ(reader.status, 1) << "kill at rename " << at << ": " << reader.out;
    EXPECT_NE(reader.err.find("a run of harvo-eigs was interrupted while it put them in place"),
              std::string::npos)
        << reader.err;
    EXPECT_NE(reader.err.find("run harvo-eigs again"), std::string::npos) << reader.err;
    EXPECT_EQ(std::count(reader.err.begin(), reader.err.end(), '\n'), 1) << reader.err;

    const fixtures::Run again = run_eigs(args(new_m), dir);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(q), new_q);
    EXPECT_EQ(read_file(b), new_b);
    const std::map<std::string, std::string> after = folder_files(dir);
    std::vector<std::string> names, clean_names;
    for (const auto& f : after) names.push_back(f.first);
    for (const auto& f : clean) clean_names.push_back(f.first);
    EXPECT_EQ(names, clean_names) << "kill at rename " << at;
    for (const std::string& path : outputs)
      EXPECT_FALSE(harvo::interrupted_commit(path, program, record)) << path;
    EXPECT_EQ(run_eigs({q, b, "3", dir.file("check")}, dir).status, 0);
    for (const char* name : {"check.eigenvalues.txt", "check.eigenvectors.txt"})
      std::remove(dir.file(name).c_str());
  }

  // A run on some of the paths only (harvo on Q and B) finishes the whole
  // interrupted set first: the other outputs become that run's too.
  put_earlier();
  std::map<std::string, std::string> whole;
  ASSERT_EQ(run_eigs(args(new_m), dir).status, 0);
  for (const std::string& path : outputs) whole[path] = read_file(path);
  put_earlier();
  fixtures::run_command("HARVO_TEST_KILL_AT_RENAME=3 exec " + eigs, args(new_m), dir);
  ASSERT_EQ(read_file(outputs[2]), earlier[outputs[2]]);
  ASSERT_EQ(fixtures::run_harvo({old_m, q, b}, dir).status, 0);
  for (const std::string& path : outputs) {
    if (path != q && path != b) {
      EXPECT_EQ(read_file(path), whole[path]) << path;
    }
  }
  EXPECT_EQ(read_file(q), earlier[q]);  // harvo's pair of old.m
  std::vector<std::string> names, clean_names;
  for (const auto& f : folder_files(dir)) names.push_back(f.first);
  for (const auto& f : clean) clean_names.push_back(f.first);
  EXPECT_EQ(names, clean_names);
}

// A Q whose graph falls into pieces has an eigenvalue 0 per piece. The
// accuracy test must accept those pairs, whose residual is rounding at the
// scale of C (|C| |w|), not a part of |lambda| = 0; the other pairs are
// those of the grid alone. A table of pieces and of how far C's scale lies
// above the spectrum's.
TEST(EigsSolver, AQInPiecesHasAZeroPerPieceAndIsSolved) {
  struct Case {
    int tiny;
    double w, b;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1e3, 1e-4}, {2, 1e4, 1e-6}, {3, 1e4, 1e-5}};
  const int N = 30, K = 12;
  harvo::eigs::Spectrum alone;
  std::string error;
  {
    const Pieces g = grid_and_triangles(N, 0, 1, 1);
    ASSERT_TRUE(harvo::eigs::solve_spectrum(g.Q, g.B, K, {}, alone, error)) << error;
  }
  for (const Case& c : cases) {
    const Pieces p = grid_and_triangles(N, c.tiny, c.w, c.b);
    harvo::eigs::Spectrum s;
    ASSERT_TRUE(harvo::eigs::solve_spectrum(p.Q, p.B, K, {}, s, error))
        << c.tiny << " triangles, w " << c.w << ", b " << c.b << ": " << error;
    // The zeros are exact but for rounding at C's scale (the triangles'
    // entries, 4 w / b); the triangles' own non-zero eigenvalue (-3 w / b)
    // lies far beyond: the rest are the grid's.
    const int zeros = 1 + c.tiny;
    const double rounding = 1e-13 * 4 * c.w / c.b + 1e-12;
    for (int k = 0; k < zeros; ++k) EXPECT_NEAR(s.values[k], 0.0, rounding) << k;
    for (int k = zeros; k < K; ++k)
      EXPECT_NEAR(s.values[k], alone.values[k - c.tiny], 1e-6 * std::fabs(alone.values[k - c.tiny]))
          << c.tiny << " triangles, pair " << k;
  }
}

namespace {

// The Q and B files of grid_and_triangles (triplets of the lower and upper
// parts and the diagonal, %.17g).
void write_pieces(const Pieces& p, const std::string& q, const std::string& b) {
  std::string text;
  char line[100];
  for (Eigen::Index j = 0; j < p.Q.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(p.Q, j); it; ++it) {
      std::snprintf(line, sizeof line, "%d %d %.17g\n", static_cast<int>(it.row()) + 1,
                    static_cast<int>(it.col()) + 1, it.value());
      text += line;
    }
  write_file(q, text);
  text.clear();
  for (double x : p.B) {
    std::snprintf(line, sizeof line, "%.17g ", x);
    text += line;
  }
  write_file(b, text);
}

std::size_t count_in(const std::string& text, const std::string& what) {
  std::size_t c = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++c;
  return c;
}

}  // namespace

// The share of sum B that holds 90 % of an eigenvector's energy: a table of
// vectors on 200 points of equal area (one column each, B-normalised).
TEST(EigsConcentration, TheFewestPointsHoldingTheEnergyAndTheirShareOfB) {
  const int n = 200;
  const std::vector<double> B(n, 0.5);
  struct Case {
    const char* what;
    std::vector<double> v;  // before normalisation
    std::size_t points;
    double share;
  };
  std::vector<Case> cases;
  cases.push_back({"constant", std::vector<double>(n, 1.0), 180, 0.9});
  std::vector<double> one(n, 0.0);
  one[17] = 1.0;
  cases.push_back({"one point", one, 1, 0.005});
  std::vector<double> two(n, 1e-4);
  two[3] = 2.0;
  two[150] = -1.5;
  cases.push_back({"two points and a little elsewhere", two, 2, 0.01});
  std::vector<double> half(n, 0.0);
  for (int i = 0; i < n; i += 2) half[i] = (i % 4 == 0) ? 1.0 : -1.0;
  cases.push_back({"every other point", half, 90, 0.45});
  for (const Case& c : cases) {
    harvo::eigs::Spectrum s;
    double norm = 0.0;
    for (int i = 0; i < n; ++i) norm += B[i] * c.v[i] * c.v[i];
    for (int i = 0; i < n; ++i) s.vectors.push_back(c.v[i] / std::sqrt(norm));
    s.values.push_back(-1.0);
    const harvo::eigs::Concentration got = harvo::eigs::concentration(s, B, 0);
    EXPECT_EQ(got.points, c.points) << c.what;
    EXPECT_NEAR(got.area_share, c.share, 1e-12) << c.what;
    EXPECT_EQ(got.area_share < harvo::eigs::kConcentratedShare, c.share < 0.01) << c.what;
  }
}

// harvo-eigs on a Q in pieces: it solves it, says how many pieces Q's graph
// has with the smallest sizes, and names each eigenvector concentrated on
// few points (here the triangles' constants, 3 points of 0.0000 of sum B
// each, mixed or not); on the grid alone neither line is printed.
TEST(EigsCommandLine, AQInPiecesIsSolvedAndItsPiecesAndConcentratedModesAreNamed) {
  TempDir dir;
  struct Case {
    int tiny;
    std::string pieces;  // "" for none
  } cases[] = {{0, ""},
               {2, "harvo-eigs: Q's graph falls into 3 pieces (the smallest hold 3, 3 and 900 "
                   "points): its spectrum has an eigenvalue 0 for each\n"}};
  for (const Case& c : cases) {
    const Pieces p = grid_and_triangles(30, c.tiny, 1e3, 1e-4);
    write_pieces(p, dir.file("q.txt"), dir.file("b.txt"));
    const fixtures::Run r =
        run_eigs({dir.file("q.txt"), dir.file("b.txt"), "10", dir.file("out")}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::vector<double>> values = read_rows(dir.file("out.eigenvalues.txt"));
    ASSERT_EQ(values.size(), 10u);
    // Zeros but for rounding at C's scale (4 w / b = 4e7).
    for (int k = 0; k <= c.tiny; ++k) EXPECT_NEAR(values[k][0], 0.0, 1e-6) << k;
    EXPECT_LT(values[c.tiny + 1][0], -1e-3);
    if (c.pieces.empty()) {
      EXPECT_EQ(count_in(r.err, "Q's graph"), 0u) << r.err;
      EXPECT_EQ(count_in(r.err, "concentrated"), 0u) << r.err;
      continue;
    }
    EXPECT_EQ(count_in(r.err, c.pieces), 1u) << r.err;
    EXPECT_EQ(count_in(r.out, "Q's graph"), 0u);
    // The triangles' constants, with tiny areas, hold almost no area; the
    // grid's constant is spread. Each line names its eigenvector.
    const std::size_t named = count_in(r.err, ") is concentrated: 90 % of its energy lies on ");
    EXPECT_GE(named, 1u) << r.err;
    EXPECT_LE(named, 2u) << r.err;
    EXPECT_EQ(count_in(r.err, "; a sampling artefact, not the shape's\n"), named);
  }
}

TEST(EigsCommandLine, ReadsAndWritesTheBinaryFormats) {
  TempDir dir;
  write_file(dir.file("s.m"), fixtures::m_model(fixtures::unit_sphere(300, 5)));
  const std::string m = dir.file("s.m");
  // --save-qb in each format by QFILE's extension.
  for (const auto& qb : std::vector<std::pair<std::string, std::string>>{
           {"q.npz", "-"}, {"q.mat", "-"}, {"q.mtx", "b.mtx"}}) {
    const std::string b = qb.second == "-" ? "-" : dir.file(qb.second);
    const fixtures::Run r =
        run_eigs({"-q", "--model", m, "3", dir.file("m"), "--save-qb", dir.file(qb.first), b}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The same doubles in each: the same eigen files, byte for byte; npz and
  // mat need no B file.
  const std::vector<std::vector<std::string>> inputs = {
      {dir.file("q.npz")}, {dir.file("q.mat"), "-"}, {dir.file("q.mtx"), dir.file("b.mtx")}};
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::vector<std::string> args = inputs[k];
    args.insert(args.end(), {"4", dir.file("o" + std::to_string(k)), "-q"});
    const fixtures::Run r = run_eigs(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("o" + std::to_string(k) + ".eigenvalues.txt")),
              read_file(dir.file("o0.eigenvalues.txt")));
  }
  // --format npy and mat: the eigen files in those formats.
  struct Case {
    const char* format;
    const char* starts;
  };
  for (const Case& c : {Case{"npy", "\x93NUMPY"}, Case{"mat", "MATLAB 5.0 MAT-file"}}) {
    const fixtures::Run r =
        run_eigs({"-q", "--format", c.format, dir.file("q.npz"), "4", dir.file(c.format)}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* what : {".eigenvalues.", ".eigenvectors."})
      EXPECT_EQ(read_file(dir.file(std::string(c.format) + what + c.format)).rfind(c.starts, 0), 0u)
          << c.format << what;
  }
  const fixtures::Run bad = run_eigs({"--format", "npz", dir.file("q.npz"), "4", dir.file("x")}, dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--format needs npy, mat or text"), std::string::npos) << bad.err;
  const fixtures::Run given_b =
      run_eigs({dir.file("q.npz"), dir.file("b.txt"), "4", dir.file("x")}, dir);
  EXPECT_EQ(given_b.status, 1);
  EXPECT_NE(given_b.err.find("holds B as well"), std::string::npos) << given_b.err;
}

// harvo-eigs --model --save-qb stopped by each stop signal at known points
// (the test hook HARVO_TEST_SIGNAL_AT of StagedOutputs: "staged" right
// after a temporary was made, "commit" with every output written, before
// the commit record): status 128 + N, one line, every earlier file as it
// was and no hidden file left.
TEST(EigsModel, AStopSignalRemovesTheTemporariesAndSaysSoInOneLine) {
  TempDir dir;
  const std::string m = dir.file("s.m");
  write_file(m, fixtures::m_model(fixtures::unit_sphere(150, 5)));
  const std::string out = dir.file("out"), q = dir.file("q.txt"), b = dir.file("b.txt");
  for (const std::string& path : {out + ".eigenvalues.txt", out + ".eigenvectors.txt", q, b})
    write_file(path, "earlier " + path + "\n");
  const std::map<std::string, std::string> before = folder_files(dir);
  struct Case {
    int sig;
    const char* line;
  } cases[] = {
      {SIGTERM, "harvo-eigs: stopped by SIGTERM (signal 15) before any result was replaced"},
      {SIGHUP, "harvo-eigs: stopped by SIGHUP (signal 1) before any result was replaced"},
      {SIGINT, "harvo-eigs: stopped by SIGINT (signal 2) before any result was replaced"},
      {SIGXFSZ, "harvo-eigs: file too large: stopped by a file-size limit (SIGXFSZ, signal 25)"},
  };
  for (const char* point : {"staged", "commit"}) {
    for (const Case& c : cases) {
      const std::string what = std::string(point) + " " + std::to_string(c.sig);
      const fixtures::Run r = fixtures::run_shell_status(
          "export HARVO_TEST_SIGNAL_AT=" + std::string(point) + ":" + std::to_string(c.sig),
          HARVO_EIGS_BINARY, {"--model", m, "3", out, "--save-qb", q, b}, dir);
      EXPECT_EQ(r.status, 128 + c.sig) << what << ": " << r.err;
      EXPECT_NE(r.err.find(std::string(c.line)), std::string::npos) << what << ": " << r.err;
      // The stage lines of harvo-eigs go to stderr too: the stop is one line.
      std::size_t lines = 0;
      for (const char* part : {"stopped by", "file too large"})
        for (std::size_t at = 0; (at = r.err.find(part, at)) != std::string::npos; ++at) ++lines;
      EXPECT_EQ(lines, c.sig == SIGXFSZ ? 2u : 1u) << what << ": " << r.err;
      EXPECT_EQ(r.err.back(), '\n') << what;
      EXPECT_EQ(r.err.rfind(c.line), r.err.rfind('\n', r.err.size() - 2) + 1) << what << ": " << r.err;
      EXPECT_TRUE(folder_files(dir) == before) << what << ": a file changed or was left";
    }
  }
  // A real file-size limit: SIGXFSZ from the write past it.
  const fixtures::Run r = fixtures::run_shell_status(
      "ulimit -f 4", HARVO_EIGS_BINARY, {"--model", m, "3", out, "--save-qb", q, b}, dir);
  EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
  EXPECT_NE(r.err.find("harvo-eigs: file too large"), std::string::npos) << r.err;
  EXPECT_TRUE(folder_files(dir) == before) << "ulimit -f: a file changed or was left";
}

// Under address-space limits (ulimit -v, KB) every call ends at once as the
// one out-of-memory line with status 1, or succeeds, never an abort (134)
// or a hang: --version and --help start no BLAS thread (the program starts
// again with one BLAS thread before the system OpenBLAS starts its
// threads); a Q read and solved under 100 MB, which cannot hold OpenBLAS's
// work buffer (about 129 MB), ends as out of memory instead of OpenBLAS
// trying again forever; /dev/zero as the model grows until any limit.
TEST(EigsCommandLine, UnderAnAddressSpaceLimitOutOfMemoryOrSuccessNeverAnAbort) {
  TempDir dir;
  write_file(dir.file("s.m"), fixtures::m_model(fixtures::unit_sphere(2000, 4)));
  ASSERT_EQ(fixtures::run_harvo({dir.file("s.m"), dir.file("q.txt"), dir.file("b.txt")}, dir).status,
            0);
  const std::string eigs = HARVO_EIGS_BINARY, harvo = HARVO_BINARY;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int limit_kb, status;
    const char* line;  // in standard output (status 0) or error
  } cases[] = {
      {eigs, {"--version"}, 200000, 0, "harvo-eigs "},
      {eigs, {"--help"}, 200000, 0, "--version"},
      {eigs, {dir.file("q.txt"), dir.file("b.txt"), "5", dir.file("out")}, 100000, 1,
       "harvo-eigs: out of memory"},
      {eigs, {"--model", "/dev/zero", "3", dir.file("out")}, 300000, 1, "harvo-eigs: out of memory"},
      {harvo, {"/dev/zero", dir.file("q0"), dir.file("b0")}, 300000, 1,
       "harvo: out of memory; no result file was written"},
  };
  for (const Case& c : cases) {
    const std::string what = c.program + " " + c.args[0] + " under " + std::to_string(c.limit_kb);
    const fixtures::Run r =
        fixtures::run_shell_status("ulimit -v " + std::to_string(c.limit_kb), c.program, c.args, dir);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.line), std::string::npos) << what << ": "
                                                                                << r.err;
    EXPECT_EQ(r.err.find("OpenBLAS"), std::string::npos) << what << ": " << r.err;
    EXPECT_FALSE(file_exists(dir.file("out.eigenvalues.txt")) || file_exists(dir.file("q0")))
        << what;
  }
}

// --model with one point far from the rest, which sets the width: the line
// that says so (with the size of Q's triplets in memory), then the spectrum
// as usual; and, where those triplets would not fit in the memory left
// (here under an address-space limit), a refusal in one line before any
// row is made.
TEST(EigsCommandLine, AWidthSetByAFarPointIsSaidAndATooLargeQRefusedBeforeTheRows) {
  TempDir dir;
  struct Case {
    std::size_t points;
    const char* limit;  // ulimit -v in KB, or "unlimited"
    int status;
    const char* line;   // the line after the far-point line
  } cases[] = {
      {1500, "unlimited", 0, nullptr},
      {8000, "600000", 1,
       "harvo-eigs: the model %s: Q would take about 1.02 GB in memory but "},
  };
  for (const Case& c : cases) {
    fixtures::Points pts = fixtures::unit_sphere(c.points);
    pts.push_back({1e4, 0, 0});
    const std::string model = dir.file("far" + std::to_string(c.points) + ".m");
    write_file(model, fixtures::m_model(pts));
    const std::string out = dir.file("out" + std::to_string(c.points));
    const fixtures::Run r = fixtures::run_shell_status(
        std::string("export OPENBLAS_NUM_THREADS=1; ulimit -v ") + c.limit, HARVO_EIGS_BINARY,
        {"--model", model, "3", out}, dir);
    EXPECT_EQ(r.status, c.status) << c.points << ": " << r.err;
    const std::size_t far = r.err.find("harvo-eigs: the kernel width is set by 1 far point: ");
    EXPECT_NE(far, std::string::npos) << c.points << ": " << r.err;
    EXPECT_NE(r.err.find("per point); remove them from the model or use --adaptive\n", far),
              std::string::npos)
        << r.err;
    EXPECT_EQ(file_exists(out + ".eigenvalues.txt"), c.status == 0) << c.points;
    if (c.line == nullptr) continue;
    char line[512];
    std::snprintf(line, sizeof line, c.line, model.c_str());
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(the address-space limit); nothing written, earlier files kept\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("operator: "), std::string::npos) << "rows were made: " << r.err;
  }
}

namespace {

// Q and B of a cloud by harvo's operator core, symmetrised as harvo-eigs
// does.
void cloud_operator(const fixtures::Points& pts, SparseMatrix& Q, std::vector<double>& B) {
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  std::string error;
  ASSERT_TRUE(harvo::eigs::model_operator(pts, harvo::eigs::ModelOperator::kDefault, I, J, S, B,
                                          false, error, nullptr, 1))
      << error;
  Q = harvo::eigs::symmetrise_q(I, J, S, static_cast<int>(B.size())).Q;
}

// n points of the torus with radii 1 and 0.4, seeded.
fixtures::Points torus(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(0.0, 2 * std::acos(-1.0));
  fixtures::Points pts;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = angle(rng), v = angle(rng), r = 1.0 + 0.4 * std::cos(v);
    pts.push_back({r * std::cos(u), r * std::sin(u), 0.4 * std::sin(v)});
  }
  return pts;
}

}  // namespace

// The iterative solve against the direct one: a sampled sphere and torus,
// the periodic grid with its exactly repeated clusters (cut at K, with unit
// and varied areas) and the grid with strongly weighted triangles apart
// (eigenvalue 0 once per piece). The eigenvalues agree to 1e-8 of their
// scale, the pairs pass the residual check, come B-orthonormal and signed
// as the direct solve's, and every group of equal values spans the direct
// solve's space.
TEST(EigsSolver, IterativeSolveGivesTheDirectSolvesPairs) {
  SparseMatrix sphere_q, torus_q, grid_q;
  std::vector<double> sphere_b, torus_b;
  cloud_operator(fixtures::unit_sphere(3000, 5), sphere_q, sphere_b);
  cloud_operator(torus(3000, 6), torus_q, torus_b);
  const int N = 40;
  const std::vector<Eigen::Triplet<double, int>> t = periodic_grid(N);
  grid_q.resize(N * N, N * N);
  grid_q.setFromTriplets(t.begin(), t.end());
  const Pieces pieces = grid_and_triangles(30, 5, 1e3, 1e-2);
  struct Case {
    const char* name;
    const SparseMatrix* Q;
    std::vector<double> B;
    int K;
  } cases[] = {
      {"sphere", &sphere_q, sphere_b, 10},
      {"torus", &torus_q, torus_b, 12},
      {"grid, K = 16 inside a cluster of 8", &grid_q, std::vector<double>(N * N, 1.0), 16},
      {"grid, K = 36 inside a cluster of 8", &grid_q, std::vector<double>(N * N, 1.0), 36},
      {"grid, varied areas", &grid_q, varied_areas(N * N, 11), 36},
      {"grid and 5 triangles", &pieces.Q, pieces.B, 10},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.B.size()), K = c.K;
    harvo::eigs::SpectrumOptions iterative;
    iterative.solver = harvo::eigs::Solver::kIterative;
    harvo::eigs::Spectrum d, s;
    std::string error;
    ASSERT_TRUE(harvo::eigs::solve_spectrum(*c.Q, c.B, K, {}, d, error)) << c.name << ": " << error;
    ASSERT_TRUE(harvo::eigs::solve_spectrum(*c.Q, c.B, K, iterative, s, error))
        << c.name << ": " << error;
    EXPECT_EQ(s.method, "LOBPCG") << c.name;
    EXPECT_LE(s.max_relative_residual, 1e-8) << c.name;
    // The values at 0 are rounding of the matrix's own scale, its largest
    // |Q_ii| / B_i.
    const double top = std::fabs(d.values[K - 1]);
    double scale = 0.0;
    for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(c.Q->coeff(i, i)) / c.B[i]);
    for (int k = 0; k < K; ++k)
      EXPECT_NEAR(s.values[k], d.values[k],
                  1e-8 * std::max(std::fabs(d.values[k]), 1e-3 * top) + 1e-15 * scale)
          << c.name << " " << k;
    const Eigen::Map<const Eigen::MatrixXd> Vd(d.vectors.data(), n, K), Vs(s.vectors.data(), n, K);
    const Eigen::Map<const Eigen::VectorXd> bv(c.B.data(), n);
    EXPECT_LT((Vs.transpose() * bv.asDiagonal() * Vs - Eigen::MatrixXd::Identity(K, K))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-10)
        << c.name;
    // Groups of values within 1e-6 of each other (the last, which may go on
    // past K, left out): the same space; a single vector, also its sign.
    for (int k = 0; k < K;) {
      int e = k + 1;
      while (e < K && d.values[e - 1] - d.values[e] < 1e-6 * std::max(std::fabs(d.values[e]), top))
        ++e;
      if (e == K) break;
      const Eigen::MatrixXd Ud = Vd.middleCols(k, e - k), Us = Vs.middleCols(k, e - k);
      EXPECT_LT((Us - Ud * (Ud.transpose() * (bv.asDiagonal() * Us))).norm(), 1e-6)
          << c.name << " " << k;
      if (e == k + 1) {
        EXPECT_LT((Us - Ud).norm(), 1e-6) << c.name << " " << k;
      }
      k = e;
    }
  }
}
