// The adaptive operator with the model's normals (harvo --adaptive
// --normals): back-facing pairs left out, the weights divided by each row's
// second moment, and where the normals come from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "io/point_formats.h"
#include "operator/adaptive_operator.h"
#include "io/vertex_normals.h"
#include "tests/fixtures.h"

namespace {

using harvo::CollectingSink;

struct Built {
  harvo::Status status;
  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  std::string err;
  harvo::AdaptiveSummary summary;
};

Built adaptive(const fixtures::Points& pts, const std::vector<double>* normals,
               unsigned threads = 1) {
  Built b;
  CollectingSink sink;
  b.status = harvo::build_adaptive_operator(pts, b.I, b.J, b.S, b.B, sink, &b.summary, threads,
                                            normals);
  b.err = sink.err_text();
  return b;
}

// The off-diagonal entries of Q, 0-based.
std::map<std::pair<uint32_t, uint32_t>, double> off_diagonal(const Built& b) {
  std::map<std::pair<uint32_t, uint32_t>, double> q;
  for (std::size_t k = 0; k < b.S.size(); ++k)
    if (b.I[k] != b.J[k]) q[{b.I[k] - 1, b.J[k] - 1}] = b.S[k];
  return q;
}

// Symmetric entry by entry, off-diagonals positive, each row's diagonal the
// negated sum of its off-diagonals (as the operator adds them).
void expect_invariants(const Built& b) {
  const std::size_t n = b.B.size();
  const auto q = off_diagonal(b);
  std::vector<double> row_sum(n, 0.0);
  for (const auto& e : q) {
    EXPECT_GT(e.second, 0.0);
    const auto mirror = q.find({e.first.second, e.first.first});
    ASSERT_NE(mirror, q.end());
    EXPECT_EQ(std::memcmp(&e.second, &mirror->second, sizeof(double)), 0);
    row_sum[e.first.first] += e.second;
  }
  for (std::size_t k = b.S.size() - n; k < b.S.size(); ++k) {
    ASSERT_EQ(b.I[k], b.J[k]);
    EXPECT_EQ(b.S[k], 0 - row_sum[b.I[k] - 1]);
  }
}

std::vector<double> sphere_normals(const fixtures::Points& pts) {
  std::vector<double> n;
  for (const auto& p : pts) {
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    for (int c = 0; c < 3; ++c) n.push_back(p[c] / r);
  }
  return n;
}

TEST(AdaptiveNormals, OnASphereEveryPairStaysAndTheWeightsAreDividedByTheMoments) {
  // Outward normals on a sphere never face away within the kernel's reach:
  // the pairs are all those within reach, d^2 < 6.25 h_i h_j, each value
  // B_i B_j w_ij / sqrt(c_i c_j), w_ij = exp(-d^2 / t) / (pi t^2 / 4) with
  // t = h_i h_j, c_i = max(1/4 sum_j B_j w_ij d_ij^2, 0.9).
  const fixtures::Points pts = fixtures::uneven_sphere(2000, 0.5, 5);
  const std::vector<double> normals = sphere_normals(pts);
  const Built plain = adaptive(pts, nullptr);
  const Built with = adaptive(pts, &normals);
  ASSERT_TRUE(with.status.ok()) << with.status.message;
  expect_invariants(with);
  EXPECT_EQ(with.summary.back_facing_pairs, 0u);
  EXPECT_EQ(plain.summary.steep_pairs, 0u);
  // The cells' planes are the normals' instead of the scatter's: close
  // (without normals the scatter's plane at 0.5 h_i, from fewer points where
  // the width narrows on the bend of this 2000-point sphere).
  for (std::size_t i = 0; i < pts.size(); ++i)
    ASSERT_NEAR(with.B[i], plain.B[i], 0.025 * plain.B[i]) << i;
  const auto q = off_diagonal(with);
  const std::vector<double>& h = with.summary.widths;
  // (The search may round a pair's distance differently in the last bits:
  // those at the edge of the reach may go either way.)
  std::size_t reach = 0, edge = 0;
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t j = 0; j < pts.size(); ++j) {
      if (i == j) continue;
      const auto& a = pts[i];
      const auto& b = pts[j];
      const double d2 = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                        (a[2] - b[2]) * (a[2] - b[2]);
      const double r2 = 6.25 * (h[i] * h[j]);
      reach += d2 < r2 * (1 - 1e-12);
      edge += d2 >= r2 * (1 - 1e-12) && d2 < r2 * (1 + 1e-12);
    }
  ASSERT_GE(q.size(), reach);
  ASSERT_LE(q.size(), reach + edge);
  auto weight = [&](uint32_t i, uint32_t j, double& d2) {
    const auto& a = pts[i];
    const auto& b = pts[j];
    d2 = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
         (a[2] - b[2]) * (a[2] - b[2]);
    const double t = h[i] * h[j];
    return std::exp(-d2 / t) / (M_PI * t * t / 4);
  };
  std::vector<double> c(pts.size(), 0.0);
  for (const auto& e : q) {
    double d2;
    const double w = weight(e.first.first, e.first.second, d2);
    c[e.first.first] += with.B[e.first.second] * w * d2 / 4;
  }
  for (double& v : c) v = std::max(v, 0.9);
  for (std::size_t i = 0; i < pts.size(); ++i)
    ASSERT_NEAR(with.summary.moments[i], c[i], 1e-9 * c[i]) << "point " << i;
  for (const auto& e : q) {
    double d2;
    const double w = weight(e.first.first, e.first.second, d2);
    const double want = with.B[e.first.first] * with.B[e.first.second] * w /
                        std::sqrt(c[e.first.first] * c[e.first.second]);
    ASSERT_NEAR(e.second, want, 1e-9 * want);
  }
  EXPECT_NE(with.err.find("0 back-facing pairs left out"), std::string::npos) << with.err;

