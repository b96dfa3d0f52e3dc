// The plain point reader, the number-list readers (readDoubleArray and the
// holder's readMatFile), and their round trip through writeDoubleArray.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "io/pcdwrapper.h"
#include "compat/lapackUtil.h"
#include "tests/fixtures.h"

namespace {

// Checks how three text readers split lines at single spaces, turn fields into doubles and report
// the fields that fail. Table rows are written to a scratch file, read back inside a standard
// output capture, and compared on values, messages and result. The readers skip a failing field
// and carry on, so the output holds one line per failure. Further tests cover files that cannot be
// opened or read, and feed the writer's output back to the list readers.
typedef std::vector<double> Vals;
typedef std::vector<std::vector<double>> Points;

// Pushes text still in the stdio buffer into the capture before taking it. The call also ends the
// capture, so a further check needs a new CaptureStdout first.
std::string stdout_of_capture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string repeat(const std::string& line, int times) {
  std::string s;
  for (int k = 0; k < times; ++k) s += line;
  return s;
}

}  // namespace

// ---- readPurePointsFile ------------------------------------------------------

TEST(PlainReaderPoints, Table) {
  struct Case {
    const char* what;
    std::string text;
    Points want;
    std::string out;  // expected standard output
  };
  // The number is the index of the point being filled, not of the field: in "1 2 3\r\n" the third
  // field fails and the message still says No. 0.
  const std::string fail0 = "readPointsFile: lexical_cast fail at No. 0\n";
  const std::string fail1 = "readPointsFile: lexical_cast fail at No. 1\n";
  const Case cases[] = {
      {"two lines", "1 2 3\n4 5 6\n", {{1, 2, 3}, {4, 5, 6}}, ""},
      {"no final line feed", "1 2 3\n4 5 6", {{1, 2, 3}, {4, 5, 6}}, ""},
      {"trailing space on the second line", "7\n1 2 3 \n", {{7}, {1, 2, 3}}, fail1},
      {"doubled and leading spaces", " 1  2\n", {{1, 2}}, repeat(fail0, 2)},
      {"different lengths", "1 2\n3 4 5\n", {{1, 2}, {3, 4, 5}}, ""},
      {"no numeric field", "a b\n", {{}}, repeat(fail0, 2)},
      {"empty lines make nothing", "\n1 2\n\n\n3 4\n\n", {{1, 2}, {3, 4}}, ""},
      {"tabs are no separator", "1\t2\t3\n", {{}}, fail0},
      {"carriage return stays in the last field", "1 2 3\r\n", {{1, 2}}, fail0},
      {"comma is no decimal point", "1,5 2\n", {{2}}, fail0},
      {"signs, fractions and exponents", "-1.5 .5 2e-3 +4\n", {{-1.5, 0.5, 2e-3, 4}}, ""},
      {"empty file", "", {}, ""},
  };
  fixtures::TempDir dir;
  const std::string path = dir.file("points.txt");
  for (const Case& c : cases) {
    fixtures::write_file(path, c.text);
    Points pts = {{99, 99}};  // emptied by the reader
    testing::internal::CaptureStdout();
    // True means the file was opened and read through; failed fields, or a file with no points, do
    // not change it.
    EXPECT_TRUE(readPurePointsFile(path.c_str(), pts)) << c.what;
    EXPECT_EQ(stdout_of_capture(), c.out) << c.what;
    EXPECT_EQ(pts, c.want) << c.what;
  }
}

TEST(PlainReaderPoints, MissingFileKeepsPoints) {
  fixtures::TempDir dir;
  Points pts = {{1, 2}};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(readPurePointsFile(dir.file("missing.txt").c_str(), pts));
  EXPECT_EQ(stdout_of_capture(), "");
  EXPECT_EQ(pts, (Points{{1, 2}}));
}

// A directory opens but cannot be read: a read error, reported in the result.
TEST(PlainReaderPoints, ReadErrorGivesFalse) {
  fixtures::TempDir dir;
  Points pts = {{1, 2}};
  EXPECT_FALSE(readPurePointsFile(dir.path().c_str(), pts));
  // Unlike with a missing file, the old point is gone here, so false alone does not tell a caller
  // whether the points were kept.
  EXPECT_TRUE(pts.empty());
}

// ---- number-list readers -------------------------------------------------------

