// The operator core's own invariants: rows that do not depend on the order
// in which points are visited, exact scaling, the console lines as values
// (the same through a collecting sink as through the console), failures as
// statuses, and calls on two threads at once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "compat/harvo.h"
#include "operator/operator_core.h"
#include "tests/fixtures.h"

namespace {

using harvo::CollectingSink;
using harvo::StatusCode;

// One point's output: its area and its matrix row as parallel lists, weights[k] belonging to
// columns[k]. A point left out of the visiting order keeps area 0 and empty lists, so it would
// show up as a mismatch against a full walk.
struct Row {
  double area = 0;
  std::vector<uint32_t> columns;
  std::vector<double> weights;
};

// Rows of the points in `order`, stored by point index, with the lines the
// rows hand to their sink.
std::vector<Row> walk(harvo::HeatKernelRows& rows, const std::vector<uint32_t>& order,
                      std::string* lines = nullptr) {
  // Sized for the whole cloud and filled by point index, not by position in the order, so that
  // walks in different orders can be compared entry by entry.
  std::vector<Row> out(rows.size());
  CollectingSink sink;
  for (uint32_t i : order) {
    // One rows object serves every point in turn, so state left over from the point visited before
    // would show up as a difference between two orders.
    rows.query(i);
    out[i].area = rows.area(i, sink);
    rows.row(i, out[i].columns, out[i].weights);
  }
  if (lines != nullptr) *lines = sink.out_text() + sink.err_text();
  return out;
}

// Stricter than == on zeros, since 0.0 and -0.0 differ here, and looser on NaN, since two NaNs
// with the same bits count as equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// An ASSERT that fails in here ends only this helper, not the test that called it; the caller
// carries on with its next statement.
void expect_same_rows(const std::vector<Row>& a, const std::vector<Row>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(same_bits(a[i].area, b[i].area))
        << what << " point " << i << ": " << a[i].area << " vs " << b[i].area;
    // Fatal, unlike the area check, because the loop below indexes b's weights by a's length and
    // relies on both rows having the same columns.
    ASSERT_EQ(a[i].columns, b[i].columns) << what << " point " << i;
    for (std::size_t k = 0; k < a[i].weights.size(); ++k)
      EXPECT_TRUE(same_bits(a[i].weights[k], b[i].weights[k])) << what << " point " << i;
  }
}

// A regular grid (every square a co-circular quadruple of sites) bent into
// a quarter cylinder, and a random sphere with some repeated vertices.
fixtures::Points bent_grid(int m) {
  fixtures::Points pts;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) {
      // The angle runs from 0 at a = 0 to a quarter turn at a = m - 1, so m must be at least 2.
      // The arc of radius 20 is about 31.4 long: for m = 22 its steps are about 1.5 long, against
      // 1 along the axis.
      const double t = 1.5707963267948966 * a / (m - 1);
      pts.push_back({20 * std::cos(t), 20 * std::sin(t), double(b)});
    }
  return pts;
}

fixtures::Points sphere_with_copies() {
  fixtures::Points pts = fixtures::unit_sphere(700, 5);
  // Copies points 0, 11, ..., 121 to indices 700 to 711, which makes 712 points. Pushing back an
  // element of the same vector is allowed even when the vector has to grow.
  for (int k = 0; k < 12; ++k) pts.push_back(pts[k * 11]);
  return pts;
}

// Everything one run hands back: its status, the triplets I, J, S, the areas B, and the text sent
// to the sink's two streams.
struct Built {
  harvo::Status status;
  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  std::string out, err;
};

// The sink and the result are local to the call, so two threads can each run a build without
// sharing any output through this helper.
Built build(const fixtures::Points& pts) {
  Built b;
  CollectingSink sink;
  b.status = harvo::build_operator(pts, b.I, b.J, b.S, b.B, sink);
  b.out = sink.out_text();
  b.err = sink.err_text();
  return b;
}

}  // namespace

