// The point cloud's text input and output: the file reader, the bounding box,
// the point output, and the colour ramp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/point_cloud.h"
#include "tests/fixtures.h"

namespace {

// Pins down the text and values of the point cloud's reading, bounding box and output, and of the
// value-to-colour ramp. Helpers turn plain coordinate lists into CGAL points and back, so the
// tables can state points as numbers. Reading reports the dimension on standard output, and a
// successful read that leaves points also computes the box, whose line goes to standard error; the
// two streams are therefore captured apart. The output tests compare or parse the written lines,
// and the colour tests need no cloud.
typedef std::vector<double> Coords;
typedef std::vector<Coords> Points;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest finite float, as a double. The box's minimum starts here and its maximum at the
// negative, so a coordinate beyond it, such as 1e39, does not lower the minimum.
const double kFloatMax = 3.4028234663852886e38;

Point_d point_of(const Coords& c) {
  return Point_d(static_cast<int>(c.size()), c.begin(), c.end());
}

Coords coords_of(const Point_d& p) {
  Coords c;
  for (int j = 0; j < p.dimension(); ++j) c.push_back(p.cartesian(j));
  return c;
}

// A cloud of dimension dim holding the given points as they are (they may
// have more coordinates than dim).
PCloud cloud_of(const Points& pts, unsigned dim) {
  // Null data and a count of 0 give an empty cloud with its dimension set; the points are then
  // added directly, past the checks the reader makes.
  PCloud c(nullptr, 0, dim);
  for (const Coords& p : pts) c.points.push_back(VPCloud{false, point_of(p)});
  return c;
}

Points points_of(const PCloud& c) {
  Points pts;
  for (const VPCloud& e : c.points) pts.push_back(coords_of(e.point));
  return pts;
}

std::string stdout_of_capture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string stderr_of_capture() {
  std::fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// Coordinate vectors equal, NaN equal to NaN.
bool same(const Coords& a, const Coords& b) {
  if (a.size() != b.size()) return false;
  // A plain == would reject two NaNs, since NaN is unequal to itself; infinities compare as usual.
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k])))) return false;
  return true;
}

}  // namespace

// ---- point text ------------------------------------------------------------------

// The point output and the bounding-box line print points with CGAL's stream
// output of Point_d: the dimension, then every coordinate, each token followed
// by one space, six significant digits.
TEST(CloudPointText, CgalStreamFormOfPointD) {
  struct Case {
    Coords c;
    const char* text;
  };
  // At six digits the default stream format uses exponents from about 1e6 upwards and below 1e-4:
  // 123456 and 0.0001 stay plain, 1234567 becomes 1.23457e+06 and 1e-5 becomes 1e-05.
  const Case cases[] = {
      {{1, 0.5, -2}, "3 1 0.5 -2 "},
      {{1.0 / 3.0, 3e6, 1e-5}, "3 0.333333 3e+06 1e-05 "},
      {{123456, 1234567, 0.0001, -0.00012345678}, "4 123456 1.23457e+06 0.0001 -0.000123457 "},
      {{1e39, 1e-300}, "2 1e+39 1e-300 "},
      {{}, "0 "},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    os << point_of(c.c);
    EXPECT_EQ(os.str(), c.text);
  }
}

// ---- GetBBox ---------------------------------------------------------------------