// readDoubleArray and readMatFile read the same format; they differ in their
// message (no position / the position the value would have taken) and in
// their result type.
TEST(PlainReaderNumberList, Table) {
  struct Case {
    const char* what;
    std::string text;
    Vals want;
    // A position is the count of values stored so far, so a failure does not advance it: "a b c"
    // reports 0 three times, and in "1 x 3" the x fails at 1, the place the 3 then takes.
    std::vector<int> failAt;  // positions reported by readMatFile
  };
  const Case cases[] = {
      {"one line", "1 2 3", {1, 2, 3}, {}},
      {"only the first line counts", "1 2 3\n4 5\n", {1, 2, 3}, {}},
      {"two spaces", "1  2 3\n", {1, 2, 3}, {1}},
      {"leading space", " 1 2\n", {1, 2}, {0}},
      {"not a number", "1 x 3\n", {1, 3}, {1}},
      {"nothing numeric", "a b c\n", {}, {0, 0, 0}},
      {"empty first line", "\n1 2 3\n", {}, {}},
      {"empty file", "", {}, {}},
      {"comma within a field", "1 2,5 -3e2\n", {1, -300}, {1}},
      {"carriage return", "1 2\r\n", {1}, {1}},
  };
  fixtures::TempDir dir;
  const std::string path = dir.file("list.txt");
  for (const Case& c : cases) {
    fixtures::write_file(path, c.text);

    testing::internal::CaptureStdout();
    const Vals got = readDoubleArray(path.c_str());
    EXPECT_EQ(stdout_of_capture(), repeat("lexical_cast fail\n", c.failAt.size())) << c.what;
    EXPECT_EQ(got, c.want) << c.what;

    pcdwrapper h;
    h.vecX = {42.0};
    std::string wantOut;
    for (int p : c.failAt)
      wantOut += "pcdwrapper::readMatFile: lexical_cast fail at No. " + std::to_string(p) + "\n";
    testing::internal::CaptureStdout();
    // The result is true only when at least one value was read, so an empty first line gives false
    // although the file opened.
    EXPECT_EQ(h.readMatFile(path.c_str()), !c.want.empty()) << c.what;
    EXPECT_EQ(stdout_of_capture(), wantOut) << c.what;
    EXPECT_EQ(h.vecX, c.want) << c.what;  // emptied first, then filled
  }
}

TEST(PlainReaderNumberList, MissingFile) {
  fixtures::TempDir dir;
  const std::string path = dir.file("missing.txt");
  pcdwrapper h;
  h.vecX = {4.0, 5.0};
  // One capture spans both readers, since neither may print anything for a missing file.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(readDoubleArray(path.c_str()).empty());
  EXPECT_FALSE(h.readMatFile(path.c_str()));
  EXPECT_EQ(stdout_of_capture(), "");
  EXPECT_EQ(h.vecX, (Vals{4.0, 5.0}));  // untouched
}

// writeDoubleArray -> readers: the values come back (twenty decimals carry
// every digit of values of this size), with one failure for the empty field
// after the trailing space.
TEST(PlainReaderNumberList, RoundTripThroughWriteDoubleArray) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  // Zero gets a tolerance of 0 below, so it must come back exactly; 1/3 has no finite decimal form
  // and so tests the digits written.
  Vals values = {1.0, 2.5, -3.0, 0.0, 1.0 / 3.0, -0.125, 123456789.0};
  for (int k = 0; k < 20; ++k) values.push_back(u(rng));

  fixtures::TempDir dir;
  const std::string path = dir.file("b.txt");
  ASSERT_TRUE(writeDoubleArray(values, path.c_str()));

  testing::internal::CaptureStdout();
  const Vals got = readDoubleArray(path.c_str());
  EXPECT_EQ(stdout_of_capture(), "lexical_cast fail\n");
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t k = 0; k < values.size(); ++k)
    EXPECT_NEAR(got[k], values[k], 1e-15 * std::fabs(values[k])) << k;

  pcdwrapper h;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(h.readMatFile(path.c_str()));
  // Seven listed and twenty random values make 27, stored at 0 to 26, so the empty field is
  // reported at No. 27.
  EXPECT_EQ(stdout_of_capture(), "pcdwrapper::readMatFile: lexical_cast fail at No. " +
                                     std::to_string(values.size()) + "\n");
  // Exact equality: both readers must turn the same text into the same doubles.
  EXPECT_EQ(h.vecX, got);
}

TEST(PlainReaderNumberList, WrittenPairReadsBack) {
  fixtures::TempDir dir;
  const std::string path = dir.file("pair.txt");
  Vals pair = {1.0, 2.5};
  ASSERT_TRUE(writeDoubleArray(pair, path.c_str()));
  pcdwrapper h;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(h.readMatFile(path.c_str()));
  EXPECT_EQ(stdout_of_capture(), "pcdwrapper::readMatFile: lexical_cast fail at No. 2\n");
  // 1.0 and 2.5 are exact in binary and in short decimals, so no tolerance is needed.
  EXPECT_EQ(h.vecX, pair);
}