  // The same bits on every number of threads.
  for (unsigned threads : {2u, 5u}) {
    const Built t = adaptive(pts, &normals, threads);
    EXPECT_EQ(t.I, with.I);
    EXPECT_EQ(t.J, with.J);
    EXPECT_EQ(std::memcmp(t.S.data(), with.S.data(), with.S.size() * sizeof(double)), 0);
    EXPECT_EQ(t.err, with.err);
  }
}

TEST(AdaptiveNormals, TwoSheetsCloserThanTheKernelStayApart) {
  // Two parallel 20 x 20 sheets 0.4 apart (unit spacing), normals facing
  // away from each other, as the two sides of a thin plate: without normals
  // the kernel joins them, with them no pair crosses the gap.
  fixtures::Points pts = fixtures::flat_grid(20);
  const std::size_t half = pts.size();
  for (std::size_t k = 0; k < half; ++k) pts.push_back({pts[k][0], pts[k][1], 0.4});
  std::vector<double> normals;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    normals.insert(normals.end(), {0.0, 0.0, k < half ? -1.0 : 1.0});
  }
  auto crossing = [&](const Built& b) {
    std::size_t count = 0;
    for (const auto& e : off_diagonal(b)) count += (e.first.first < half) != (e.first.second < half);
    return count;
  };
  const Built plain = adaptive(pts, nullptr);
  ASSERT_TRUE(plain.status.ok());
  EXPECT_GT(crossing(plain), pts.size());
  const Built with = adaptive(pts, &normals);
  ASSERT_TRUE(with.status.ok()) << with.status.message;
  expect_invariants(with);
  EXPECT_EQ(crossing(with), 0u);
  // Every crossing pair within reach (of this run's widths) is left out.
  std::size_t within = 0;
  const std::vector<double>& h = with.summary.widths;
  for (std::size_t i = 0; i < half; ++i)
    for (std::size_t j = half; j < pts.size(); ++j) {
      const double dx = pts[i][0] - pts[j][0], dy = pts[i][1] - pts[j][1], dz = pts[i][2] - pts[j][2];
      within += dx * dx + dy * dy + dz * dz < 6.25 * h[i] * h[j];
    }
  EXPECT_EQ(with.summary.back_facing_pairs, within);
}

