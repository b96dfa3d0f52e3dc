// Area of the Voronoi cell of one 2-D site among a small set of sites, used as
// a point's area weight in its projected tangent-plane neighbourhood.
//
// The diagram is rebuilt on every call and nothing is kept between calls.
#include "linalg/voronoi_cell_area.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Delaunay_triangulation_adaptation_policies_2.h>
#include <CGAL/Delaunay_triangulation_adaptation_traits_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Voronoi_diagram_2.h>
#include <CGAL/exceptions.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "io/console_sink.h"
#include "laplace/messages.h"

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel Kernel;
typedef Kernel::Point_2 Point2;
typedef CGAL::Delaunay_triangulation_2<Kernel> Delaunay;
typedef CGAL::Delaunay_triangulation_adaptation_traits_2<Delaunay> Traits;
// Hides the zero-length Voronoi edges of co-circular quadruples, so that every
// corner of a cell occurs once on its boundary.
typedef CGAL::Delaunay_triangulation_caching_degeneracy_removal_policy_2<Delaunay> Policy;
typedef CGAL::Voronoi_diagram_2<Delaunay, Traits, Policy> Voronoi;

void report_not_valid(harvo::ConsoleSink& sink) { sink.err(harvo::msg::kVoronoiNotValid); }

void report_no_source(harvo::ConsoleSink& sink) { sink.err(harvo::msg::kVoronoiNoSource); }

// Triangle fan from cell[0]; the cell runs counter-clockwise, so every term is
// non-negative. The terms are added in boundary order, each evaluated exactly
// as written, so that the result is reproducible to the last bit.
double fan_area(const std::vector<Point2>& cell) {
  const std::size_t n = cell.size();
  if (n < 3) return 0.0;
  const double x0 = cell[0].x();
  const double y0 = cell[0].y();
  double area = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    area += 0.5 * ((cell[i].x() - x0) * (cell[i + 1].y() - y0) -
                   (cell[i].y() - y0) * (cell[i + 1].x() - x0));
  }
  return area;
}

// The corner of a cell at the source of `he`. Where several Delaunay faces
// share one circumcircle, the diagram's own point() takes the circumcentre of
// the face with the smallest address, and those circumcentres differ in their
// last bits: the area would then depend on where the allocator happened to put
// the faces (on the points processed before). The face is chosen here by its
// corners' coordinates instead; a corner of a single face is unchanged.
Point2 corner(const Voronoi& diagram, const Voronoi::Halfedge_handle& he) {
  typedef Delaunay::Face_handle Face;
  const Delaunay& dt = diagram.dual();
  const Face seed = he->source()->dual();
  // The faces of the corner: those reached across zero-length Voronoi edges.
  std::vector<Face> group(1, seed), stack(1, seed);
  while (!stack.empty()) {
    const Face f = stack.back();
    stack.pop_back();
    for (int i = 0; i < 3; ++i) {
      const Face g = f->neighbor(i);
      if (dt.is_infinite(g) || !diagram.edge_rejector()(dt, f, i)) continue;
      if (std::find(group.begin(), group.end(), g) != group.end()) continue;
      group.push_back(g);
      stack.push_back(g);
    }
  }
  Face chosen = seed;
  if (group.size() > 1) {
    // Corners of a face in ascending (x, y) order: the face's key.
    auto key = [](const Face& f) {
      std::array<Point2, 3> k = {f->vertex(0)->point(), f->vertex(1)->point(),
                                 f->vertex(2)->point()};
      std::sort(k.begin(), k.end());
      return k;
    };
    std::array<Point2, 3> best = key(seed);
    for (const Face& f : group) {
      bool has_edge = false;  // the diagram's rule: a face with an edge of length > 0
      for (int i = 0; i < 3; ++i) has_edge = has_edge || !diagram.edge_rejector()(dt, f, i);
      if (!has_edge) continue;
      const std::array<Point2, 3> k = key(f);
      if (k < best) {
        best = k;
        chosen = f;
      }
    }
  }
  return diagram.adaptation_traits().construct_Voronoi_point_2_object()(chosen);
}

// The body of voronoi_cell_area; CGAL's failed checks escape from here as
// exceptions and are turned into a result by the caller. The sites are
// inserted one by one, in order, into a Delaunay triangulation that is then
// swapped into the diagram: the same triangulation as inserting into the
// diagram, without its per-insertion bookkeeping.
double cell_area(const double* xy, std::size_t count, harvo::ConsoleSink& sink) {
  Delaunay dt;
  for (std::size_t k = 0; k < count; ++k) dt.insert(Point2(xy[2 * k], xy[2 * k + 1]));
  Voronoi diagram(dt, true);

  // The adaptor's own check walks every feature of the diagram, and the
  // triangulation's geometric check re-tests every empty circle that the
  // exact predicates of the insertion have already decided; the combinatorial
  // check of the triangulation's data structure is what can still fail.
  if (!diagram.dual().tds().is_valid()) {
    report_not_valid(sink);
    return 0.0;
  }

  // All sites at one location: the cell is the whole plane and has no
  // boundary to walk (the diagram's faces have no halfedge at all).
  if (diagram.dual().dimension() < 1) {
    report_no_source(sink);
    return 0.0;
  }

  const Point2 first(xy[0], xy[1]);
  const Voronoi::Locate_result located = diagram.locate(first);
  const Voronoi::Face_handle* face = boost::get<Voronoi::Face_handle>(&located);
  // A site lies strictly inside its own cell, so locating it gives a face;
  // a vertex or an edge would mean a diagram we cannot measure.
  if (face == nullptr) {
    report_not_valid(sink);
    return 0.0;
  }

  std::vector<Point2> cell;
  const Voronoi::Halfedge_handle start = (*face)->halfedge();
  Voronoi::Halfedge_handle he = start;
  do {
    // No source: an unbounded edge, or the strip of a one-dimensional
    // diagram (collinear sites).
    if (!he->has_source()) {
      report_no_source(sink);
      return 0.0;
    }
    cell.push_back(corner(diagram, he));
    he = he->next();
  } while (he != start);

  return fan_area(cell);
}

}  // namespace

namespace harvo {

double voronoi_cell_area_xy(const double* xy, std::size_t count) {
  return voronoi_cell_area_xy(xy, count, harvo::stdio_sink());
}

double voronoi_cell_area_xy(const double* xy, std::size_t count, harvo::ConsoleSink& sink) {
  if (count == 0) {
    report_no_source(sink);
    return 0.0;
  }
  try {
    return cell_area(xy, count, sink);
  } catch (const CGAL::Failure_exception&) {
    // A check inside CGAL failed: typically the circumcentre of a Delaunay
    // triangle whose sites are almost collinear, where the determinant
    // rounds to zero although the exact orientation test saw a triangle.
    report_not_valid(sink);
    return 0.0;
  }
}

}  // namespace harvo

double voronoi_cell_area(std::vector<std::vector<double>>& sites) {
  std::vector<double> xy;
  xy.reserve(2 * sites.size());
  for (const std::vector<double>& s : sites) {
    xy.push_back(s[0]);
    xy.push_back(s[1]);
  }
  return harvo::voronoi_cell_area_xy(xy.data(), sites.size());
}