TEST(OperatorCore, RowsDoNotDependOnTheOrderOfVisits) {
  for (const fixtures::Points& pts :
       {fixtures::flat_grid(24), bent_grid(22), sphere_with_copies()}) {
    PCloud cloud(nullptr, 0, 3);
    for (const auto& p : pts)
      cloud.points.push_back(VPCloud{false, Point_d(3, p.begin(), p.end())});
    const harvo::CloudSearch search(cloud.points);
    harvo::KernelWidth width;
    // The width comes from the spacing terms of the whole cloud and is then given unchanged to
    // both rows objects and to the generator, so the visiting order is the only thing that varies
    // between the walks.
    ASSERT_TRUE(
        harvo::kernel_width(
            harvo::average_of_spacing_terms(harvo::spacing_terms(search, 10, 0, pts.size())), width)
            .ok());

    std::vector<uint32_t> forward(pts.size());
    std::iota(forward.begin(), forward.end(), 0u);
    std::vector<uint32_t> reverse(forward.rbegin(), forward.rend());
    std::vector<uint32_t> shuffled = forward;
    // The seed is fixed, so a given standard library shuffles the same way in every run. The
    // standard does not fix the algorithm of std::shuffle, so another library may visit in another
    // order; the expectations hold for any.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));

    harvo::HeatKernelRows rows(search, width.h, width.rho);
    std::string forward_lines;
    const std::vector<Row> first = walk(rows, forward, &forward_lines);
    // The same object walked again backwards, and a fresh one (with its own
    // search structures) in a random order.
    expect_same_rows(first, walk(rows, reverse), "reverse");
    harvo::HeatKernelRows fresh(cloud, width.h, width.rho);
    expect_same_rows(first, walk(fresh, shuffled), "shuffled");

    // The forward walk is the generator's.
    std::vector<uint32_t> I, J;
    std::vector<double> S, B;
    CollectingSink sink;
    harvo::generate_rows(search, width.h, width.rho, I, J, S, B, sink);
    // Runs through the flat triplet lists across all points and is not reset per point, so it also
    // checks that the rows follow each other in point order without gaps.
    std::size_t k = 0;
    for (uint32_t i = 0; i < pts.size(); ++i) {
      EXPECT_TRUE(same_bits(B[i], first[i].area));
      for (std::size_t c = 0; c < first[i].columns.size(); ++c, ++k) {
        // The triplets count rows and columns from 1, the walk's rows from 0: the entry of point 0
        // in column 4 is stored as I = 1, J = 5.
        ASSERT_EQ(I[k], i + 1);
        ASSERT_EQ(J[k], first[i].columns[c] + 1);
        EXPECT_TRUE(same_bits(S[k], first[i].weights[c]));
      }
    }
    // Without this, surplus triplets after the last row would go unnoticed.
    EXPECT_EQ(k, S.size());
  }
}

// Multiplying by a power of two changes only a double's exponent, barring overflow and underflow,
// so ratios of lengths keep their exact bits and Q can be compared bit by bit. An area takes the
// factor twice: for k = 3 the coordinates grow 8 times and B grows 64 times, which is ldexp by 6.
TEST(OperatorCore, ScalingByPowersOfTwoKeepsQAndScalesB) {
  for (const fixtures::Points& pts : {bent_grid(16), sphere_with_copies()}) {
    const Built base = build(pts);
    ASSERT_TRUE(base.status.ok()) << base.status.message;
    for (int k : {-9, -1, 3, 20}) {
      fixtures::Points scaled = pts;
      for (auto& p : scaled)
        for (double& x : p) x = std::ldexp(x, k);
      const Built b = build(scaled);
      ASSERT_TRUE(b.status.ok()) << "k = " << k << ": " << b.status.message;
      EXPECT_EQ(b.I, base.I) << "k = " << k;
      EXPECT_EQ(b.J, base.J) << "k = " << k;
      ASSERT_EQ(b.S.size(), base.S.size());
      std::size_t differ = 0;
      // Adds 1 for each differing value, so a failure reports one count instead of a message per
      // entry.
      for (std::size_t t = 0; t < b.S.size(); ++t) differ += !same_bits(b.S[t], base.S[t]);
      EXPECT_EQ(differ, 0u) << "k = " << k << ": Q values that changed";
      ASSERT_EQ(b.B.size(), base.B.size());
      differ = 0;
      for (std::size_t i = 0; i < b.B.size(); ++i)
        differ += !same_bits(b.B[i], std::ldexp(base.B[i], 2 * k));
      EXPECT_EQ(differ, 0u) << "k = " << k << ": B entries not times 4^k";
    }
  }
}