// The number of connected pieces of Q's graph (its off-diagonal entries).
std::size_t components(const Built& b) {
  const std::size_t n = b.B.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  std::size_t pieces = n;
  for (std::size_t k = 0; k < b.S.size(); ++k) {
    const std::size_t a = root(b.I[k] - 1), c = root(b.J[k] - 1);
    if (a != c) {
      parent[a] = c;
      --pieces;
    }
  }
  return pieces;
}

TEST(AdaptiveNormals, FoldedTrianglesStayJoinedToTheirNeighbours) {
  // A flat 24 x 24 grid with normals +z, and two folded triangles: three
  // neighbouring points each whose normal leans to 95 .. 105 degrees from
  // every other normal (as a mesh face turned the wrong way gives its
  // corners). They must keep their nearest pairs: one piece, as without
  // normals, and the fold's pairs with the flat part stay.
  const fixtures::Points pts = fixtures::flat_grid(24);
  const struct {
    double dot;            // n . (0, 0, 1) of the fold's three normals
    std::size_t corner;    // index of the fold's first point
  } folds[] = {{-0.1, 5 * 24 + 5}, {-0.25, 15 * 24 + 16}};
  std::vector<double> normals;
  for (std::size_t k = 0; k < pts.size(); ++k) normals.insert(normals.end(), {0.0, 0.0, 1.0});
  std::vector<std::size_t> folded;
  for (const auto& f : folds)
    for (std::size_t k : {f.corner, f.corner + 1, f.corner + 24}) {
      const double s = std::sqrt(1 - f.dot * f.dot);
      normals[3 * k] = s;
      normals[3 * k + 2] = f.dot;
      folded.push_back(k);
    }
  const Built plain = adaptive(pts, nullptr);
  const Built with = adaptive(pts, &normals);
  ASSERT_TRUE(with.status.ok()) << with.status.message;
  expect_invariants(with);
  EXPECT_EQ(components(plain), 1u);
  EXPECT_EQ(components(with), 1u);
  const auto q = off_diagonal(with);
  for (std::size_t k : folded) {
    std::size_t flat_partners = 0;
    for (const auto& e : q)
      if (e.first.first == k &&
          std::find(folded.begin(), folded.end(), e.first.second) == folded.end())
        ++flat_partners;
    EXPECT_GE(flat_partners, 4u) << "point " << k;
    EXPECT_GT(with.B[k], 0.5) << "point " << k;  // a cell of about the grid's 1
    EXPECT_LT(with.B[k], 2.0) << "point " << k;
  }
}

TEST(AdaptiveNormals, BothSidesOfAThinSheetKeepTheirAreas) {
  // A thin two-sided sheet, as a wing or a fin: two 20 x 20 grids 0.05
  // apart (unit spacing, the second shifted by half a spacing in x and y),
  // normals facing away. Each side is a surface of
  // its own, so with normals the areas add up to twice one side's; without
  // them the far side cuts every cell in the projection (about half).
  const int m = 20;
  fixtures::Points one = fixtures::flat_grid(m);
  fixtures::Points pts = one;
  const std::size_t half = pts.size();
  for (std::size_t k = 0; k < half; ++k) pts.push_back({pts[k][0] + 0.5, pts[k][1] + 0.5, 0.05});
  std::vector<double> normals, up;
  for (std::size_t k = 0; k < pts.size(); ++k)
    normals.insert(normals.end(), {0.0, 0.0, k < half ? -1.0 : 1.0});
  for (std::size_t k = 0; k < half; ++k) up.insert(up.end(), {0.0, 0.0, 1.0});
  auto total = [](const Built& b) {
    double s = 0;
    for (double v : b.B) s += v;
    return s;
  };
  for (auto& p : one) {
    p[0] += 0.5;
    p[1] += 0.5;
    p[2] = 0.05;
  }
  const Built side = adaptive(one, &up);
  const Built plain = adaptive(pts, nullptr);
  const Built with = adaptive(pts, &normals);
  ASSERT_TRUE(side.status.ok() && plain.status.ok() && with.status.ok());
  expect_invariants(with);
  EXPECT_NEAR(total(with) / (2 * total(side)), 1.0, 0.02);
  EXPECT_LT(total(plain) / (2 * total(side)), 0.7);
  // No pair crosses the sheet, and each side stays in one piece.
  EXPECT_EQ(components(with), 2u);
}

