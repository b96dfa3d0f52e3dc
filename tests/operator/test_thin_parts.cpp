// The default run's view of thin parts and of weakly joined parts: the
// back-facing share T (points whose kernel reaches across a part thinner
// than its width), the pieces of the pairs closer than h, and the
// uneven-sampling line they print.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "operator/graph_pieces.h"
#include "operator/sampling_report.h"
#include "operator/streamed_operator.h"
#include "tests/fixtures.h"

namespace {

using harvo::CollectingSink;
using harvo::SamplingConstants;
using fixtures::two_sheets;

// The unit sphere flattened to a disc `thickness` high (a closed surface
// whose two sides lie within the kernel width of each other).
fixtures::Points pancake(std::size_t n, double thickness, unsigned seed = 5) {
  fixtures::Points pts = fixtures::unit_sphere(n, seed);
  for (auto& p : pts) p[2] *= thickness / 2;
  return pts;
}

struct Seen {
  harvo::SamplingFigure figure;
  std::string line;
  double h = 0;
  std::vector<float> facing;
  std::vector<uint32_t> pieces;
};

// A default run's figure with its weak patches and pieces, as harvo makes
// it, and the line it prints.
Seen seen(const fixtures::Points& pts, unsigned threads = 2) {
  Seen s;
  harvo::StreamedOperator op(pts, threads);
  CollectingSink quiet;
  EXPECT_TRUE(op.areas(quiet).ok());
  s.h = op.width().h;
  s.facing = op.back_facing_shares();
  s.pieces = op.close_pieces();
  s.figure = harvo::sampling_figure_from_counts(op.close_counts(), op.B(), s.h, op.spacing_terms(),
                                                s.facing);
  const harvo::QRowSource row = [&](std::size_t i, std::vector<uint32_t>& columns,
                                    std::vector<double>& values) { op.row(i, columns, values); };
  harvo::add_weak_patches(s.figure, op.close_counts(), op.B(), row);
  harvo::add_weak_pieces(s.figure, s.pieces, op.B(), row);
  CollectingSink sink;
  harvo::report_sampling(s.figure, sink);
  EXPECT_EQ(sink.out_text(), "");
  s.line = sink.err_text();
  return s;
}

// Which line a case prints: none, the thin-parts line, the weak-pieces line.
enum class Line { kNone, kThin, kPieces };

// Uniform clouds, closed or open, say nothing; a slab or a disc thinner than
// the kernel width says that the kernel reaches across; two sheets that no
// pair closer than h joins, coupled only by the kernel's reach, are a weak
// piece; sheets beyond the reach are two separate surfaces and say nothing.
TEST(ThinParts, TheLineSaysWhatTheKernelReachesAcross) {
  struct Case {
    const char* what;
    fixtures::Points pts;
    Line line;
  } cases[] = {
      {"uniform sphere 3000", fixtures::unit_sphere(3000, 1), Line::kNone},
      {"uniform square 3000", fixtures::flat_patch(3000, 2), Line::kNone},
      {"regular grid 50 x 50", fixtures::flat_grid(50), Line::kNone},
      {"two sheets 0.04 apart (about 0.7 h)", two_sheets(1500, 0.04), Line::kThin},
      {"a disc 0.04 thick (a flattened sphere)", pancake(3000, 0.04), Line::kThin},
      {"two sheets 0.12 apart (about 2.1 h)", two_sheets(1500, 0.12), Line::kPieces},
      {"two sheets 0.30 apart (beyond the reach)", two_sheets(1500, 0.30), Line::kNone},
  };
  for (const Case& c : cases) {
    const Seen s = seen(c.pts);
    const harvo::SamplingFigure& f = s.figure;
    EXPECT_LT(f.sparse_share, SamplingConstants::kUnevenShare) << c.what;
    EXPECT_EQ(f.weak_points, 0u) << c.what << ": " << s.line;
    EXPECT_EQ(f.back_facing_share >= SamplingConstants::kThinShare, c.line == Line::kThin)
        << c.what << ": T = " << f.back_facing_share;
    EXPECT_EQ(f.weak_pieces, c.line == Line::kPieces ? 1u : 0u) << c.what << ": " << s.line;
    EXPECT_EQ(f.uneven(), c.line != Line::kNone) << c.what;
    if (c.line == Line::kNone) {
      EXPECT_EQ(s.line, "") << c.what;
      // Not just under the threshold: nothing back-facing at all.
      EXPECT_EQ(f.back_facing_share, 0.0) << c.what;
      continue;
    }
    const std::string head = c.line == Line::kThin
                                 ? " of the surface has more than 20 % of its kernel weight on "
                                   "points more than 30 degrees off its tangent plane"
                                 : "1500 points in 1 part (";
    EXPECT_EQ(s.line.rfind("harvo: uneven sampling: ", 0), 0u) << c.what << ": " << s.line;
    EXPECT_NE(s.line.find(head), std::string::npos) << c.what << ": " << s.line;
    EXPECT_EQ(s.line.find('\n'), s.line.size() - 1) << c.what << ": one line";
    EXPECT_NE(s.line.find("; consider --adaptive\n"), std::string::npos) << c.what;
    if (c.line == Line::kPieces) {
      EXPECT_GT(f.weakest_piece, 0.0) << c.what;
      EXPECT_LT(f.weakest_piece, f.weak_scale) << c.what;
    }
  }
}

// A point in the middle of the lower of two sheets (its plane is the sheet's,
// z = 0, since the other sheet lies evenly around it): its back-facing share
// is the kernel weight exp(-d^2/h^2) of the points of the upper sheet whose
// offset rises more than 30 degrees (in-plane distance below gap sqrt(3)),
// over the weight of all its neighbours within the search radius 3 h.
TEST(ThinParts, TheBackFacingShareOfAPointIsItsSteepNeighboursKernelWeight) {
  fixtures::Points pts = two_sheets(1500, 0.04);
  pts.push_back({0.5, 0.5, 0.0});
  const std::size_t centre = pts.size() - 1;
  const Seen s = seen(pts);
  const double h = s.h, gap = 0.04;
  double all = 0, steep = 0;
  for (std::size_t j = 0; j < centre; ++j) {
    const double dx = pts[j][0] - 0.5, dy = pts[j][1] - 0.5, dz = pts[j][2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    if (d2 >= 9 * h * h) continue;
    const double w = std::exp(-d2 / (h * h));
    all += w;
    if (dz > 0 && dx * dx + dy * dy < 3 * gap * gap) steep += w;
  }
  ASSERT_GT(steep, 0.1 * all);  // the case does test something
  // The fitted plane tilts a little; the float keeps 7 digits.
  EXPECT_NEAR(s.facing[centre], steep / all, 0.02);
}

// The pieces of the pairs closer than h are the same for every number of
// threads and those of a brute-force union over all pairs; so is T.
TEST(ThinParts, PiecesAndSharesAreTheSameForEveryThreadCount) {
  // Two sheets whose gap lets a few pairs through, and stray points.
  fixtures::Points pts = two_sheets(700, 0.07, 9);
  for (int k = 0; k < 6; ++k) pts.push_back({0.2 * k, 1.4, 0.03 * k});
  const Seen one = seen(pts, 1);
  const double h2 = one.h * one.h;
  harvo::PieceFinder brute(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t j = i + 1; j < pts.size(); ++j)
      if (harvo::closer_than(pts[i].data(), pts[j].data(), h2)) brute.join(i, j);
  std::vector<uint32_t> want(pts.size());
  std::vector<uint32_t> smallest(pts.size(), UINT32_MAX);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const std::size_t r = brute.find(i);
    if (smallest[r] == UINT32_MAX) smallest[r] = static_cast<uint32_t>(i);
    want[i] = smallest[r];
  }
  EXPECT_EQ(one.pieces, want);
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < want.size(); ++i) distinct += want[i] == i;
  EXPECT_GE(distinct, 3u);  // more than one piece
  for (unsigned threads : {2u, 5u}) {
    const Seen got = seen(pts, threads);
    EXPECT_EQ(got.pieces, want) << threads;
    EXPECT_EQ(got.facing, one.facing) << threads;
    EXPECT_EQ(got.line, one.line) << threads;
  }
}

