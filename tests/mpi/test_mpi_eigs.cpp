// harvo-mpi --eigs against harvo-eigs: the same eigenvalues (to 1e-8
// relative) on 1, 2 and 4 processes with either solver, on a sphere, a
// torus and (through the solver's probe) a periodic grid whose eigenvalues
// repeat exactly; the files as harvo-eigs writes them; no result and the
// earlier files kept after a failure.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "tests/fixtures.h"

using fixtures::m_model;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

namespace {

// An mpirun line for R processes (R = 0: none), started by name (Open MPI
// takes the folder of an mpirun started by its full path as its prefix).
std::string mpirun(int R) {
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  if (R == 0) return "";
  const std::string mpiexec = HARVO_MPIEXEC;
  const std::size_t slash = mpiexec.rfind('/');
  std::string cmd = slash != std::string::npos ? "PATH='" + mpiexec.substr(0, slash) +
                                                     "':\"$PATH\" '" + mpiexec.substr(slash + 1) +
                                                     "'"
                                               : "'" + mpiexec + "'";
  return cmd + " --oversubscribe -np " + std::to_string(R) + " ";
}

fixtures::Run run_mpi(int R, const std::vector<std::string>& args, const TempDir& dir) {
  return fixtures::run_command(mpirun(R) + "'" + HARVO_MPI_BINARY + "'", args, dir);
}

std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// Largest |a_k - b_k| over max(|a_k|, 1e-6 max |a|): the relative
// difference, the eigenvalue 0 measured against the spectrum's scale.
double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double top = 0, most = 0;
  for (double x : a) top = std::max(top, std::fabs(x));
  for (std::size_t k = 0; k < a.size(); ++k)
    most = std::max(most, std::fabs(a[k] - b[k]) / std::max(std::fabs(a[k]), 1e-6 * top));
  return most;
}

// A torus (R = 1, r = 0.3), its points uniform in area, seeded.
fixtures::Points torus(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 2 * M_PI), w(0.0, 1.0);
  fixtures::Points pts;
  while (pts.size() < n) {
    const double a = u(rng), b = u(rng);
    if (w(rng) > (1 + 0.3 * std::cos(b)) / 1.3) continue;
    pts.push_back({(1 + 0.3 * std::cos(b)) * std::cos(a), (1 + 0.3 * std::cos(b)) * std::sin(a),
                   0.3 * std::sin(b)});
  }
  return pts;
}

}  // namespace

// The eigenvalues of harvo-eigs --model, on every process count and with
// both solvers; the eigenvectors B-orthonormal (B from harvo's own file) and
// signed as harvo-eigs signs them; the pictures as harvo-eigs names them.
TEST(HarvoMpiEigs, TheEigenvaluesOfHarvoEigsOnEveryProcessCount) {
  const struct {
    const char* name;
    fixtures::Points points;
    int K;
  } models[] = {{"sphere", fixtures::unit_sphere(2500), 12}, {"torus", torus(3000), 10}};
  for (const auto& model : models) {
    TempDir dir;
    const std::string m = dir.file("model.m");
    write_file(m, m_model(model.points));
    const std::string K = std::to_string(model.K);
    const fixtures::Run ref = fixtures::run_command(
        std::string("'") + HARVO_EIGS_BINARY + "'", {"--model", m, K, dir.file("ref"), "-q"}, dir);
    ASSERT_EQ(ref.status, 0) << model.name << ref.err;
    const std::vector<double> expected = numbers(read_file(dir.file("ref.eigenvalues.txt")));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(model.K));
    for (const char* solver : {"direct", "iterative"})
      for (int R : {1, 2, 4}) {
        const std::string label = std::string(model.name) + ", " + solver + ", " +
                                  std::to_string(R) + " processes";
        const fixtures::Run run =
            run_mpi(R, {"--eigs", K, dir.file("mpi"), "--solver", solver, m}, dir);
        ASSERT_EQ(run.status, 0) << label << "\n" << run.err;
        EXPECT_LT(relative_difference(expected,
                                      numbers(read_file(dir.file("mpi.eigenvalues.txt")))),
                  1e-8)
            << label;
      }
  }

  // The files of one run: n lines of K values, v' B v = I, each column's
  // largest |B^{1/2} v| positive, and the pictures 1 .. K-1.
  TempDir dir;
  const std::string m = dir.file("model.m");
  write_file(m, m_model(fixtures::unit_sphere(2000)));
  ASSERT_EQ(fixtures::run_harvo({m, dir.file("q"), dir.file("b")}, dir).status, 0);
  const std::vector<double> B = numbers(read_file(dir.file("b")));
  const int K = 6, n = static_cast<int>(B.size());
  const fixtures::Run run = run_mpi(3, {"--eigs", "6", dir.file("e"), "--ply", "--png", m}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("harvo-mpi: eigs: the direct solver"), std::string::npos) << run.err;
  const std::string text = read_file(dir.file("e.eigenvectors.txt"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), n);
  const std::vector<double> V = numbers(text);  // row-major n x K
  ASSERT_EQ(V.size(), static_cast<std::size_t>(n) * K);
  for (int a = 0; a < K; ++a) {
    for (int b = 0; b < K; ++b) {
      double dot = 0;
      for (int i = 0; i < n; ++i) dot += V[i * K + a] * B[i] * V[i * K + b];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-8) << a << " " << b;
    }
    int big = 0;
    for (int i = 0; i < n; ++i)
      if (std::fabs(V[i * K + a]) * std::sqrt(B[i]) > std::fabs(V[big * K + a]) * std::sqrt(B[big]))
        big = i;
    EXPECT_GT(V[big * K + a], 0.0) << a;
  }
  for (int j = 1; j < K; ++j)
    for (const char* kind : {".ply", ".png"})
      EXPECT_TRUE(fixtures::file_exists(dir.file("e." + std::to_string(j) + kind))) << j << kind;
}