TEST(CloudBBox, Table) {
  struct Case {
    const char* what;
    Points pts;
    unsigned dim;
    Coords lo, hi;
    const char* line;
  };
  // Comparisons with NaN are false, so a NaN changes neither bound: for (NaN, 1) and (2, 3) the
  // first axis sees only 2. With nothing but NaN the starting values stay, minimum above maximum.
  // For 1e39 only the maximum takes the value.
  const Case cases[] = {
      {"one point", {{1, 2, 3}}, 3, {1, 2, 3}, {1, 2, 3}, "BBox: min 3 1 2 3  max 3 1 2 3 \n"},
      {"descending order",
       {{3, 0, 0}, {2, 0, 0}, {1, 0, 0}},
       3,
       {1, 0, 0},
       {3, 0, 0},
       "BBox: min 3 1 0 0  max 3 3 0 0 \n"},
      {"mixed signs",
       {{-1, 5}, {4, -2}, {0, 0}},
       2,
       {-1, -2},
       {4, 5},
       "BBox: min 2 -1 -2  max 2 4 5 \n"},
      {"dimension 0", {{}, {}}, 0, {}, {}, "BBox: min 0  max 0 \n"},
      {"extra coordinates ignored",
       {{1, 5, 9}, {2, -1, -9}},
       2,
       {1, -1},
       {2, 5},
       "BBox: min 2 1 -1  max 2 2 5 \n"},
      {"beyond the float range",
       {{1e39}},
       1,
       {kFloatMax},
       {1e39},
       "BBox: min 1 3.40282e+38  max 1 1e+39 \n"},
      {"NaN never enters", {{kNaN, 1}, {2, 3}}, 2, {2, 1}, {2, 3}, "BBox: min 2 2 1  max 2 2 3 \n"},
      {"NaN only",
       {{kNaN}},
       1,
       {kFloatMax},
       {-kFloatMax},
       "BBox: min 1 3.40282e+38  max 1 -3.40282e+38 \n"},
      {"infinity enters", {{kInf}, {0}}, 1, {0}, {kInf}, "BBox: min 1 0  max 1 inf \n"},
      {"six significant digits",
       {{1.0 / 3.0, 3e6}},
       2,
       {1.0 / 3.0, 3e6},
       {1.0 / 3.0, 3e6},
       "BBox: min 2 0.333333 3e+06  max 2 0.333333 3e+06 \n"},
  };
  for (const Case& c : cases) {
    PCloud cloud = cloud_of(c.pts, c.dim);
    testing::internal::CaptureStderr();
    cloud.GetBBox();
    EXPECT_EQ(stderr_of_capture(), c.line) << c.what;
    EXPECT_TRUE(same(coords_of(cloud.bbox_min), c.lo)) << c.what;
    EXPECT_TRUE(same(coords_of(cloud.bbox_max), c.hi)) << c.what;
  }
}

TEST(CloudBBox, EmptyCloudChangesAndPrintsNothing) {
  PCloud cloud(nullptr, 0, 3);
  // A corner of the wrong dimension for this cloud, so that even a reset would show.
  cloud.bbox_min = point_of({1, 1});
  testing::internal::CaptureStderr();
  cloud.GetBBox();
  EXPECT_EQ(stderr_of_capture(), "");
  EXPECT_EQ(coords_of(cloud.bbox_min), (Coords{1, 1}));
  EXPECT_EQ(cloud.bbox_max.dimension(), 0);
}

TEST(CloudBBox, SecondCallGivesTheSameBoxAndLine) {
  PCloud cloud = cloud_of({{0, 0, 0}, {1, 2, 3}}, 3);
  testing::internal::CaptureStderr();
  cloud.GetBBox();
  cloud.GetBBox();
  const std::string line = "BBox: min 3 0 0 0  max 3 1 2 3 \n";
  EXPECT_EQ(stderr_of_capture(), line + line);
  EXPECT_EQ(coords_of(cloud.bbox_min), (Coords{0, 0, 0}));
  EXPECT_EQ(coords_of(cloud.bbox_max), (Coords{1, 2, 3}));
}

// ---- ReadPointCloud --------------------------------------------------------------