TEST(AdaptiveNormals, MomentsAreNearOneOnAFlatUniformPatch) {
  // The kernel's second moment is 1 in the limit, less the part beyond the
  // reach rho = 2.5: 1 - exp(-rho^2) (1 + rho^2) = 0.9862 on a plane; on a
  // regular grid away from the rim (3 widths), within 0.5 % of that.
  const fixtures::Points pts = fixtures::flat_grid(50);
  const std::vector<double> normals = [&] {
    std::vector<double> v;
    for (std::size_t k = 0; k < pts.size(); ++k) v.insert(v.end(), {0.0, 0.0, 1.0});
    return v;
  }();
  const Built b = adaptive(pts, &normals);
  ASSERT_TRUE(b.status.ok()) << b.status.message;
  std::size_t inside = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double reach = 3 * b.summary.widths[i];
    const double x = pts[i][0], y = pts[i][1];
    if (x < reach || y < reach || x > 49 - reach || y > 49 - reach) continue;
    ++inside;
    EXPECT_NEAR(b.summary.moments[i], 1 - std::exp(-6.25) * 7.25, 0.005) << "point " << i;
  }
  EXPECT_GT(inside, pts.size() / 4);
}

TEST(AdaptiveNormals, BadNormalArraysAreRefusedWithTheArraysUntouched) {
  const fixtures::Points pts = fixtures::unit_sphere(200);
  std::vector<double> good = sphere_normals(pts);
  std::vector<double> short_one(good.begin(), good.end() - 3);
  std::vector<double> zero = good, long_one = good, nan = good;
  zero[30] = zero[31] = zero[32] = 0;
  long_one[3] *= 2;
  nan[7] = std::nan("");
  const struct {
    const std::vector<double>* normals;
    const char* says;
  } cases[] = {{&short_one, "597 values, not 3 for each of the 200"},
               {&zero, "point 11 is not a unit"},
               {&long_one, "point 2 is not a unit"},
               {&nan, "point 3 is not a unit"}};
  for (const auto& c : cases) {
    Built b;
    b.B = {7.0};
    CollectingSink sink;
    b.status = harvo::build_adaptive_operator(pts, b.I, b.J, b.S, b.B, sink, nullptr, 1, c.normals);
    EXPECT_EQ(b.status.code, harvo::StatusCode::kBadNormals);
    EXPECT_NE(sink.err_text().find(c.says), std::string::npos) << sink.err_text();
    EXPECT_EQ(b.B, std::vector<double>{7.0});
  }
}

TEST(VertexNormals, FacesGiveAreaWeightedOutwardNormalsAndMissingOnesAreCounted) {
  // A unit cube as OFF with outward quads, one triangle split in two at the
  // top, and one vertex that no face uses.
  fixtures::TempDir dir;
  fixtures::write_file(dir.file("cube.off"),
                       "OFF\n9 7 0\n"
                       "0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n5 5 5\n"
                       "4 0 3 2 1\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n"
                       "3 4 5 6\n3 4 6 7\n");
  std::vector<std::vector<double>> vertices;
  std::string error;
  harvo::MeshExtras extras;
  ASSERT_TRUE(harvo::read_points(dir.file("cube.off"), vertices, error, &extras)) << error;
  ASSERT_EQ(extras.face_start.size(), 8u);
  std::vector<double> normals;
  EXPECT_EQ(harvo::vertex_normals(vertices, extras, normals), 1u);
  for (std::size_t i = 0; i < 8; ++i) {
    double dot = 0;
    for (int c = 0; c < 3; ++c) {
      const double out = vertices[i][c] - 0.5;
      dot += normals[3 * i + c] * out / std::sqrt(0.75);
    }
    EXPECT_GT(dot, 0.96) << "vertex " << i;
  }
  // By area: vertex 5 (1, 0, 1) has two unit sides and one top triangle of
  // area 1/2, so (1, -1, 1/2) / 1.5; vertex 4 has both top triangles.
  const double want5[3] = {2.0 / 3, -2.0 / 3, 1.0 / 3};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(normals[15 + c], want5[c], 1e-15);
    EXPECT_NEAR(normals[12 + c], (c == 2 ? 1 : -1) / std::sqrt(3.0), 1e-15);
  }
  EXPECT_EQ(normals[24], 0.0);
  // Given vertex normals win over the faces and are scaled to length 1.
  extras.normals.assign(27, 0.0);
  for (std::size_t i = 0; i < 9; ++i) extras.normals[3 * i + 2] = i == 8 ? 0.0 : 2.0;
  EXPECT_EQ(harvo::vertex_normals(vertices, extras, normals), 1u);
  EXPECT_EQ(normals[2], 1.0);
  EXPECT_EQ(normals[0], 0.0);
}

