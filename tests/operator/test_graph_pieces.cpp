// The pieces of Q's graph and of the points (operator/graph_pieces.h), and the
// line every adaptive run prints when Q falls into more pieces than its
// points form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "operator/adaptive_operator.h"
#include "operator/graph_pieces.h"
#include "tests/fixtures.h"

namespace {

using harvo::CollectingSink;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t c = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++c;
  return c;
}

// A wavy 60 x 60 sheet (spacing 1/60, jittered) with normals +z, except
// those of `folded` triangles of three neighbouring points, which face -z
// (a mesh's folded triangles): --normals leaves out every pair between them
// and the rest, each triangle a piece of its own.
struct Sheet {
  fixtures::Points pts;
  std::vector<double> normals;
};
Sheet folded_sheet(int folded, unsigned seed = 3) {
  const int m = 60;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.002, 0.002);
  Sheet s;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      const double x = i / double(m) + jitter(rng), y = j / double(m) + jitter(rng);
      s.pts.push_back({x, y, 0.05 * std::sin(3 * x)});
      bool flip = false;
      for (int f = 0; f < folded; ++f) {
        const int a = 15 + 25 * f, b = 20 + 20 * f;
        flip = flip || (i == a && j == b) || (i == a + 1 && j == b) || (i == a && j == b + 1);
      }
      s.normals.insert(s.normals.end(), {0.0, 0.0, flip ? -1.0 : 1.0});
    }
  return s;
}

// The cloud as an ASCII PLY file with vertex normals.
std::string ply_with_normals(const Sheet& s) {
  std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(s.pts.size()) +
                     "\nproperty double x\nproperty double y\nproperty double z\n"
                     "property double nx\nproperty double ny\nproperty double nz\nend_header\n";
  char line[200];
  for (std::size_t i = 0; i < s.pts.size(); ++i) {
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g %g %g %g\n", s.pts[i][0], s.pts[i][1],
                  s.pts[i][2], s.normals[3 * i], s.normals[3 * i + 1], s.normals[3 * i + 2]);
    text += line;
  }
  return text;
}

fixtures::Points shifted(fixtures::Points pts, double dx) {
  for (auto& p : pts) p[0] += dx;
  return pts;
}

}  // namespace

