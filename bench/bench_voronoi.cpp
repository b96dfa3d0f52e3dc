// Time per call of voronoi_cell_area on neighbourhoods like the generator's:
// the 150 nearest points of a point of a unit sphere sampled at 1e5 points,
// projected into the plane orthogonal to the point's radius, with the point
// itself first at (0, 0) and again among its neighbours.
//
// Also splits the time of one call into its stages: building the Delaunay
// triangulation (every site inserted in order, as the routine does), the
// check of its data structure, and the rest (the walk around the first
// site's vertex and the fan), found as what the first two leave of the whole.
//
// Usage: bench_voronoi [queries] [repeats]   (defaults 100 and 5; the split
// keeps the fastest of the repeats of each stage)
#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "operator/voronoi_cell_area.h"

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel Kernel;
typedef Kernel::Point_2 Point2;
typedef CGAL::Delaunay_triangulation_2<Kernel> Delaunay;

typedef std::array<double, 3> V3;
typedef std::vector<std::vector<double>> Sites;

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
V3 unit(const V3& a) {
  const double r = std::sqrt(dot(a, a));
  return {a[0] / r, a[1] / r, a[2] / r};
}

std::vector<V3> unit_sphere(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<V3> pts;
  while (pts.size() < n) {
    const V3 p{g(rng), g(rng), g(rng)};
    if (dot(p, p) > 1e-24) pts.push_back(unit(p));
  }
  return pts;
}

// (0, 0) for p, then the k nearest points of p (p itself included) projected
// into the plane orthogonal to p.
Sites neighbourhood(const std::vector<V3>& cloud, std::size_t ip, std::size_t k) {
  const V3& p = cloud[ip];
  std::vector<std::pair<double, std::size_t>> d(cloud.size());
  for (std::size_t j = 0; j < cloud.size(); ++j) {
    const V3 v{cloud[j][0] - p[0], cloud[j][1] - p[1], cloud[j][2] - p[2]};
    d[j] = {dot(v, v), j};
  }
  std::nth_element(d.begin(), d.begin() + k, d.end());
  std::sort(d.begin(), d.begin() + k);
  const V3 axis = std::fabs(p[0]) < 0.5 ? V3{1, 0, 0} : V3{0, 1, 0};
  const V3 t0 = unit(cross(p, axis));
  const V3 t1 = cross(p, t0);
  Sites sites{{0.0, 0.0}};
  for (std::size_t m = 0; m < k; ++m) {
    const V3& q = cloud[d[m].second];
    const V3 v{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    sites.push_back({dot(v, t0), dot(v, t1)});
  }
  return sites;
}

typedef std::chrono::steady_clock Clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 100;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t n = 100000, k = 150;

  std::mt19937 rng(42);
  const std::vector<V3> cloud = unit_sphere(n, rng);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::vector<Sites> inputs;
  for (int q = 0; q < queries; ++q) inputs.push_back(neighbourhood(cloud, pick(rng), k));

  double sink = 0.0;
  std::vector<Delaunay> triangulations(inputs.size());
  for (std::size_t q = 0; q < inputs.size(); ++q)
    for (const std::vector<double>& p : inputs[q]) triangulations[q].insert(Point2(p[0], p[1]));

  // Each repeat times one pass over the inputs per stage, the stages one
  // after the other; the fastest pass of each stage is kept, so that other
  // work on the machine shows less in the split.
  double whole = 1e300, build = 1e300, valid = 1e300;
  for (int r = 0; r < repeats; ++r) {
    // The routine itself.
    Clock::time_point t = Clock::now();
    for (Sites& s : inputs) sink += voronoi_cell_area(s);
    whole = std::min(whole, seconds_since(t));
    // Building (and releasing) the triangulation.
    t = Clock::now();
    for (const Sites& s : inputs) {
      Delaunay dt;
      for (const std::vector<double>& p : s) dt.insert(Point2(p[0], p[1]));
      sink += dt.number_of_vertices();
    }
    build = std::min(build, seconds_since(t));
    // The data structure's check, on triangulations built once per input.
    t = Clock::now();
    for (const Delaunay& dt : triangulations) sink += dt.tds().is_valid();
    valid = std::min(valid, seconds_since(t));
  }
  whole *= 1e6 / queries;
  build *= 1e6 / queries;
  valid *= 1e6 / queries;
  const double rest = whole - build - valid;

  std::printf("voronoi_cell_area: %zu sites per call, %d inputs x %d repeats\n", k + 1, queries,
              repeats);
  std::printf("  whole call            %9.2f us\n", whole);
  std::printf("  build triangulation   %9.2f us  (%4.1f%%)\n", build, 100 * build / whole);
  std::printf("  structure check       %9.2f us  (%4.1f%%)\n", valid, 100 * valid / whole);
  std::printf("  walk and fan (rest)   %9.2f us  (%4.1f%%)\n", rest, 100 * rest / whole);
  std::printf("  (checksum %g)\n", sink);
  return 0;
}