// A flat 12 x 12 grid triangulated with faces facing +z, in each format.
std::string grid_model(const std::string& format) {
  const int m = 12;
  std::vector<std::array<int, 3>> faces;
  for (int a = 0; a + 1 < m; ++a)
    for (int b = 0; b + 1 < m; ++b) {
      const int p = a * m + b;  // flat_grid: (a, b) at index a m + b
      faces.push_back({p, p + m, p + m + 1});
      faces.push_back({p, p + m + 1, p + 1});
    }
  const fixtures::Points pts = fixtures::flat_grid(m);
  std::string s;
  if (format == "m") {
    s = fixtures::m_model(pts);
    for (std::size_t k = 0; k < faces.size(); ++k)
      s += "Face " + std::to_string(k + 1) + " " + std::to_string(faces[k][0] + 1) + " " +
           std::to_string(faces[k][1] + 1) + " " + std::to_string(faces[k][2] + 1) + "\n";
  } else if (format == "off") {
    s = "OFF\n" + std::to_string(pts.size()) + " " + std::to_string(faces.size()) + " 0\n";
    for (const auto& p : pts) s += fixtures::point_file({p}, "xyz");
    for (const auto& f : faces)
      s += "3 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) +
           "\n";
  } else if (format == "obj") {
    s = fixtures::point_file(pts, "obj");
    for (const auto& f : faces)  // one corner relative, one with a normal index
      s += "f " + std::to_string(f[0] + 1) + "//1 " + std::to_string(f[1] + 1) + " " +
           std::to_string(f[2] - static_cast<int>(pts.size())) + "\n";
  } else if (format == "ply") {  // vertex normals, no faces
    s = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(pts.size()) +
        "\nproperty double x\nproperty double y\nproperty double z\nproperty float nx\n"
        "property float ny\nproperty float nz\nend_header\n";
    for (const auto& p : pts) {
      std::string line = fixtures::point_file({p}, "xyz");
      line.pop_back();
      s += line + " 0 0 1\n";
    }
  } else {  // binary PLY with a face list and no normals
    s = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(pts.size()) +
        "\nproperty double x\nproperty double y\nproperty double z\nelement face " +
        std::to_string(faces.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
    const std::string body = fixtures::point_file(pts, "ply_le");
    s += body.substr(body.find("end_header\n") + 11);
    for (const auto& f : faces) {
      s += '\3';
      for (int v : f) {
        const int32_t le = v;  // written little-endian whatever the host's order
        unsigned char bytes[4] = {static_cast<unsigned char>(le & 255),
                                  static_cast<unsigned char>((le >> 8) & 255),
                                  static_cast<unsigned char>((le >> 16) & 255),
                                  static_cast<unsigned char>((le >> 24) & 255)};
        s.append(reinterpret_cast<const char*>(bytes), 4);
      }
    }
  }
  return s;
}

TEST(AdaptiveNormalsCommandLine, EveryFormatsNormalsGiveTheSameFiles) {
  fixtures::TempDir dir;
  const struct {
    const char* format;
    const char* file;
  } models[] = {{"m", "g.m"}, {"off", "g.off"}, {"obj", "g.obj"}, {"ply", "g.ply"},
                {"ply_faces", "f.ply"}};
  std::string q0, b0;
  for (const auto& m : models) {
    fixtures::write_file(dir.file(m.file), grid_model(m.format));
    const std::string q = dir.file(std::string(m.file) + ".q"), b = dir.file(std::string(m.file) + ".b");
    const fixtures::Run r = fixtures::run_harvo({"--adaptive", "--normals", dir.file(m.file), q, b}, dir);
    ASSERT_EQ(r.status, 0) << m.file << ": " << r.err;
    EXPECT_NE(r.err.find("with the model's normals: 0 back-facing pairs"), std::string::npos)
        << m.file << ": " << r.err;
    if (q0.empty()) {
      q0 = fixtures::read_file(q);
      b0 = fixtures::read_file(b);
      const fixtures::Run plain =
          fixtures::run_harvo({"--adaptive", dir.file(m.file), q + "p", b + "p"}, dir);
      ASSERT_EQ(plain.status, 0) << plain.err;
      // On a flat grid the normals' planes are the scatter's: the same
      // cells to rounding.
      const std::vector<double> bp = fixtures::read_b(b + "p"), bn = fixtures::read_b(b);
      ASSERT_EQ(bp.size(), bn.size());
      for (std::size_t k = 0; k < bn.size(); ++k) EXPECT_NEAR(bp[k], bn[k], 1e-12) << k;
    } else {
      EXPECT_EQ(fixtures::read_file(q), q0) << m.file;
      EXPECT_EQ(fixtures::read_file(b), b0) << m.file;
    }
  }
}

TEST(AdaptiveNormalsCommandLine, ModelsWithoutNormalsAndWrongUseAreRefusedBeforeWriting) {
  fixtures::TempDir dir;
  const fixtures::Points pts = fixtures::flat_grid(5);
  std::string some_faces = fixtures::m_model(pts) + "Face 1 1 2 7\n";
  std::string zero_normal = grid_model("ply");
  zero_normal.replace(zero_normal.find(" 0 0 1\n"), 7, " 0 0 0\n");
  const struct {
    std::vector<std::string> options;
    const char* file;
    std::string text;
    int status;
    const char* says;
  } cases[] = {
      {{"--normals"}, "a.m", grid_model("m"), 2, "--normals works only with --adaptive"},
      {{"--adaptive", "--normals"}, "b.m", fixtures::m_model(pts), 1,
       "has no faces and no vertex normals"},
      {{"--adaptive", "--normals"}, "c.xyz", fixtures::point_file(pts, "xyz"), 1,
       "has no faces and no vertex normals"},
      {{"--adaptive", "--normals"}, "d.m", some_faces, 1,
       "gives no normal to 22 of its 25 vertices (no face around them"},
      {{"--adaptive", "--normals"}, "e.m", fixtures::m_model(pts) + "Face 1 1 2 99\n", 1,
       "line 27: the face names vertex 99, which no readable vertex line gives"},
      {{"--adaptive", "--normals"}, "f.m", fixtures::m_model(pts) + "Face 1 1 2 x\n", 1,
       "the face's vertex number x is not a whole number"},
      {{"--adaptive", "--normals"}, "g.m", fixtures::m_model(pts) + "Vertex 3 0 0 1\n", 1,
       "the vertex number 3 is already given on line 4"},
      {{"--adaptive", "--normals"}, "h.ply", zero_normal, 1,
       "gives no normal to 1 of its 144 vertices (their nx ny nz are 0"},
  };
  for (const auto& c : cases) {
    fixtures::write_file(dir.file(c.file), c.text);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {dir.file(c.file), dir.file("q"), dir.file("b")});
    const fixtures::Run r = fixtures::run_harvo(args, dir);
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.file << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.file << ": " << r.err;
    EXPECT_FALSE(fixtures::file_exists(dir.file("q"))) << c.file;
    EXPECT_FALSE(fixtures::file_exists(dir.file("b"))) << c.file;
  }
}

}  // namespace