TEST(CloudReader, Table) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    unsigned dim;  // 7 = the cloud's dimension before the read, unchanged
    Points pts;
    std::string out, err;
  };
  // The first number, cut to an integer, is the dimension: 2.7 gives 2, while 0.5 and -0.5 give 0
  // and are refused. The accepted range is 1 to 1048576. The rest is taken in groups of that size:
  // "2 1 2 3" stores (1, 2), then fails on the lone 3, keeping the stored point but computing no
  // box. A non-number between points is a normal end.
  const Case cases[] = {
      {"one point per line",
       "3\n0 0 0\n1 0.5 2\n",
       true,
       3,
       {{0, 0, 0}, {1, 0.5, 2}},
       "d: 3\n",
       "BBox: min 3 0 0 0  max 3 1 0.5 2 \n"},
      {"all on one line",
       "2 1 2 3 4",
       true,
       2,
       {{1, 2}, {3, 4}},
       "d: 2\n",
       "BBox: min 2 1 2  max 2 3 4 \n"},
      {"any whitespace, any split",
       "2\t1\n\n2   3\t\n4\n",
       true,
       2,
       {{1, 2}, {3, 4}},
       "d: 2\n",
       "BBox: min 2 1 2  max 2 3 4 \n"},
      {"dimension only", "2", true, 2, {}, "d: 2\n", ""},
      {"dimension by truncation",
       "2.7 1 2",
       true,
       2,
       {{1, 2}},
       "d: 2\n",
       "BBox: min 2 1 2  max 2 1 2 \n"},
      {"dimension 1",
       "1\n5 -1 3\n",
       true,
       1,
       {{5}, {-1}, {3}},
       "d: 1\n",
       "BBox: min 1 -1  max 1 5 \n"},
      {"a non-number ends the data",
       "3 1 2 3 x 5 6",
       true,
       3,
       {{1, 2, 3}},
       "d: 3\n",
       "BBox: min 3 1 2 3  max 3 1 2 3 \n"},
      {"ends inside a point", "2 1 2 3", false, 2, {{1, 2}}, "d: 2\nInvalid data\n", ""},
      {"ends inside the first point", "3 1 2", false, 3, {}, "d: 3\nInvalid data\n", ""},
      {"empty file", "", false, 7, {}, "Empty data \n", ""},
      {"whitespace only", " \n\t\n", false, 7, {}, "Empty data \n", ""},
      {"first token not a number", "x 1 2", false, 7, {}, "Empty data \n", ""},
      // Unusable dimensions: refused before anything changes.
      {"dimension 0", "0 1 2", false, 7, {}, "Invalid data\n", ""},
      {"truncates to 0", "0.5 1 2", false, 7, {}, "Invalid data\n", ""},
      {"small negative truncates to 0", "-0.5 1 2", false, 7, {}, "Invalid data\n", ""},
      {"negative", "-2 1 2", false, 7, {}, "Invalid data\n", ""},
      {"too large", "2000000 1 2", false, 7, {}, "Invalid data\n", ""},
      {"just past the largest", "1048577 1", false, 7, {}, "Invalid data\n", ""},
      {"beyond double range", "1e400 1 2", false, 7, {}, "Invalid data\n", ""},
      {"the largest accepted", "1048576", true, 1048576, {}, "d: 1048576\n", ""},
  };
  fixtures::TempDir dir;
  std::string path = dir.file("cloud.txt");
  for (const Case& c : cases) {
    fixtures::write_file(path, c.text);
    // No row has 7 as its dimension, so a 7 afterwards shows that the read left it alone.
    PCloud cloud(nullptr, 0, 7);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The result is kept and checked only after both captures have ended, so that Google Test's
    // own failure text cannot get into the captured output.
    const bool ok = cloud.ReadPointCloud(&path[0]);
    const std::string err = stderr_of_capture();
    EXPECT_EQ(stdout_of_capture(), c.out) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(cloud.dim, c.dim) << c.what;
    EXPECT_EQ(points_of(cloud), c.pts) << c.what;
    for (const VPCloud& e : cloud.points) EXPECT_FALSE(e.flag) << c.what;
    // Holds for the failed reads and also for a successful one that brings no points.
    if (c.err.empty()) {
      EXPECT_EQ(cloud.bbox_min.dimension(), 0) << c.what;  // box not computed
    }
  }
}

TEST(CloudReader, AppendsAfterExistingPoints) {
  fixtures::TempDir dir;
  std::string path = dir.file("cloud.txt");
  // 3.5 is cut to 3, which matches the filled cloud; another dimension would be refused.
  fixtures::write_file(path, "3.5\n7 8 9\n");
  // The constructor takes all first coordinates, then all second ones: with 2 points, coordinate j
  // of point i is flat[i + 2 * j], so point 0 gets items 0, 2 and 4.
  std::vector<double> flat = {1, 2, 3, 4, 5, 6};  // (1, 3, 5) and (2, 4, 6)
  PCloud cloud(flat.data(), 2, 3);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(cloud.ReadPointCloud(&path[0]));
  EXPECT_EQ(stderr_of_capture(), "BBox: min 3 1 3 5  max 3 7 8 9 \n");
  EXPECT_EQ(stdout_of_capture(), "d: 3\n");
  EXPECT_EQ(cloud.dim, 3u);
  EXPECT_EQ(points_of(cloud), (Points{{1, 3, 5}, {2, 4, 6}, {7, 8, 9}}));
}

TEST(CloudReader, RefusalsLeaveAFilledCloudUnchanged) {
  fixtures::TempDir dir;
  std::string missing = dir.file("missing.txt");
  // An empty cloud takes over the file's dimension, but a cloud with points accepts only its own.
  // The refusal comes before the "d:" line is printed and before a point is stored.
  const std::pair<const char*, const char*> refused[] = {
      {"unusable dimension", "-3 1 2 3"},
      {"fewer dimensions than the cloud", "2 1 2"},
      {"more dimensions than the cloud", "4 1 2 3 4"},  // once a CGAL assertion
  };
  std::vector<double> flat = {1, 2, 3, 4, 5, 6};
  PCloud cloud(flat.data(), 2, 3);

  testing::internal::CaptureStdout();
  EXPECT_FALSE(cloud.ReadPointCloud(&missing[0]));
  EXPECT_EQ(stdout_of_capture(), "Cannot open the file " + missing + "\n");
  for (const auto& c : refused) {
    std::string path = dir.file("bad.txt");
    fixtures::write_file(path, c.second);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cloud.ReadPointCloud(&path[0])) << c.first;
    EXPECT_EQ(stdout_of_capture(), "Invalid data\n") << c.first;
    EXPECT_EQ(cloud.dim, 3u) << c.first;
    EXPECT_EQ(points_of(cloud), (Points{{1, 3, 5}, {2, 4, 6}})) << c.first;
    EXPECT_EQ(cloud.bbox_min.dimension(), 0) << c.first;
  }
}

