// Dense conversion of triplets, the eigen solver, and the holder's sparse
// matrix-vector product.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "io/pcdwrapper.h"
#include "compat/lapackUtil.h"
#include "tests/fixtures.h"

namespace {

typedef std::vector<uint32_t> Idx;
typedef std::vector<double> Vals;

const double kUntouched = -7.25;  // sentinel of destination cells

std::string stdout_of_capture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Column-major product y = M x of an n x n matrix.
Vals mat_vec(const Vals& M, const Vals& x, std::size_t n) {
  Vals y(n, 0.0);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r) y[r] += M[c * n + r] * x[c];
  return y;
}

}  // namespace

// ---- convertIJS2colMatrix ----------------------------------------------------

TEST(DenseConvert, RectangularScattersColumnMajorAndLeavesTheRest) {
  Vals A(6, kUntouched);
  ASSERT_EQ(convertIJS2colMatrix({1, 3}, {1, 2}, {2.0, 5.0}, A.data(), 3, 2), 0);
  for (int k = 0; k < 6; ++k) {
    const double want = k == 0 ? 2.0 : k == 5 ? 5.0 : kUntouched;
    EXPECT_EQ(A[k], want) << "index " << k;
  }
}

TEST(DenseConvert, LaterTripletForTheSamePositionWins) {
  Vals A(4, 0.0), B(4, 0.0);
  ASSERT_EQ(convertIJS2colMatrix({2, 2}, {1, 1}, {3.0, -4.0}, A.data(), 2, 2), 0);
  EXPECT_EQ(A[1], -4.0);
  ASSERT_EQ(convert_IJS_2_col_sq_matrix(B.data(), {2, 2}, {1, 1}, {3.0, -4.0}, 2), 0);
  EXPECT_EQ(B[1], -4.0);
}

TEST(DenseConvert, RectangularRejectsBadArguments) {
  struct Case {
    const char* what;
    Idx I, J;
    Vals S;
    int m, n;
    bool nullA;
  };
  const Case cases[] = {
      {"m = 0", {1}, {1}, {1.0}, 0, 2, false},
      {"negative product", {1}, {1}, {1.0}, -2, 3, false},
      {"product negative in 64 bits", {1}, {1}, {1.0}, 65536, -65536, false},
      {"J shorter", {1, 1}, {1}, {1.0, 2.0}, 2, 2, false},
      {"S longer", {1}, {1}, {1.0, 2.0}, 2, 2, false},
      {"S shorter", {1, 2}, {1, 2}, {1.0}, 2, 2, false},
      {"null A", {1}, {1}, {1.0}, 2, 2, true},
  };
  for (const Case& c : cases) {
    Vals A(4, kUntouched);
    testing::internal::CaptureStdout();
    const int rc = convertIJS2colMatrix(c.I, c.J, c.S, c.nullA ? nullptr : A.data(), c.m, c.n);
    EXPECT_EQ(stdout_of_capture(), "") << c.what;
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_EQ(A, Vals(4, kUntouched)) << c.what;
  }
}

// m * n is checked without wrapping: 46341^2 and 65536^2 overflow a 32-bit
// int, but the matrices are large, not empty.
TEST(DenseConvert, RectangularSizeCheckDoesNotWrap) {
  Vals A(1, kUntouched);
  EXPECT_EQ(convertIJS2colMatrix({}, {}, {}, A.data(), 46341, 46341), 0);
  EXPECT_EQ(convertIJS2colMatrix({}, {}, {}, A.data(), 65536, 65536), 0);
  EXPECT_EQ(convertIJS2colMatrix({1}, {1}, {9.0}, A.data(), INT_MAX, 2), 0);
  EXPECT_EQ(A[0], 9.0);
}

