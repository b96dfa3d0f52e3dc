// The heat-kernel matrix generator: per point, neighbourhood, tangent plane,
// Voronoi area and kernel weights.
#include "comp_llpmatrix.h"
#include "lapackUtil.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Fuzzy_sphere.h>
#include <CGAL/Kd_tree.h>
#include <CGAL/Search_traits_adapter.h>
#include <CGAL/Search_traits_d.h>
#include <CGAL/Triangulation_data_structure_2.h>

#include <boost/property_map/property_map.hpp>

#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel Epick;
typedef CGAL::Triangulation_data_structure_2<myVertex2D<Epick>, myFace2D<Epick>>
    DupTds;
typedef CGAL::Delaunay_triangulation_2<Epick, DupTds> DupTriangulation;

// Maps a point index to the cloud's point, so that the search tree holds
// indices and every reported neighbour comes with its own index.
struct CloudPointMap {
  typedef uint32_t key_type;
  typedef Point_d value_type;
  typedef const Point_d& reference;
  typedef boost::readable_property_map_tag category;
  const std::vector<VPCloud>* points;
  friend reference get(const CloudPointMap& m, key_type i) {
    return (*m.points)[i].point;
  }
};

typedef CGAL::Search_traits_d<Kernel_d> BaseTraits;
typedef CGAL::Search_traits_adapter<uint32_t, CloudPointMap, BaseTraits>
    IndexTraits;
typedef CGAL::Fair<IndexTraits> IndexSplitter;
// Extended nodes and the points cache: a point of a partly covered leaf is
// reported exactly when its squared distance is strictly below r^2.
typedef CGAL::Kd_tree<IndexTraits, IndexSplitter, CGAL::Tag_true, CGAL::Tag_true>
    IndexTree;
typedef CGAL::Fuzzy_sphere<IndexTraits> Sphere;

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

  // Equal coordinates: every copy stays a point of its own; count the copies
  // that repeat an earlier point.
  std::map<Point_d, int32_t, LessdPoint> index_map;
  std::size_t duplicates = 0;
  for (uint32_t j = 0; j < n; ++j)
    if (!index_map.insert(std::make_pair(pts[j].point, static_cast<int32_t>(j))).second)
      ++duplicates;
  if (duplicates > 0)
    std::fprintf(stderr,
                 "generate_sym_pcd_qb: %zu vertices repeat the coordinates of "
                 "an earlier vertex; each copy is kept as a point of its own\n",
                 duplicates);

  std::vector<uint32_t> all(n);
  for (uint32_t j = 0; j < n; ++j) all[j] = j;
  const IndexTraits traits(CloudPointMap{&pts});
  IndexTree tree(all.begin(), all.end(), IndexSplitter(10, 3.0), traits);

  const double r = h * rho;
  double eps = (h * 0.001) * rho;
  if (eps > r) eps = r;
  // A bounded cell larger than this must reach beyond r/2, where points
  // outside the neighbourhood would have cut it: such a point is on the rim.
  const double area_bound = pi * r * r / 4.0;

  std::vector<uint32_t> neighbor_indices;
  std::vector<Point_d> neighbors;
  std::vector<Vector_d> tangents;
  std::vector<std::vector<double>> projected;
  DupTriangulation dup_check;

  for (uint32_t i = 0; i < n; ++i) {
    Clock::time_point start;
    if (times != nullptr) start = Clock::now();
    std::printf("i: %d\r", static_cast<int>(i));
    const Point_d& p = pts[i].point;

    neighbor_indices.clear();
    tree.search(std::back_inserter(neighbor_indices), Sphere(p, r, eps, traits));
    neighbors.clear();
    bool find = false;
    for (uint32_t j : neighbor_indices) {
      neighbors.push_back(pts[j].point);
      if (j == i) find = true;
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