// ---- OutPCloud --------------------------------------------------------------------

TEST(CloudOutput, WritesOnePointTextLinePerPoint) {
  fixtures::TempDir dir;
  std::string path = dir.file("out.txt");
  // Old text in the file shows that writing replaces it instead of appending.
  fixtures::write_file(path, "old contents that must go\nand more\n\n\n");
  PCloud cloud = cloud_of({{1, 0.5, -2}, {1.0 / 3.0, 3e6, 1e-5}, {-1234567, 0.0001, 123456}}, 3);
  testing::internal::CaptureStdout();
  cloud.OutPCloud(&path[0]);
  EXPECT_EQ(stdout_of_capture(), "");
  EXPECT_EQ(fixtures::read_file(path),
            "3 1 0.5 -2 \n"
            "3 0.333333 3e+06 1e-05 \n"
            "3 -1.23457e+06 0.0001 123456 \n");
}

TEST(CloudOutput, EmptyCloudGivesEmptyFile) {
  fixtures::TempDir dir;
  std::string path = dir.file("out.txt");
  fixtures::write_file(path, "old\n");
  PCloud cloud(nullptr, 0, 3);
  cloud.OutPCloud(&path[0]);
  EXPECT_TRUE(fixtures::file_exists(path));
  EXPECT_EQ(fixtures::read_file(path), "");
}

TEST(CloudOutput, UnopenablePathIsReported) {
  fixtures::TempDir dir;
  std::string path = dir.file("no/such/folder/out.txt");
  PCloud cloud = cloud_of({{1, 2, 3}}, 3);
  testing::internal::CaptureStdout();
  cloud.OutPCloud(&path[0]);
  EXPECT_EQ(stdout_of_capture(), "Failed to open file!\n");
  EXPECT_FALSE(fixtures::file_exists(path));
}

// Lines parsed back give the points to six significant digits, in order.
TEST(CloudOutput, LinesParseBackToSixSignificantDigits) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-7, 9);
  Points pts;
  // The language leaves the order of the two draws inside each product open, so compilers may
  // build different points from the same seed. The checks compare with pts itself and need no
  // particular values.
  for (int k = 0; k < 60; ++k)
    pts.push_back({u(rng) * std::pow(10.0, e(rng)), u(rng) * std::pow(10.0, e(rng)),
                   u(rng) * std::pow(10.0, e(rng))});
  PCloud cloud = cloud_of(pts, 3);
  fixtures::TempDir dir;
  std::string path = dir.file("out.txt");
  cloud.OutPCloud(&path[0]);

  std::istringstream text(fixtures::read_file(path));
  std::string line;
  std::size_t k = 0;
  while (std::getline(text, line)) {
    // Guards the access to pts[k] below; together with the final count it makes lines and points
    // match one to one.
    ASSERT_LT(k, pts.size());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), ' ') << line;
    std::istringstream fields(line);
    int d = 0;
    ASSERT_TRUE(fields >> d) << line;
    EXPECT_EQ(d, 3);
    // Half a unit in the sixth digit weighs most when the leading digits are near 1: 1.00000 has a
    // unit of 1e-5, so the error is at most 5e-6 of the value. The small excess in the bound
    // absorbs rounding.
    for (int j = 0; j < 3; ++j) {
      double v;
      ASSERT_TRUE(fields >> v) << line;
      // Six significant digits: off by at most half a unit in the sixth.
      EXPECT_LE(std::fabs(v - pts[k][j]), 5.000001e-6 * std::fabs(pts[k][j])) << line;
    }
    std::string extra;
    EXPECT_FALSE(fields >> extra) << line;
    ++k;
  }
  EXPECT_EQ(k, pts.size());
}

// ---- get_color ------------------------------------------------------------------------