// The periodic 40 x 40 grid with unit weights and areas: eigenvalues
// 4 - 2 cos(2 pi a / 40) - 2 cos(2 pi b / 40), repeated exactly 4 and 8
// times, which must be found in full on every process count (the solver on
// these matrices through its probe; harvo-eigs on the same files).
TEST(HarvoMpiEigs, ThePeriodicGridsRepeatedEigenvaluesInFull) {
  TempDir dir;
  const int N = 40, n = N * N, K = 21;  // 1 + 4 + 4 + 4 + 8: whole clusters
  std::string q, b;
  char line[80];
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      const int p = i * N + j;
      for (const int other : {((i + 1) % N) * N + j, ((i + N - 1) % N) * N + j,
                              i * N + (j + 1) % N, i * N + (j + N - 1) % N}) {
        std::snprintf(line, sizeof line, "%d %d 1\n", p + 1, other + 1);
        q += line;
      }
    }
  for (int p = 0; p < n; ++p) {
    std::snprintf(line, sizeof line, "%d %d -4\n", p + 1, p + 1);
    q += line;
    b += p + 1 < n ? "1 " : "1\n";
  }
  write_file(dir.file("q.txt"), q);
  write_file(dir.file("b.txt"), b);
  std::vector<double> exact;
  for (int a = 0; a < N; ++a)
    for (int c = 0; c < N; ++c)
      exact.push_back(-(4 - 2 * std::cos(2 * M_PI * a / N) - 2 * std::cos(2 * M_PI * c / N)));
  std::sort(exact.begin(), exact.end(), [](double x, double y) { return x > y; });
  exact.resize(K);
  exact[0] = 0;

  const fixtures::Run ref =
      fixtures::run_command(std::string("'") + HARVO_EIGS_BINARY + "'",
                            {dir.file("q.txt"), dir.file("b.txt"), std::to_string(K),
                             dir.file("ref"), "-q"},
                            dir);
  ASSERT_EQ(ref.status, 0) << ref.err;
  const std::vector<double> expected = numbers(read_file(dir.file("ref.eigenvalues.txt")));
  EXPECT_LT(relative_difference(exact, expected), 1e-9);
  for (const char* solver : {"direct", "iterative"})
    for (int R : {1, 2, 4}) {
      const std::string label = std::string(solver) + ", " + std::to_string(R) + " processes";
      const fixtures::Run run = fixtures::run_command(
          mpirun(R) + "'" + HARVO_EIGS_PROBE + "'",
          {dir.file("q.txt"), dir.file("b.txt"), std::to_string(K), solver, dir.file("values")},
          dir);
      ASSERT_EQ(run.status, 0) << label << "\n" << run.err;
      const std::vector<double> got = numbers(read_file(dir.file("values")));
      EXPECT_LT(relative_difference(expected, got), 1e-8) << label;
    }
}