// `count` pairs of indices below n, drawn with the seed.
std::vector<std::pair<uint32_t, uint32_t>> random_pairs(std::size_t n, std::size_t count,
                                                        unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(n - 1));
  std::vector<std::pair<uint32_t, uint32_t>> pairs(count);
  for (auto& p : pairs) p = {pick(rng), pick(rng)};
  return pairs;
}

// The joins of SharedPieceFinder from several threads at once, in any
// order, give the pieces of a sequential union-find.
TEST(ThinParts, SharedPieceFinderJoinsFromManyThreads) {
  const std::size_t n = 20000;
  const auto pairs = random_pairs(n, 15000, 17);
  harvo::PieceFinder sequential(n);
  for (const auto& p : pairs) sequential.join(p.first, p.second);
  harvo::SharedPieceFinder shared(n);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t k = t; k < pairs.size(); k += 4)
        shared.join(pairs[k].second, pairs[k].first);
    });
  for (auto& t : threads) t.join();
  const std::vector<uint32_t> labels = shared.labels();
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_LE(labels[i], i);
    EXPECT_EQ(sequential.find(i), sequential.find(labels[i])) << i;
    EXPECT_EQ(labels[labels[i]], labels[i]) << i;
  }
  // Each label lies in its point's piece (above), and every joined pair has
  // one label: the pieces are the sequential ones, no finer, no coarser.
  for (const auto& p : pairs) ASSERT_EQ(labels[p.first], labels[p.second]);
}