// Triplets outside the destination matrix are skipped, each with one
// message, while the valid ones are still written. Positions that a 32-bit
// product would wrap back into the array (column 2^31 + 1 of a 2-row matrix
// maps to 2^32 == 0) are outside too.
TEST(DenseConvert, OutOfMatrixTripletsAreReportedAndSkipped) {
  const uint32_t wrapCol = (1u << 31) + 1;
  const Idx I = {0, 1, 3, 1, 2, 1, 0xFFFFFFFFu};
  const Idx J = {1, 0, 1, 3, 2, wrapCol, 0xFFFFFFFFu};
  const Vals S = {10, 11, 12, 13, 1.5, 14, 15};

  Vals A(4, kUntouched);
  testing::internal::CaptureStdout();
  EXPECT_EQ(convertIJS2colMatrix(I, J, S, A.data(), 2, 2), 0);
  const std::string out = stdout_of_capture();
  EXPECT_EQ(count_of(out, "convertIJS2colMatrix error: triplet "), 6u) << out;
  EXPECT_EQ(count_of(out, "\n"), 6u) << out;
  EXPECT_NE(out.find("triplet 2 at (3, 1) lies outside the 2 x 2 matrix"), std::string::npos)
      << out;
  EXPECT_EQ(A, (Vals{kUntouched, kUntouched, kUntouched, 1.5}));

  // A negative row or column count passes the signed size check (the product
  // is positive) but no triplet fits.
  Vals B(4, kUntouched);
  testing::internal::CaptureStdout();
  EXPECT_EQ(convertIJS2colMatrix({1}, {1}, {1.0}, B.data(), -1, -1), 0);
  EXPECT_EQ(count_of(stdout_of_capture(), "outside"), 1u);
  EXPECT_EQ(B, Vals(4, kUntouched));
}

// ---- convert_IJS_2_col_sq_matrix ---------------------------------------------

TEST(DenseConvert, SquareScattersAndIgnoresExtraJAndS) {
  Vals A(4, kUntouched);
  EXPECT_EQ(convert_IJS_2_col_sq_matrix(A.data(), {1, 2}, {2, 1, 7}, {3.0, 4.0, 99.0}, 2), 0);
  EXPECT_EQ(A, (Vals{kUntouched, 4.0, 3.0, kUntouched}));

  // The same input with one value too many: the rectangular form refuses.
  Vals B(4, kUntouched);
  EXPECT_EQ(convertIJS2colMatrix({1, 2}, {2, 1}, {3.0, 4.0, 99.0}, B.data(), 2, 2), -1);
  EXPECT_EQ(convert_IJS_2_col_sq_matrix(B.data(), {1, 2}, {2, 1}, {3.0, 4.0, 99.0}, 2), 0);
  EXPECT_EQ(B, (Vals{kUntouched, 4.0, 3.0, kUntouched}));
}

TEST(DenseConvert, SquareRejectsBadArguments) {
  struct Case {
    const char* what;
    Idx I, J;
    Vals S;
    int n;
    bool nullA;
    int rc;
  };
  const Case cases[] = {
      {"n = 0", {1}, {1}, {1.0}, 0, false, -1},
      {"n < 0", {1}, {1}, {1.0}, -3, false, -1},
      {"J shorter than I", {1, 2}, {1}, {1.0, 2.0}, 2, false, -1},
      {"S shorter than I", {1, 2}, {1, 2}, {1.0}, 2, false, -1},
      {"null A", {1}, {1}, {1.0}, 2, true, -1},
      {"empty I", {}, {1}, {1.0}, 2, false, 0},
  };
  for (const Case& c : cases) {
    Vals A(4, kUntouched);
    testing::internal::CaptureStdout();
    EXPECT_EQ(convert_IJS_2_col_sq_matrix(c.nullA ? nullptr : A.data(), c.I, c.J, c.S, c.n), c.rc)
        << c.what;
    EXPECT_EQ(stdout_of_capture(), "") << c.what;
    EXPECT_EQ(A, Vals(4, kUntouched)) << c.what;
  }
}

TEST(DenseConvert, SquareReportsNegativePositionsByTripletNumber) {
  Vals A(4, kUntouched);
  testing::internal::CaptureStdout();
  // The fourth triplet (number 3) is 0-based row 0 in column 1; the fifth is
  // column 0.
  EXPECT_EQ(
      convert_IJS_2_col_sq_matrix(A.data(), {1, 2, 2, 0, 1}, {1, 1, 2, 1, 0}, {1, 2, 4, 5, 6}, 2),
      0);
  EXPECT_EQ(stdout_of_capture(),
            "convert_IJS_2_col_matri error: piv<0 at line 3\n"
            "convert_IJS_2_col_matri error: piv<0 at line 4\n");
  EXPECT_EQ(A, (Vals{1, 2, kUntouched, 4}));
}