TEST(OperatorCore, ASinkGetsTheLinesThatCalSymPcdQbPrints) {
  // A saddle patch: rim points (boundary lines, unbounded cells) and a
  // repeated vertex, so that every kind of line of a finished run occurs.
  fixtures::Points pts = fixtures::flat_patch(600, 3);
  for (auto& p : pts) p[2] = 0.3 * (p[0] * p[0] - p[1] * p[1]);
  // The copy is taken after z has been set, so all three coordinates repeat. It makes 601 points,
  // the last at index 600.
  pts.push_back(pts[17]);

  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  // Only the console call is captured. The build further down runs after the capture has ended and
  // writes to its own sink, so the two texts come from separate runs.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cal_sym_pcd_qb(pts, I, J, S, B));
  // Pushes out what stdio still buffers before the captured text is read back.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  const Built b = build(pts);
  ASSERT_TRUE(b.status.ok());
  EXPECT_EQ(b.out, out);
  EXPECT_EQ(b.err, err);
  EXPECT_EQ(b.S, S);
  EXPECT_EQ(b.B, B);
  // Equal texts alone would also pass if both were empty, so a few expected lines are looked up by
  // content.
  for (const char* line : {"generate_varnoskite_symmetric_matrix_sparse\n", "i: 600\r",
                           "cal_sym_pcd_qb: boundry detected.\n"})
    EXPECT_NE(b.out.find(line), std::string::npos) << line;
  for (const char* line : {"cal_sym_pcd_qb reservation done.\n", "voronoi_cell_area : error",
                           "1 vertices repeat the coordinates"})
    EXPECT_NE(b.err.find(line), std::string::npos) << line;
}

TEST(OperatorCore, FailuresAreStatusesWithTheirLine) {
  fixtures::Points nan_cloud = fixtures::unit_sphere(50);
  // Index 31 counted from 0 is vertex 32 in the expected message, which counts from 1.
  nan_cloud[31][2] = std::nan("");
  fixtures::Points line_cloud;
  for (int k = 0; k < 20; ++k) line_cloud.push_back({double(k), 0, 0});
  struct Case {
    const char* name;
    fixtures::Points pts;
    StatusCode code;
    const char* message;
    bool printed, cleared;
  } cases[] = {
      {"10 points", fixtures::unit_sphere(10), StatusCode::kTooFewPoints,
       "cal_sym_pcd_qb: 10 vertices; at least 11 are needed", false, false},
      {"a NaN", nan_cloud, StatusCode::kNotFinite,
       "cal_sym_pcd_qb: vertex 32 (counted from 1 among the vertex lines) has a coordinate that "
       "is not finite",
       true, false},
      {"one place", fixtures::Points(12, {1, 2, 3}), StatusCode::kBadSpacing,
       "cal_sym_pcd_qb: the average spacing of the points is 0; it must be positive and finite",
       true, true},
      {"a line", line_cloud, StatusCode::kNoPositiveArea,
       "cal_sym_pcd_qb: no point has a positive area, so there is no mean to give the rim points",
       true, true},
  };
  for (const Case& c : cases) {
    Built b;
    // Calls build_operator directly instead of through build(), because B has to hold a value
    // beforehand: size 1 afterwards means it was left alone, size 0 that it was emptied.
    b.B = {7.0};  // left untouched, or emptied
    CollectingSink sink;
    b.status = harvo::build_operator(c.pts, b.I, b.J, b.S, b.B, sink);
    EXPECT_EQ(b.status.code, c.code) << c.name;
    EXPECT_EQ(b.status.message, c.message) << c.name;
    const std::string& err = sink.err_text();
    if (c.printed) {
      // Guards the subtraction below: with a shorter text the unsigned start position would wrap
      // around and substr would throw.
      ASSERT_GE(err.size(), b.status.message.size() + 1) << c.name;
      // Only the end of the text is compared, so other lines may come before the failure's
      // message, but none after it.
      EXPECT_EQ(err.substr(err.size() - b.status.message.size() - 1), b.status.message + "\n")
          << c.name;
    } else {
      // Too few points are reported through the status alone; neither stream gets a line.
      EXPECT_EQ(err + sink.out_text(), "") << c.name;
    }
    EXPECT_EQ(b.B.size(), c.cleared ? 0u : 1u) << c.name;
    EXPECT_TRUE(b.S.empty()) << c.name;
  }
}

