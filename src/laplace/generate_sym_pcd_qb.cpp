// The heat-kernel matrix generator: per point, neighbourhood, tangent plane,
// Voronoi area and kernel weights.
#include "comp_llpmatrix.h"
#include "lapackUtil.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Fuzzy_sphere.h>
#include <CGAL/Triangulation_data_structure_2.h>

#include "distinct_points.h"
#include "index_search.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel Epick;
typedef CGAL::Triangulation_data_structure_2<myVertex2D<Epick>, myFace2D<Epick>>
    DupTds;
typedef CGAL::Delaunay_triangulation_2<Epick, DupTds> DupTriangulation;

typedef CGAL::Fuzzy_sphere<KeyedTraits> Sphere;

typedef std::chrono::steady_clock Clock;

// Adds the seconds since `start` to `slot` and restarts the clock (no-op
// without a timing record).
inline void lap(GeneratorTimes* times, double GeneratorTimes::*slot,
                Clock::time_point& start) {
  if (times == nullptr) return;
  const Clock::time_point now = Clock::now();
  times->*slot += std::chrono::duration<double>(now - start).count();
  start = now;
}

}  // namespace

void generate_sym_pcd_qb(PCloud& cloud, double h, double rho,
                         std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                         std::vector<double>& S, std::vector<double>& B,
                         GeneratorTimes* times) {
  std::puts("generate_varnoskite_symmetric_matrix_sparse");
  std::printf("h: %f, rho: %f\n", h, rho);
  const double h2 = h * h;
  const double pi = 3.141592653589793;
  const double nmfactor = ((h * h) * pi) * (h * h) * 0.25;
  std::printf("nmfactor: %f\n", nmfactor);

  const std::vector<VPCloud>& pts = cloud.points;
  const uint32_t n = static_cast<uint32_t>(pts.size());

  // Equal coordinates: every copy stays a point of its own. The tree holds
  // one key per distinct location; a reported location brings all its copies.
  const DistinctPoints groups = group_equal_points(pts);
  if (groups.groups() < n)
    std::fprintf(stderr,
                 "generate_sym_pcd_qb: %zu vertices repeat the coordinates of "
                 "an earlier vertex; each copy is kept as a point of its own\n",
                 static_cast<std::size_t>(n - groups.groups()));
  std::vector<Point_d> locations;
  locations.reserve(groups.groups());
  for (uint32_t rep : groups.representative) locations.push_back(pts[rep].point);
  std::vector<uint32_t> keys(locations.size());
  for (uint32_t g = 0; g < keys.size(); ++g) keys[g] = g;
  const KeyedTraits traits(KeyedPointMap{&locations});
  KeyedTree tree(keys.begin(), keys.end(), keyed_splitter(), traits);

  const double r = h * rho;
  double eps = (h * 0.001) * rho;
  if (eps > r) eps = r;
  // A bounded cell larger than this must reach beyond r/2, where points
  // outside the neighbourhood would have cut it: such a point is on the rim.
  const double area_bound = pi * r * r / 4.0;

  std::vector<uint32_t> found, neighbor_indices;
  std::vector<Point_d> neighbors;
  std::vector<Vector_d> tangents;
  std::vector<std::vector<double>> projected;
  DupTriangulation dup_check;

  for (uint32_t i = 0; i < n; ++i) {
    Clock::time_point start;
    if (times != nullptr) start = Clock::now();
    std::printf("i: %d\r", static_cast<int>(i));
    const Point_d& p = pts[i].point;

    found.clear();
    tree.search(std::back_inserter(found), Sphere(p, r, eps, traits));
    neighbor_indices.clear();
    neighbors.clear();
    bool find = false;
    for (uint32_t g : found) {
      for (uint32_t m = groups.start[g]; m < groups.start[g + 1]; ++m) {
        const uint32_t j = groups.member[m];
        neighbor_indices.push_back(j);
        neighbors.push_back(pts[j].point);
        if (j == i) find = true;
      }
    }
    lap(times, &GeneratorTimes::query, start);

    double area = 0.0;
    if (neighbor_indices.size() >= 3 && find) {
      tangents.clear();
      est_tangent_space_lapack(p, neighbors, h, 2, tangents);
      lap(times, &GeneratorTimes::tangent, start);

      projected.clear();
      projected.push_back(std::vector<double>{0.0, 0.0});
      dup_check.clear();
      for (std::size_t k = 0; k < neighbors.size(); ++k) {
        const Vector_d v = neighbors[k] - p;
        const double x = v * tangents[0];
        const double y = v * tangents[1];
        DupTriangulation::Vertex_handle vh = dup_check.insert(Epick::Point_2(x, y));
        assert(vh != NULL);
        if (vh->index >= 0) std::puts("Containing duplicated points");
        vh->index = static_cast<int32_t>(neighbor_indices[k]);
        projected.push_back(std::vector<double>{x, y});
      }
      lap(times, &GeneratorTimes::projection, start);

      area = voronoi_cell_area(projected);
      if (area > area_bound) {
        std::printf("generate_sym_pcd_qb: cell of point %d reaches beyond the "
                    "neighbourhood\n", static_cast<int>(i));
        area = 0.0;
      }
      lap(times, &GeneratorTimes::area, start);
    } else {
      std::fprintf(stderr,
                   "generate_sym_pcd_qb: point %d has fewer than two other "
                   "points within the search radius; its area is set to 0\n",
                   static_cast<int>(i));
    }

    for (std::size_t k = 0; k < neighbors.size(); ++k) {
      const uint32_t j = neighbor_indices[k];
      if (j == i) continue;
      const double d2 = (neighbors[k] - p).squared_length();
      const double w = std::exp(-d2 / h2) / nmfactor;
      I.push_back(i + 1);
      J.push_back(j + 1);
      S.push_back(w);
    }
    B.push_back(area);
    lap(times, &GeneratorTimes::weights, start);
  }
  std::putchar('\n');
}