// Positions that are not negative but name no element of the n x n matrix:
// row 0 of column 2 (would alias (2, 1)), row n + 1 (would alias the next
// column), column n + 1 (past the end), column 0 with row n + 1 (would alias
// (1, 1)), and indices whose 32-bit position would wrap into the array.
TEST(DenseConvert, SquareSkipsTripletsOutsideTheMatrix) {
  const uint32_t wrapCol = (1u << 31) + 1;  // 2 * (wrapCol - 1) == 2^32
  const Idx I = {0, 3, 1, 3, 1, 0xFFFFFFFFu};
  const Idx J = {2, 1, 3, 0, wrapCol, 0xFFFFFFFFu};
  Vals A(4, kUntouched);
  testing::internal::CaptureStdout();
  EXPECT_EQ(convert_IJS_2_col_sq_matrix(A.data(), I, J, {1, 2, 3, 4, 5, 6}, 2), 0);
  const std::string out = stdout_of_capture();
  EXPECT_EQ(count_of(out, "convert_IJS_2_col_sq_matrix error: triplet "), 6u) << out;
  EXPECT_EQ(count_of(out, "\n"), 6u) << out;
  EXPECT_EQ(A, Vals(4, kUntouched));
}

TEST(DenseConvert, VectorCopy) {
  Vals a(4, kUntouched);
  EXPECT_EQ(convertVector2Array({1.5, -2.0, 3.0}, a.data()), 0);
  EXPECT_EQ(a, (Vals{1.5, -2.0, 3.0, kUntouched}));
  EXPECT_EQ(convertVector2Array({}, a.data()), 0);
  EXPECT_EQ(a, (Vals{1.5, -2.0, 3.0, kUntouched}));
}

// ---- solve_eigen -------------------------------------------------------------

TEST(DenseEigen, RejectsBadArgumentsSilently) {
  Vals A = {1, 0, 0, 1}, w(2, kUntouched);
  struct Case {
    double* A;
    double* w;
    long n;
  };
  const Case cases[] = {{nullptr, w.data(), 2},
                        {A.data(), nullptr, 2},
                        {A.data(), w.data(), 0},
                        {A.data(), w.data(), -5}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(solve_eigen(c.A, c.w, c.n), -1);
    EXPECT_EQ(stdout_of_capture(), "");
  }
  EXPECT_EQ(A, (Vals{1, 0, 0, 1}));
  EXPECT_EQ(w, Vals(2, kUntouched));
}

// An order whose n x n scratch cannot exist is an allocation failure, before
// anything is printed or written; 2^33 squared would wrap a 64-bit size to 0.
TEST(DenseEigen, ImpossibleOrderIsAnAllocationFailure) {
  Vals A(4, kUntouched), w(2, kUntouched);
  for (long n : {static_cast<long>(INT_MAX / 6) + 1, 1L << 33, LONG_MAX}) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(solve_eigen(A.data(), w.data(), n), std::bad_alloc) << n;
    EXPECT_EQ(stdout_of_capture(), "") << n;
  }
  EXPECT_EQ(A, Vals(4, kUntouched));
  EXPECT_EQ(w, Vals(2, kUntouched));
}

TEST(DenseEigen, IdentityGivesUnitEigenvectors) {
  Vals A = {1, 0, 0, 1}, w(2);
  testing::internal::CaptureStdout();
  ASSERT_EQ(solve_eigen(A.data(), w.data(), 2), 0);
  EXPECT_EQ(stdout_of_capture(), "solve_eigen: N V 2 12\n");
  EXPECT_DOUBLE_EQ(w[0], 1.0);
  EXPECT_DOUBLE_EQ(w[1], 1.0);
  for (int j = 0; j < 2; ++j)
    EXPECT_NEAR(std::hypot(A[2 * j], A[2 * j + 1]), 1.0, 1e-14) << "column " << j;
  EXPECT_NEAR(A[0] * A[2] + A[1] * A[3], 0.0, 1e-14);
}