// Every failure: its line on standard error, a non-zero exit status, the
// earlier files as they were and no temporary left.
TEST(HarvoMpiEigs, FailuresKeepTheEarlierFiles) {
  const std::string sphere = m_model(fixtures::unit_sphere(300));
  const struct Case {
    const char* name;
    std::string model;  // empty: no model file
    std::vector<std::string> options;
    const char* fail_rank;  // the test hook's rank, or null
    std::string message;
    int status;
  } cases[] = {
      {"missing model", "", {"--eigs", "4"}, nullptr, "cannot open the model file", 1},
      {"ten vertices", m_model(fixtures::unit_sphere(10)), {"--eigs", "4"}, nullptr,
       "at least 11 are needed", 1},
      {"K too large", sphere, {"--eigs", "300"}, nullptr,
       "K = 300 must be less than the number of points, 300", 1},
      {"K not a number", sphere, {"--eigs", "4x"}, nullptr, "K must be a whole number", 2},
      {"unknown solver", sphere, {"--solver", "fast", "--eigs", "4"}, nullptr,
       "--solver needs direct, iterative", 2},
      {"a process fails", sphere, {"--eigs", "4"}, "1", "rank 1 failed", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string model = dir.file("model.m");
    if (!c.model.empty()) write_file(model, c.model);
    write_file(dir.file("e.eigenvalues.txt"), "old values\n");
    write_file(dir.file("e.eigenvectors.txt"), "old vectors\n");
    std::vector<std::string> args = c.options;
    if (args[0] == "--eigs") args.insert(args.begin() + 2, dir.file("e"));
    if (args.size() > 3 && args[2] == "--eigs") args.insert(args.begin() + 4, dir.file("e"));
    args.push_back(model);
    if (c.fail_rank != nullptr) setenv("HARVO_TEST_EIGS_FAIL_RANK", c.fail_rank, 1);
    const fixtures::Run run = run_mpi(2, args, dir);
    unsetenv("HARVO_TEST_EIGS_FAIL_RANK");
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("harvo-mpi: ", 0), 0u) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(read_file(dir.file("e.eigenvalues.txt")), "old values\n") << c.name;
    EXPECT_EQ(read_file(dir.file("e.eigenvectors.txt")), "old vectors\n") << c.name;
    const std::string list = dir.file(".list");
    std::system(("ls -A '" + dir.path() + "' | grep -c harvo- > '" + list + "'").c_str());
    EXPECT_EQ(read_file(list), "0\n") << c.name << ": a temporary was left";
  }
}

// Two periodic grids in one Q, the first (20 x 20) all on rank 0 and the
// second (40 x 30) over ranks 1 to 3: rank 0 exchanges nothing with its
// partners while theirs do (the symmetrisation's exchange once waited there
// for ever). Eigenvalue 0 twice, then whole clusters of both grids.
TEST(HarvoMpiEigs, AGraphInPiecesOnFourProcesses) {
  TempDir dir;
  std::string q, b;
  char line[80];
  int offset = 0;
  std::vector<double> exact;
  for (const auto& [N, M] : {std::pair<int, int>{20, 20}, std::pair<int, int>{30, 40}}) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < M; ++j) {
        const int p = offset + i * M + j;
        for (const int other : {offset + ((i + 1) % N) * M + j, offset + ((i + N - 1) % N) * M + j,
                                offset + i * M + (j + 1) % M, offset + i * M + (j + M - 1) % M}) {
          std::snprintf(line, sizeof line, "%d %d 1\n", p + 1, other + 1);
          q += line;
        }
        std::snprintf(line, sizeof line, "%d %d -4\n", p + 1, p + 1);
        q += line;
        b += b.empty() ? "1" : " 1";
        exact.push_back(-(4 - 2 * std::cos(2 * M_PI * i / N) - 2 * std::cos(2 * M_PI * j / M)));
      }
    offset += N * M;
  }
  write_file(dir.file("q.txt"), q);
  write_file(dir.file("b.txt"), b + "\n");
  const int K = 10;  // 0 x2, then 2, 2 and 4 of the second grid
  std::sort(exact.begin(), exact.end(), [](double x, double y) { return x > y; });
  exact.resize(K);
  exact[0] = exact[1] = 0;
  for (const char* solver : {"direct", "iterative"}) {
    const fixtures::Run run = fixtures::run_command(
        mpirun(4) + "'" + HARVO_EIGS_PROBE + "'",
        {dir.file("q.txt"), dir.file("b.txt"), std::to_string(K), solver, dir.file("values")}, dir);
    ASSERT_EQ(run.status, 0) << solver << "\n" << run.err;
    EXPECT_LT(relative_difference(exact, numbers(read_file(dir.file("values")))), 1e-8) << solver;
  }
}
