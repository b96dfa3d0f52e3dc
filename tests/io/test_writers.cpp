// Byte-level checks of the triplet file, the value row file and the square
// matrix file, and of what the writers report.
#include "io/area_text.h"
#include "compat/lapackUtil.h"
#include "io/writers.h"
#include "tests/fixtures.h"

using fixtures::read_file;
using fixtures::TempDir;

namespace {
// Return value and captured stderr of one save_IJS call, kept together because the failure cases
// check both.
struct Saved {
  bool ok;
  std::string err;
};
// Taking the vectors by value lets the tests pass braced lists. The capture has to start before
// the call and is ended by GetCapturedStderr, so each result holds only its own call's messages.
Saved save(const std::string& path, std::vector<uint32_t> I, std::vector<uint32_t> J,
           std::vector<double> S) {
  testing::internal::CaptureStderr();
  const bool ok = save_IJS(path.c_str(), I, J, S);
  return {ok, testing::internal::GetCapturedStderr()};
}
// Compared as a whole, so an extra or missing message fails the test too.
const char* kProgress =
    "save_IJS: parameters valid\nsave_IJS: begin iteration\nsave_IJS: end iteration\n";
}  // namespace

TEST(SaveIJS, LinesAndMessages) {
  TempDir dir;
  const std::string q = dir.file("q.txt");
  Saved s = save(q, {1, 2}, {1, 2}, {0.5, -0.25});
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.err, kProgress);
  EXPECT_EQ(read_file(q),
            "1 1 0.50000000000000000000\n"
            "2 2 -0.25000000000000000000\n");

  s = save(q, {12, 3, 4}, {7, 1}, {0.375, 1e-30});  // longer I: extra entries ignored
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(read_file(q), "12 7 0.37500000000000000000\n3 1 0.00000000000000000000\n");

  // Empty input is a success: the lines of the previous save are gone and the file has no bytes.
  s = save(q, {}, {}, {});
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.err, kProgress);
  EXPECT_EQ(read_file(q), "");
}

// The triplet lines' own fixed-point text against printf's "%4.20f": the
// cases where the rounding is decided (exact ties, carries through the ten
// decimal steps, the last value that is not all zeros), the sign of zero,
// subnormals, the values handed to std::to_chars, and random bit patterns
// over the magnitudes a Q file holds.
TEST(SaveIJS, FixedPointTextIsPrintfs) {
  // 1e300 needs 301 digits, a point and 20 decimals, so 400 bytes are enough. The width 4 matters
  // only for short texts: inf and nan get a leading space.
  auto printf_text = [](double v) {
    char text[400];
    std::snprintf(text, sizeof text, "%4.20f", v);
    return std::string(text);
  };
  // fixed20 returns the end of what it wrote, so the string is built from the range and needs no
  // terminating zero.
  auto own_text = [](double v) {
    char text[400];
    return std::string(text, harvo::fixed20(text, text + sizeof text, v));
  };
  // 2^-21 is 0.000000476837158203125, exactly halfway at the twentieth decimal, and rounds to the
  // even ...20312. 2^-67 (about 6.8e-21) still rounds up to a last digit of 1, while 2^-68 (about
  // 3.4e-21) becomes zero. 2^52 - 0.5 is the largest double with a fraction.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -0.25,
                                1.0,
                                std::ldexp(1.0, -21),  // 21 decimals ending in 5: ties
                                std::ldexp(3.0, -22),
                                std::ldexp(5.0, -23),
                                std::ldexp(1.0, -24),
                                std::ldexp(1.0, -66),
                                std::ldexp(1.0, -67),
                                std::ldexp(1.0, -68),
                                std::ldexp(1.0, -69),
                                5e-21,
                                4.9e-21,
                                5.1e-21,
                                1e-20,
                                9.999999999e-11,
                                0.99999999999999999999,
                                std::nextafter(1.0, 0.0),
                                0.999999999995,
                                0.9999999999949999,
                                std::nextafter(0.5, 0.0),
                                1e-300,
                                std::ldexp(1.0, -1074),
                                -std::ldexp(1.0, -1074),
                                std::ldexp(1.0, 52) - 0.5,
                                std::ldexp(1.0, 52),
                                1e300,
                                -123456.789,
                                HUGE_VAL,
                                -HUGE_VAL,
                                std::nan("")};
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 random(15);
  // 151 exponents with 400 values each, from far below half of the last decimal to beyond 2^52,
  // where doubles are whole numbers.
  for (int e = -90; e <= 60; ++e)
    for (int k = 0; k < 400; ++k) {
      const double mantissa = std::uniform_real_distribution<double>(1.0, 2.0)(random);
      values.push_back((k % 2 ? -1 : 1) * std::ldexp(mantissa, e));
    }
  // Comparing texts tells -0.0 from 0.0 and lets NaN match, which comparing doubles would not. The
  // hexfloat output names the exact failing value.
  for (double v : values) ASSERT_EQ(own_text(v), printf_text(v)) << std::hexfloat << v;

  char line[400];
  EXPECT_EQ(std::string(line, harvo::triplet_line(line, line + sizeof line, 12, 7, -0.0)),
            "12 7 -0.00000000000000000000\n");
}