TEST(CloudColor, Table) {
  struct Case {
    const char* what;
    double value, vmin, vmax;
    Coords rgb;
  };
  const Coords green = {0, 0.8, 0}, blue = {0, 0, 0.8}, red = {0.8, 0, 0};
  // The position is t = (value - vmin) / (vmax - vmin) * 30 over entries 0 to 30, and the
  // interpolated entry is scaled by 0.8. For 0.1 in 0 to 1, t is 3 and entry 3 gives 0.8 * (0,
  // 0.1875, 0.8125) = (0, 0.15, 0.65). The rows also fix an order: a range of almost no width
  // gives green even for a value above it, and the lower bound comes before the upper, so 0.5 in
  // the reversed range 1 to 0 is blue.
  const Case cases[] = {
      {"middle", 0.5, 0, 1, green},
      {"halfway between entries 7 and 8", 0.25, 0, 1, {0, 0.4, 0.4}},
      {"halfway between entries 22 and 23", 0.75, 0, 1, {0.4, 0.4, 0}},
      {"entry 3", 0.1, 0, 1, {0, 0.15, 0.65}},
      {"entry 27 of a shifted range", 2.6, -1, 3, {0.65, 0.15, 0}},
      {"degenerate range", 2, 1, 1, green},
      {"nearly degenerate range", 5, 1, 1 + 1e-11, green},
      {"below", -5, 0, 1, blue},
      {"at vmin", 0, 0, 1, blue},
      {"at vmax", 1, 0, 1, red},
      {"above", 7, 0, 1, red},
      {"reversed range, small value", 0.5, 1, 0, blue},
      {"reversed range, large value", 1.5, 1, 0, red},
      {"rounding brings t to 30", std::nextafter(2.0, -1.0), -1, 2, red},
      // NaN or infinite inputs: the colour the rules give, or, where the
      // interpolation has no position, the degenerate-range green.
      {"NaN value", kNaN, 0, 1, green},
      {"NaN upper bound", 0.5, 0, kNaN, green},
      {"NaN lower bound, value at vmax", 2, kNaN, 1, red},
      {"NaN everywhere", kNaN, kNaN, kNaN, green},
      {"infinite bounds", 0, -kInf, kInf, green},
      {"infinite upper bound", 5, 0, kInf, blue},
      {"infinite value", kInf, 0, 1, red},
  };
  // In the row just below 2, value - vmin rounds to exactly 3, so t is 30 although the value is
  // below vmax; with no entry 31 to interpolate towards, the result has to be the last entry. An
  // infinite upper bound makes t 0, hence blue; two infinite bounds give inf/inf, a NaN, hence
  // green.
  for (const Case& c : cases) {
    // -1 is outside the colour range, so a channel left unwritten fails the check.
    double rgb[3] = {-1, -1, -1};
    get_color(c.value, c.vmin, c.vmax, rgb);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], c.rgb[k], 1e-12) << c.what << " channel " << k;
  }
}

// Every ramp entry sums to 1 and the ramp moves from blue over green to red,
// so every colour sums to 0.8, blue never rises and red never falls.
TEST(CloudColor, RampInvariantsOverASweep) {
  for (int k = 0; k < 31; ++k) {
    EXPECT_DOUBLE_EQ(__partcolorgrtable[k][0] + __partcolorgrtable[k][1] + __partcolorgrtable[k][2],
                     1.0)
        << k;
    EXPECT_EQ(__partcolorgrtable[k][0] > 0, k > 15) << k;
    EXPECT_EQ(__partcolorgrtable[k][2] > 0, k < 15) << k;
  }
  // Halfway between these neighbours lies 0.5, so entries 7 and 8 hold 0.4375 and 0.5625 of green,
  // which gives the 0.4 expected for the value 0.25 in the table test.
  EXPECT_EQ(__partcolorgrtable[7][1] + 0.125, __partcolorgrtable[8][1]);
  EXPECT_EQ(__partcolorgrtable[22][0] + 0.125, __partcolorgrtable[23][0]);

  // The colour expected below the range, where the first sample at -0.1 lies; the sweep runs on to
  // 1.1, so both clamped ends are included.
  double last[3] = {0, 0, 0.8};
  for (int s = -100; s <= 1100; ++s) {
    const double v = s / 1000.0;
    double rgb[3];
    get_color(v, 0, 1, rgb);
    EXPECT_NEAR(rgb[0] + rgb[1] + rgb[2], 0.8, 1e-12) << v;
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(rgb[k], 0.0) << v;
      EXPECT_LE(rgb[k], 0.8) << v;
    }
    EXPECT_LE(rgb[2], last[2] + 1e-15) << v;
    EXPECT_GE(rgb[0], last[0] - 1e-15) << v;
    std::copy(rgb, rgb + 3, last);
  }
}