TEST(OperatorCore, TwoThreadsAtOnceGetTheSerialResultsAndTheirOwnLines) {
  const fixtures::Points clouds[2] = {fixtures::unit_sphere(1500, 1), bent_grid(30)};
  Built serial[2], parallel[2];
  // The serial runs finish before a thread starts, so the expected values are made without
  // concurrency.
  for (int t = 0; t < 2; ++t) serial[t] = build(clouds[t]);
  // Each thread writes only its own element of parallel and reads only its own cloud. The results
  // are read after both joins.
  std::thread a([&] { parallel[0] = build(clouds[0]); });
  std::thread b([&] { parallel[1] = build(clouds[1]); });
  a.join();
  b.join();
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(parallel[t].status.ok()) << t;
    EXPECT_EQ(parallel[t].S, serial[t].S) << t;
    EXPECT_EQ(parallel[t].I, serial[t].I) << t;
    EXPECT_EQ(parallel[t].B, serial[t].B) << t;
    EXPECT_EQ(parallel[t].out, serial[t].out) << t;
    EXPECT_EQ(parallel[t].err, serial[t].err) << t;
  }
}

// The search structures key the tree by slot (its own order of the groups):
// every search reports what a tree over the locations in group order
// reports, in the same order, each group as its slot; a tree built again
// from the slots over the same coordinate sequence agrees as well. A cloud
// with repeated points, so that groups and points differ.
TEST(CloudSearch, SlotsAreTheGroupTreesResultsRenamed) {
  fixtures::Points pts = fixtures::unit_sphere(3000);
  // Repeats points 0, 7, ..., 273, giving 3040 points, so a point's index and its group's index
  // are not interchangeable.
  for (int k = 0; k < 40; ++k) pts.push_back(pts[7 * k]);
  PCloud cloud(nullptr, 0, 3);
  for (const auto& p : pts) cloud.points.push_back(VPCloud{false, Point_d(3, p.begin(), p.end())});
  for (unsigned threads : {1u, 3u}) {
    const harvo::CloudSearch search(cloud.points, threads);
    const harvo::DistinctPoints& groups = search.groups();
    const std::size_t count = groups.groups();
    ASSERT_EQ(search.slot_group().size(), count);
    std::vector<Point_d> in_slot_order;
    for (std::size_t s = 0; s < count; ++s) {
      const uint32_t g = search.slot_group()[s];
      // slot_group and group_slot must be inverse to each other; the renaming of results further
      // down relies on it.
      ASSERT_EQ(search.group_slot()[g], s);
      in_slot_order.push_back(search.locations()[g]);
      // Slot s owns the members from slot_start[s] up to, but not including, slot_start[s + 1].
      // They must be the group's own members in the same order.
      const std::vector<uint32_t> members(
          search.slot_member().begin() + search.slot_start()[s],
          search.slot_member().begin() + search.slot_start()[s + 1]);
      ASSERT_EQ(members, std::vector<uint32_t>(groups.member.begin() + groups.start[g],
                                               groups.member.begin() + groups.start[g + 1]));
    }
    const auto by_group = harvo::KeyedSearch::build(search.locations());
    const auto rebuilt = harvo::KeyedSearch::build(in_slot_order, search.group_slot(), threads);
    // Takes 32 centres, 0 to 3007. The last lies among the copies: index 3007 repeats point 49.
    for (std::size_t i = 0; i < pts.size(); i += 97) {
      const Point_d& centre = cloud.points[i].point;
      std::vector<uint32_t> want, got, again;
      by_group->fuzzy_sphere(centre, 0.3, 0.003, want);
      search.tree().fuzzy_sphere(centre, 0.3, 0.003, got);
      rebuilt->fuzzy_sphere(centre, 0.3, 0.003, again);
      // Keeps the comparison from passing on empty or nearly empty lists.
      ASSERT_GT(want.size(), 20u);
      // The tree reports slots, so they are turned into groups in place before comparing. The
      // lists are not sorted, since the order of the reports has to agree too.
      for (uint32_t& s : got) s = search.slot_group()[s];
      for (uint32_t& s : again) s = search.slot_group()[s];
      EXPECT_EQ(got, want);
      EXPECT_EQ(again, want);
      std::vector<std::pair<uint32_t, double>> near_want, near_got;
      by_group->nearest(centre, 10, 0.0, near_want);
      search.tree().nearest(centre, 10, 0.0, near_got);
      for (auto& f : near_got) f.first = search.slot_group()[f.first];
      // Compares index and distance of each pair exactly, with no tolerance.
      EXPECT_EQ(near_got, near_want);
    }
  }
}