TEST(SaveIJS, RefusesShortIndexArraysAndLeavesTheFile) {
  TempDir dir;
  const std::string q = dir.file("q.txt");
  // The earlier text shows that the sizes are checked before the file is opened for writing, which
  // would have emptied it.
  fixtures::write_file(q, "earlier\n");
  Saved s = save(q, {1, 2}, {1, 2, 3}, {1, 2, 3});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.err, "save_IJS: size of parameters do not match: 233\n");
  EXPECT_EQ(read_file(q), "earlier\n");
  // Empty arrays are accepted with a real path, so the null path alone causes this refusal. The
  // helper cannot pass one, since it takes a std::string.
  std::vector<uint32_t> none_i, none_j;
  std::vector<double> none_s;
  EXPECT_FALSE(save_IJS(nullptr, none_i, none_j, none_s));
}

TEST(SaveIJS, UnwritablePathIsAFailure) {
  TempDir dir;
  Saved s = save(dir.file("no/such/dir/q.txt"), {1}, {1}, {1.0});
  EXPECT_FALSE(s.ok);
  // The progress lines are the same as for a success, so only the return value reveals the
  // failure.
  EXPECT_EQ(s.err, kProgress);
  EXPECT_FALSE(fixtures::file_exists(dir.file("no/such/dir/q.txt")));
  // /dev/full opens normally but fails writes for lack of space. A line this short may stay in a
  // buffer until the flush or close, so an error there has to reach the result as well.
  if (fixtures::file_exists("/dev/full")) {
    EXPECT_FALSE(save("/dev/full", {1}, {1}, {1.0}).ok);
  }
}

TEST(ValueRowWriters, Formats) {
  TempDir dir;
  std::vector<double> v = {1, 2.5};
  EXPECT_TRUE(writeDoubleArray(v, dir.file("b.txt").c_str()));
  // One row without a newline; the space after the last value is part of the format.
  EXPECT_EQ(read_file(dir.file("b.txt")), "1.00000000000000000000 2.50000000000000000000 ");
  std::vector<double> none;
  EXPECT_TRUE(writeDoubleArray(none, dir.file("e.txt").c_str()));
  EXPECT_EQ(read_file(dir.file("e.txt")), "");
  EXPECT_FALSE(writeDoubleArray(v, dir.file("no/dir/b.txt").c_str()));
  if (fixtures::file_exists("/dev/full")) {
    EXPECT_FALSE(writeDoubleArray(v, "/dev/full"));
  }

  double m[4] = {1, 2, 3, -4};
  // The matrix is read row by row, and these two writers return 0 or -1 where writeDoubleArray
  // returns a bool.
  EXPECT_EQ(writeDoubleRowSqMatrix(m, 2, dir.file("m.txt").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("m.txt")),
            "1.00000000000000000000 2.00000000000000000000 \n"
            "3.00000000000000000000 -4.00000000000000000000 \n");
  EXPECT_EQ(writeDoubleRow(m, 3, dir.file("r.txt").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("r.txt")),
            "1.00000000000000000000 2.00000000000000000000 3.00000000000000000000 ");

  // A zero count or a null pointer is refused before the file is created, as the checks for r0.txt
  // and m0.txt confirm.
  EXPECT_EQ(writeDoubleRow(m, 0, dir.file("r0.txt").c_str()), -1);
  EXPECT_EQ(writeDoubleRowSqMatrix(m, 0, dir.file("m0.txt").c_str()), -1);
  EXPECT_EQ(writeDoubleRow(nullptr, 2, dir.file("r0.txt").c_str()), -1);
  EXPECT_EQ(writeDoubleRowSqMatrix(m, 2, nullptr), -1);
  EXPECT_FALSE(fixtures::file_exists(dir.file("r0.txt")));
  EXPECT_FALSE(fixtures::file_exists(dir.file("m0.txt")));
}

// The areas the B file's twenty decimals lose: the count follows the text
// ("%4.20f" writes 4.9e-21 as 0 and 5.1e-21 as 0.00000000000000000001).
TEST(AreaText, CountsWhatTheTextLoses) {
  // Expected counts for each B. An area falls under one count at most: 5.1e-21 still leaves a
  // digit and counts as few, 4.9e-21 counts as zero. 9.9e-16 is already few, 1e-15 is not.
  struct Case {
    std::vector<double> B;
    std::size_t zero, few;
  } cases[] = {
      {{1.0, 0.25, 1e-15}, 0, 0},
      {{1.0, 9.9e-16, 5.1e-21}, 0, 2},
      {{1.0, 4.9e-21, 1e-30}, 2, 0},
      {{0.0, -1.0, 2.0}, 0, 0},  // not positive: not an area the text loses
  };
  for (const Case& c : cases) {
    const harvo::AreaTextLoss loss = harvo::area_text_loss(c.B);
    EXPECT_EQ(loss.written_as_zero, c.zero);
    EXPECT_EQ(loss.few_digits, c.few);
    // Any area written as zero gives an error text. The warning appears only without such an area,
    // so the third case has the error alone and the second the warning alone.
    EXPECT_EQ(harvo::area_text_error(loss, c.B.size()).empty(), c.zero == 0);
    EXPECT_EQ(harvo::area_text_warning(loss, c.B.size()).empty(), c.zero != 0 || c.few == 0);
  }
}