// The second-difference matrix tridiag(-1, 2, -1) of order 3 has the
// eigenvalues 2 - sqrt2, 2, 2 + sqrt2 with eigenvectors (1, sqrt2, 1) / 2,
// (1, 0, -1) / sqrt2 and (1, -sqrt2, 1) / 2.
TEST(DenseEigen, SymmetricMatrixWithKnownEigenpairs) {
  const double r2 = std::sqrt(2.0);
  const Vals M = {2, -1, 0, -1, 2, -1, 0, -1, 2};
  const std::vector<std::pair<double, Vals>> known = {
      {2 - r2, {0.5, r2 / 2, 0.5}}, {2.0, {1 / r2, 0, -1 / r2}}, {2 + r2, {0.5, -r2 / 2, 0.5}}};

  Vals A = M, w(3);
  testing::internal::CaptureStdout();
  ASSERT_EQ(solve_eigen(A.data(), w.data(), 3), 0);
  EXPECT_EQ(stdout_of_capture(), "solve_eigen: N V 3 18\n");

  std::vector<bool> matched(3, false);
  for (int j = 0; j < 3; ++j) {
    const Vals v(A.begin() + 3 * j, A.begin() + 3 * j + 3);
    int hit = -1;
    for (int e = 0; e < 3; ++e)
      if (std::fabs(w[j] - known[e].first) < 1e-12) hit = e;
    ASSERT_GE(hit, 0) << "eigenvalue " << w[j];
    EXPECT_FALSE(matched[hit]) << "eigenvalue " << w[j] << " twice";
    matched[hit] = true;
    // Same vector up to its sign.
    const double sign = (v[0] * known[hit].second[0] + v[1] * known[hit].second[1] +
                         v[2] * known[hit].second[2]) < 0
                            ? -1.0
                            : 1.0;
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(v[r], sign * known[hit].second[r], 1e-12) << "column " << j;
  }
}

// A seeded random symmetric matrix: every returned pair satisfies M v = w v
// with |v| = 1, and the eigenvalues sum to the trace.
TEST(DenseEigen, RandomSymmetricMatrixResiduals) {
  const std::size_t n = 6;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vals M(n * n);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r <= c; ++r) M[c * n + r] = M[r * n + c] = u(rng);

  Vals A = M, w(n);
  testing::internal::CaptureStdout();
  ASSERT_EQ(solve_eigen(A.data(), w.data(), static_cast<long>(n)), 0);
  EXPECT_EQ(stdout_of_capture(), "solve_eigen: N V 6 36\n");

  double trace = 0, sum = 0;
  for (std::size_t j = 0; j < n; ++j) {
    trace += M[j * n + j];
    sum += w[j];
    const Vals v(A.begin() + j * n, A.begin() + (j + 1) * n);
    const Vals Mv = mat_vec(M, v, n);
    double norm2 = 0;
    for (std::size_t r = 0; r < n; ++r) {
      EXPECT_NEAR(Mv[r], w[j] * v[r], 1e-12) << "pair " << j << " row " << r;
      norm2 += v[r] * v[r];
    }
    EXPECT_NEAR(norm2, 1.0, 1e-12);
  }
  EXPECT_NEAR(sum, trace, 1e-12);
}

// The quarter-turn rotation has the eigenvalues +-i: only the real parts (0)
// reach w, both imaginary parts are reported, and the two columns of A hold
// the real and imaginary part re + i im of the eigenvector of +i.
TEST(DenseEigen, RotationReportsImaginaryParts) {
  const Vals M = {0, 1, -1, 0};
  Vals A = M, w(2, kUntouched);
  testing::internal::CaptureStdout();
  ASSERT_EQ(solve_eigen(A.data(), w.data(), 2), 0);
  EXPECT_EQ(stdout_of_capture(),
            "solve_eigen: N V 2 12\n"
            "solve_eigen: image part found: 0, 1.000000\n"
            "solve_eigen: image part found: 1, -1.000000\n");
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[1], 0.0);
  const Vals re = {A[0], A[1]}, im = {A[2], A[3]};
  const Vals Mre = mat_vec(M, re, 2), Mim = mat_vec(M, im, 2);
  // M (re + i im) = i (re + i im)  <=>  M re = -im and M im = re.
  for (int r = 0; r < 2; ++r) {
    EXPECT_NEAR(Mre[r], -im[r], 1e-14);
    EXPECT_NEAR(Mim[r], re[r], 1e-14);
  }
  EXPECT_GT(std::hypot(re[0], re[1]) + std::hypot(im[0], im[1]), 0.5);
}

// ---- pcdwrapper::multiplyMatrix ----------------------------------------------

namespace {

pcdwrapper holder_with(std::size_t n, Idx I, Idx J, Vals S, Vals x) {
  pcdwrapper h;
  h.vertices.assign(n, Vals{0.0, 0.0, 0.0});
  h.matI = std::move(I);
  h.matJ = std::move(J);
  h.matS = std::move(S);
  h.vecX = std::move(x);
  return h;
}

}  // namespace

