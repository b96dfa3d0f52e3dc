// Time per call of voronoi_cell_area on neighbourhoods like the generator's:
// the 150 nearest points of a point of a unit sphere sampled at 1e5 points,
// projected into the plane orthogonal to the point's radius, with the point
// itself first at (0, 0) and again among its neighbours.
//
// Also splits the time of one call into its three stages (building the
// diagram, its validity check, locating the site and walking its cell), by
// running the same CGAL types stage by stage.
//
// Usage: bench_voronoi [queries] [repeats]   (defaults 100 and 5)
#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Delaunay_triangulation_adaptation_policies_2.h>
#include <CGAL/Delaunay_triangulation_adaptation_traits_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Voronoi_diagram_2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "linalg/voronoi_cell_area.h"

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel Kernel;
typedef Kernel::Point_2 Point2;
typedef CGAL::Delaunay_triangulation_2<Kernel> Delaunay;
typedef CGAL::Voronoi_diagram_2<
    Delaunay, CGAL::Delaunay_triangulation_adaptation_traits_2<Delaunay>,
    CGAL::Delaunay_triangulation_caching_degeneracy_removal_policy_2<Delaunay>>
    Voronoi;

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

// Locates sites[0] and sums the fan over its cell; 0.0 when unbounded.
double walk(const Voronoi& vd, const Sites& sites) {
  const Voronoi::Locate_result lr = vd.locate(Point2(sites[0][0], sites[0][1]));
  const Voronoi::Face_handle* f = boost::get<Voronoi::Face_handle>(&lr);
  if (f == nullptr) return 0.0;
  std::vector<Point2> cell;
  const Voronoi::Halfedge_handle start = (*f)->halfedge();
  Voronoi::Halfedge_handle he = start;
  do {
    if (!he->has_source()) return 0.0;
    cell.push_back(he->source()->point());
    he = he->next();
  } while (he != start);
  double area = 0.0;
  for (std::size_t i = 1; i + 1 < cell.size(); ++i)
    area += 0.5 * ((cell[i].x() - cell[0].x()) * (cell[i + 1].y() - cell[0].y()) -
                   (cell[i].y() - cell[0].y()) * (cell[i + 1].x() - cell[0].x()));
  return area;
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
  const double calls = double(queries) * repeats;

  // The routine itself.
  Clock::time_point t = Clock::now();
  for (int r = 0; r < repeats; ++r)
    for (Sites& s : inputs) sink += voronoi_cell_area(s);
  const double whole = seconds_since(t) / calls * 1e6;

  // Stage 1: building (and releasing) the diagram.
  t = Clock::now();
  for (int r = 0; r < repeats; ++r)
    for (const Sites& s : inputs) {
      Voronoi vd;
      for (const std::vector<double>& p : s) vd.insert(Point2(p[0], p[1]));
      sink += vd.dual().number_of_vertices();
    }
  const double build = seconds_since(t) / calls * 1e6;

  // Stages 2 and 3 on diagrams built once per input.
  std::vector<Voronoi> diagrams(inputs.size());
  for (std::size_t q = 0; q < inputs.size(); ++q)
    for (const std::vector<double>& p : inputs[q]) diagrams[q].insert(Point2(p[0], p[1]));
  t = Clock::now();
  for (int r = 0; r < repeats; ++r)
    for (const Voronoi& vd : diagrams) sink += vd.is_valid();
  const double valid = seconds_since(t) / calls * 1e6;
  // The parts of the validity check: the triangulation, then each Voronoi
  // vertex, face and halfedge.
  double vparts[4] = {0, 0, 0, 0};
  for (int r = 0; r < repeats; ++r)
    for (const Voronoi& vd : diagrams) {
      Clock::time_point u = Clock::now();
      sink += vd.dual().is_valid();
      vparts[0] += seconds_since(u);
      u = Clock::now();
      for (Voronoi::Vertex_iterator it = vd.vertices_begin(); it != vd.vertices_end(); ++it)
        sink += it->is_valid();
      vparts[1] += seconds_since(u);
      u = Clock::now();
      for (Voronoi::Face_iterator it = vd.faces_begin(); it != vd.faces_end(); ++it)
        sink += it->is_valid();
      vparts[2] += seconds_since(u);
      u = Clock::now();
      for (Voronoi::Halfedge_iterator it = vd.halfedges_begin(); it != vd.halfedges_end(); ++it)
        sink += it->is_valid();
      vparts[3] += seconds_since(u);
    }
  for (double& v : vparts) v = v / calls * 1e6;

  t = Clock::now();
  for (int r = 0; r < repeats; ++r)
    for (std::size_t q = 0; q < inputs.size(); ++q) sink += walk(diagrams[q], inputs[q]);
  const double cell = seconds_since(t) / calls * 1e6;

  const double parts = build + valid + cell;
  std::printf("voronoi_cell_area: %zu sites per call, %d inputs x %d repeats\n", k + 1, queries,
              repeats);
  std::printf("  whole call            %9.2f us\n", whole);
  std::printf("  build diagram         %9.2f us  (%4.1f%%)\n", build, 100 * build / parts);
  std::printf("  validity check        %9.2f us  (%4.1f%%)\n", valid, 100 * valid / parts);
  std::printf("    triangulation       %9.2f us\n", vparts[0]);
  std::printf("    Voronoi vertices    %9.2f us\n", vparts[1]);
  std::printf("    Voronoi faces       %9.2f us\n", vparts[2]);
  std::printf("    Voronoi halfedges   %9.2f us\n", vparts[3]);
  std::printf("  locate, walk and fan  %9.2f us  (%4.1f%%)\n", cell, 100 * cell / parts);
  std::printf("  (checksum %g)\n", sink);
  return 0;
}