// Q's pieces from its triplets: a table of small graphs. The diagonal, the
// pairs of value 0 and indices outside 1..n join nothing; the order of the
// triplets does not matter.
TEST(GraphPieces, TripletsGiveTheirPiecesAndTheSmallestSizes) {
  struct Case {
    const char* what;
    std::size_t n;
    std::vector<uint32_t> I, J;
    std::vector<double> S;
    std::size_t count;
    std::vector<std::size_t> smallest;
  } cases[] = {
      {"no points", 0, {}, {}, {}, 0, {}},
      {"a chain", 4, {1, 2, 3}, {2, 3, 4}, {1, 1, 1}, 1, {4}},
      {"the chain backwards", 4, {4, 3, 2}, {3, 2, 1}, {1, 1, 1}, 1, {4}},
      {"only the diagonal", 3, {1, 2, 3}, {1, 2, 3}, {-1, -1, -1}, 3, {1, 1, 1}},
      {"a zero value joins nothing", 4, {1, 2, 3}, {2, 3, 4}, {1, 0, 1}, 2, {2, 2}},
      {"indices out of range", 3, {1, 0, 4}, {2, 3, 1}, {1, 1, 1}, 2, {1, 2}},
      {"two triangles and a point", 7, {1, 2, 3, 4, 5, 6}, {2, 3, 1, 5, 6, 4}, {1, 1, 1, 2, 2, 2},
       3, {1, 3, 3}},
      {"five single points", 5, {}, {}, {}, 5, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const harvo::GraphPieces p = harvo::q_pieces(c.n, c.I, c.J, c.S);
    EXPECT_EQ(p.count, c.count) << c.what;
    EXPECT_EQ(p.smallest, c.smallest) << c.what;
  }
  harvo::GraphPieces three;
  three.smallest = {3, 3, 8094};
  EXPECT_EQ(harvo::piece_sizes_text(three), "3, 3 and 8094");
  three.smallest = {5};
  EXPECT_EQ(harvo::piece_sizes_text(three), "5");
  three.smallest = {2, 7};
  EXPECT_EQ(harvo::piece_sizes_text(three), "2 and 7");
}

// The pieces the points form, within the default kernel's reach, the same
// for every number of threads: one sphere is one piece, two far apart are
// two, and a small cluster far off is a piece of its own.
TEST(GraphPieces, ThePointsFormThePiecesOfTheDefaultNeighbourhoods) {
  const fixtures::Points sphere = fixtures::unit_sphere(1500, 4);
  fixtures::Points two = sphere;
  for (const auto& p : shifted(fixtures::unit_sphere(900, 5), 6.0)) two.push_back(p);
  fixtures::Points cluster = sphere;
  for (int k = 0; k < 4; ++k) cluster.push_back({0.01 * k, 0.0, 3.0});
  struct Case {
    const char* what;
    const fixtures::Points* pts;
    std::size_t count;
    std::vector<std::size_t> smallest;
  } cases[] = {{"one sphere", &sphere, 1, {1500}},
               {"two spheres", &two, 2, {900, 1500}},
               {"a sphere and a far cluster", &cluster, 2, {4, 1500}}};
  for (const Case& c : cases)
    for (unsigned threads : {1u, 3u}) {
      double reach = 0;
      const harvo::GraphPieces p = harvo::neighbourhood_pieces(*c.pts, threads, &reach);
      EXPECT_EQ(p.count, c.count) << c.what << ", " << threads << " threads";
      EXPECT_EQ(p.smallest, c.smallest) << c.what;
      EXPECT_GT(reach, 0.0);
      EXPECT_LT(reach, 1.0);
    }
}

// --adaptive --normals on a sheet with folded triangles: Q falls into a
// piece per triangle more than its points form, and the line says so with
// the count and the sizes; without folds, or without normals, nothing is
// printed; two spheres far apart are two pieces of Q and two of the points:
// nothing either. The same text for every number of threads.
TEST(GraphPieces, AnAdaptiveQInMorePiecesThanItsPointsIsNamedOnce) {
  struct Case {
    const char* what;
    int folded;
    bool normals;
    std::string line;  // "" for none
  } cases[] = {
      {"two folded triangles", 2, true,
       "harvo: Q's graph falls into 3 pieces where the points form 1 (joined within the default "
       "kernel's reach "},
      {"one folded triangle", 1, true, "harvo: Q's graph falls into 2 pieces where the points form 1"},
      {"no fold", 0, true, ""},
      {"two folded triangles, no normals", 2, false, ""},
  };
  for (const Case& c : cases) {
    const Sheet s = folded_sheet(c.folded);
    std::string first;
    for (unsigned threads : {1u, 4u}) {
      std::vector<uint32_t> I, J;
      std::vector<double> S, B;
      CollectingSink build, sink;
      ASSERT_TRUE(harvo::build_adaptive_operator(s.pts, I, J, S, B, build, nullptr, threads,
                                                 c.normals ? &s.normals : nullptr)
                      .ok())
          << c.what;
      const harvo::GraphPieces q = harvo::report_q_pieces(s.pts, I, J, S, threads, sink);
      EXPECT_EQ(sink.out_text(), "");
      if (c.line.empty()) {
        EXPECT_EQ(sink.err_text(), "") << c.what;
      } else {
        EXPECT_EQ(sink.err_text().rfind(c.line, 0), 0u) << c.what << ": " << sink.err_text();
        EXPECT_EQ(count_of(sink.err_text(), "\n"), 1u);
        EXPECT_EQ(q.count, static_cast<std::size_t>(1 + c.folded));
        const std::string sizes = c.folded == 2 ? "the smallest hold 3, 3 and 3594 points; "
                                                : "the smallest hold 3 and 3597 points; ";
        EXPECT_NE(sink.err_text().find(sizes), std::string::npos) << sink.err_text();
        EXPECT_NE(sink.err_text().find("each piece adds an eigenvalue 0 to the spectrum\n"),
                  std::string::npos);
      }
      if (threads == 1) first = sink.err_text();
      EXPECT_EQ(sink.err_text(), first) << c.what << ", " << threads << " threads";
    }
  }
  fixtures::Points two = fixtures::unit_sphere(1200, 6);
  for (const auto& p : shifted(fixtures::unit_sphere(1200, 7), 8.0)) two.push_back(p);
  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  CollectingSink build, sink;
  ASSERT_TRUE(harvo::build_adaptive_operator(two, I, J, S, B, build, nullptr, 2).ok());
  EXPECT_EQ(harvo::report_q_pieces(two, I, J, S, 2, sink).count, 2u);
  EXPECT_EQ(sink.err_text(), "");
}

// The program: harvo --adaptive --normals on the folded sheet prints the
// line once on standard error (nothing on standard output), --adaptive
// alone and the default do not, and the default's files are those it
// writes without folds in the normals (it does not read them).
TEST(GraphPieces, TheProgramSaysItOnStandardErrorInAdaptiveRunsOnly) {
  fixtures::TempDir dir;
  const std::string model = dir.file("folded.ply");
  fixtures::write_file(model, ply_with_normals(folded_sheet(2)));
  const std::string line = "harvo: Q's graph falls into 3 pieces where the points form 1";
  fixtures::Run r =
      fixtures::run_harvo({"--adaptive", "--normals", model, dir.file("q"), dir.file("b")}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
  EXPECT_EQ(count_of(r.out, "Q's graph"), 0u);
  r = fixtures::run_harvo({"--adaptive", model, dir.file("q"), dir.file("b")}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "Q's graph"), 0u) << r.err;
  r = fixtures::run_harvo({model, dir.file("q"), dir.file("b")}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "Q's graph"), 0u) << r.err;
  r = fixtures::run_harvo({"--quiet", "--adaptive", "--normals", model, dir.file("q"),
                           dir.file("b")},
                          dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}