TEST(DenseMatrixProduct, SmallCases) {
  struct Case {
    const char* what;
    std::size_t n;
    Idx I, J;
    Vals S, x, want;
  };
  const Case cases[] = {
      {"three triplets", 3, {1, 2, 3}, {1, 3, 2}, {2, 1, -1}, {1, 2, 3}, {2, 3, -2}},
      {"later triplet replaces", 2, {1, 1}, {1, 1}, {2, 5}, {1, 0}, {5, 0}},
      {"empty matI", 2, {}, {1, 2}, {3, 4}, {1, 1}, {}},
      {"matS shorter: zeros", 3, {1, 2}, {1, 2}, {7}, {1, 1, 1}, {0, 0, 0}},
      {"matJ longer: zeros", 2, {1}, {1, 2}, {7}, {1, 1}, {0, 0}},
  };
  for (const Case& c : cases) {
    pcdwrapper h = holder_with(c.n, c.I, c.J, c.S, c.x);
    testing::internal::CaptureStdout();
    const Vals y = h.multiplyMatrix();
    EXPECT_EQ(stdout_of_capture(), "") << c.what;
    EXPECT_EQ(y, c.want) << c.what;
    EXPECT_EQ(h.matI, c.I) << c.what;  // the holder is not changed
    EXPECT_EQ(h.vecX, c.x) << c.what;
  }
}

// A seeded random sparse matrix against the product summed by hand from its
// triplets (one triplet per position).
TEST(DenseMatrixProduct, MatchesSparseProductByHand) {
  const std::size_t n = 9;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::uniform_int_distribution<uint32_t> idx(1, n);
  std::map<std::pair<uint32_t, uint32_t>, double> entries;
  while (entries.size() < 25) entries[{idx(rng), idx(rng)}] = u(rng);
  Idx I, J;
  Vals S, x(n), want(n, 0.0);
  for (const auto& e : entries) {
    I.push_back(e.first.first);
    J.push_back(e.first.second);
    S.push_back(e.second);
  }
  for (double& v : x) v = u(rng);
  for (std::size_t k = 0; k < S.size(); ++k) want[I[k] - 1] += S[k] * x[J[k] - 1];

  pcdwrapper h = holder_with(n, I, J, S, x);
  const Vals y = h.multiplyMatrix();
  ASSERT_EQ(y.size(), n);
  for (std::size_t r = 0; r < n; ++r) EXPECT_NEAR(y[r], want[r], 1e-13) << r;
}

// An operand of the wrong length or an index outside 1..n would make the
// product read outside its arrays: refused with one message, empty result.
TEST(DenseMatrixProduct, RefusesWhatWouldReadOutsideItsArrays) {
  struct Case {
    const char* what;
    std::size_t n;
    Idx I, J;
    Vals x;
    const char* message;
  };
  const Case cases[] = {
      {"vecX shorter", 3, {1}, {1}, {1, 2}, "vecX holds 2 values"},
      {"vecX longer", 2, {1}, {1}, {1, 2, 3}, "vecX holds 3 values"},
      {"row 0", 2, {1, 0}, {1, 1}, {1, 1}, "triplet 1 has row 0 outside 1..2"},
      {"row n + 1", 2, {3}, {1}, {1, 1}, "triplet 0 has row 3 outside 1..2"},
      {"column 0", 2, {1}, {0}, {1, 1}, "triplet 0 has column 0 outside 1..2"},
      {"column n + 1 in an extra matJ entry",
       2,
       {1},
       {1, 3},
       {1, 1},
       "triplet 1 has column 3 outside 1..2"},
      {"no vertices", 0, {1}, {1}, {}, "triplet 0 has row 1 outside 1..0"},
  };
  for (const Case& c : cases) {
    pcdwrapper h = holder_with(c.n, c.I, c.J, Vals(std::max(c.I.size(), c.J.size()), 1.0), c.x);
    testing::internal::CaptureStdout();
    const Vals y = h.multiplyMatrix();
    const std::string out = stdout_of_capture();
    EXPECT_TRUE(y.empty()) << c.what;
    EXPECT_EQ(count_of(out, "\n"), 1u) << c.what << ": " << out;
    EXPECT_EQ(out.rfind("pcdwrapper::multiplyMatrix: ", 0), 0u) << c.what << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
  }
}