// The pairs split among finders (as the processes of harvo-mpi split the
// rows), each one's links joined into another: the labels of one finder
// over all the pairs.
TEST(ThinParts, TheLinksOfFindersOverPartsOfThePairsJoinToTheWholesLabels) {
  const std::size_t n = 5000;
  const auto pairs = random_pairs(n, 4000, 23);
  harvo::SharedPieceFinder whole(n), joined(n);
  for (const auto& p : pairs) whole.join(p.first, p.second);
  for (std::size_t part = 0; part < 3; ++part) {
    harvo::SharedPieceFinder own(n);
    for (std::size_t k = part * pairs.size() / 3; k < (part + 1) * pairs.size() / 3; ++k)
      own.join(pairs[k].first, pairs[k].second);
    const std::vector<uint32_t> links = own.links();
    ASSERT_EQ(links.size() % 2, 0u);
    for (std::size_t k = 0; k < links.size(); k += 2) {
      EXPECT_LT(links[k + 1], links[k]);  // each to its label, a smaller index
      joined.join(links[k], links[k + 1]);
    }
  }
  EXPECT_EQ(joined.labels(), whole.labels());
}

// The weak patches and pieces found in steps, the rows read range by range
// (as harvo-mpi's processes read theirs) and put one after the other: every
// figure has the bits of the whole run's, however the rows are split.
TEST(ThinParts, WeakPatchesAndPiecesInStepsHaveTheWholeRunsBits) {
  struct Case {
    const char* what;
    fixtures::Points pts;
  } cases[] = {
      {"13 points hung 2 h below a sphere", fixtures::sphere_with_hanging_patch(6000, 0.2, 13, 0.3)},
      {"two sheets 0.12 apart", two_sheets(1500, 0.12)},
  };
  for (const Case& c : cases) {
    harvo::StreamedOperator op(c.pts, 2);
    CollectingSink quiet;
    ASSERT_TRUE(op.areas(quiet).ok());
    const harvo::QRowSource row = [&](std::size_t i, std::vector<uint32_t>& columns,
                                      std::vector<double>& values) { op.row(i, columns, values); };
    const harvo::SamplingFigure first = harvo::sampling_figure_from_counts(
        op.close_counts(), op.B(), op.width().h, op.spacing_terms());
    harvo::SamplingFigure want = first;
    harvo::add_weak_patches(want, op.close_counts(), op.B(), row);
    harvo::add_weak_pieces(want, op.close_pieces(), op.B(), row);
    ASSERT_TRUE(want.weak_patches + want.weak_pieces > 0) << c.what;  // the case finds some
    const std::size_t n = c.pts.size();
    const std::vector<uint8_t> sparse = harvo::sparse_points(op.close_counts());
    const std::size_t largest = harvo::largest_piece(op.close_pieces(), op.B());
    for (std::size_t parts : {1u, 2u, 5u}) {
      harvo::CandidateRows patches, pieces;
      for (std::size_t p = 0; p < parts; ++p) {
        const harvo::CandidateRows a = harvo::weak_patch_rows(sparse, p * n / parts,
                                                              (p + 1) * n / parts, row);
        patches.cut.insert(patches.cut.end(), a.cut.begin(), a.cut.end());
        patches.joined_count.insert(patches.joined_count.end(), a.joined_count.begin(),
                                    a.joined_count.end());
        patches.joined.insert(patches.joined.end(), a.joined.begin(), a.joined.end());
        const harvo::CandidateRows b = harvo::weak_piece_rows(
            op.close_pieces(), largest, p * n / parts, (p + 1) * n / parts, row);
        pieces.cut.insert(pieces.cut.end(), b.cut.begin(), b.cut.end());
      }
      harvo::SamplingFigure got = first;
      harvo::add_weak_patches(got, op.close_counts(), op.B(), patches);
      harvo::add_weak_pieces(got, op.close_pieces(), op.B(), largest, pieces);
      EXPECT_EQ(got.weak_points, want.weak_points) << c.what << ", " << parts;
      EXPECT_EQ(got.weak_patches, want.weak_patches) << c.what << ", " << parts;
      EXPECT_EQ(got.weak_share, want.weak_share) << c.what << ", " << parts;
      EXPECT_EQ(got.weakest, want.weakest) << c.what << ", " << parts;
      EXPECT_EQ(got.weak_piece_points, want.weak_piece_points) << c.what << ", " << parts;
      EXPECT_EQ(got.weak_pieces, want.weak_pieces) << c.what << ", " << parts;
      EXPECT_EQ(got.weak_piece_share, want.weak_piece_share) << c.what << ", " << parts;
      EXPECT_EQ(got.weakest_piece, want.weakest_piece) << c.what << ", " << parts;
      EXPECT_EQ(got.weak_scale, want.weak_scale) << c.what << ", " << parts;
    }
  }
}

}  // namespace
