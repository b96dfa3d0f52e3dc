// Area of the Voronoi cell of one 2-D site among a small set of sites, used as
// a point's area weight in its projected tangent-plane neighbourhood.
//
// The triangulation is rebuilt on every call and nothing is kept between
// calls.
#include "operator/voronoi_cell_area.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/exceptions.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/console_sink.h"
#include "operator/messages.h"

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel Kernel;
typedef Kernel::Point_2 Point2;
typedef CGAL::Delaunay_triangulation_2<Kernel> Delaunay;
typedef Delaunay::Face_handle Face;
typedef Delaunay::Vertex_handle Vertex;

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

// Whether the Voronoi edge dual to the Delaunay edge (f, i) of a
// two-dimensional triangulation has zero length: the two finite triangles on
// either side of the edge share one circumcircle (the exact in-circle test
// says the fourth site lies on it). Edges that touch the infinite vertex or
// border an infinite face are never of zero length.
bool zero_length(const Delaunay& dt, const Face& f, int i) {
  if (dt.is_infinite(f, i)) return false;
  const Vertex v3 = f->vertex(i);
  const Vertex v4 = dt.tds().mirror_vertex(f, i);
  if (dt.is_infinite(v3) || dt.is_infinite(v4)) return false;
  return dt.geom_traits().side_of_oriented_circle_2_object()(
             f->vertex(Delaunay::ccw(i))->point(), f->vertex(Delaunay::cw(i))->point(),
             v3->point(), v4->point()) == CGAL::ON_ORIENTED_BOUNDARY;
}

// The corner of the cell that is the circumcentre of the finite Delaunay face
// `seed`. Where several faces share one circumcircle (joined across
// zero-length edges), their circumcentres differ in their last bits; the face
// is then chosen by its corners' coordinates, so that the result does not
// depend on where the allocator put the faces: the smallest key (its three
// corners in ascending (x, y) order) among the faces of the group that have an
// edge of length > 0. A corner of a single face is its circumcentre.
Point2 corner(const Delaunay& dt, const Face& seed, std::vector<Face>& group,
              std::vector<Face>& stack) {
  group.assign(1, seed);
  stack.assign(1, seed);
  while (!stack.empty()) {
    const Face f = stack.back();
    stack.pop_back();
    for (int i = 0; i < 3; ++i) {
      const Face g = f->neighbor(i);
      if (dt.is_infinite(g) || !zero_length(dt, f, i)) continue;
      if (std::find(group.begin(), group.end(), g) != group.end()) continue;
      group.push_back(g);
      stack.push_back(g);
    }
  }
  Face chosen = seed;
  if (group.size() > 1) {
    auto key = [](const Face& f) {
      std::array<Point2, 3> k = {f->vertex(0)->point(), f->vertex(1)->point(),
                                 f->vertex(2)->point()};
      std::sort(k.begin(), k.end());
      return k;
    };
    // The seed is entered across an edge of length > 0, so it takes part.
    std::array<Point2, 3> best = key(seed);
    for (const Face& f : group) {
      bool has_edge = false;
      for (int i = 0; i < 3; ++i) has_edge = has_edge || !zero_length(dt, f, i);
      if (!has_edge) continue;
      const std::array<Point2, 3> k = key(f);
      if (k < best) {
        best = k;
        chosen = f;
      }
    }
  }
  return Kernel().construct_circumcenter_2_object()(
      chosen->vertex(0)->point(), chosen->vertex(1)->point(), chosen->vertex(2)->point());
}

// The Delaunay edge that follows (f, i) on the boundary of the cell of the
// vertex f->vertex(ccw(i)): the next edge around that vertex, turning across
// zero-length edges and past the edges to the infinite vertex. Each edge is
// named from the face in which the cell's vertex comes counter-clockwise
// after the edge's opposite vertex.
void next_edge(const Delaunay& dt, Face& f, int& i) {
  do {
    do {
      const int cw_i = Delaunay::cw(i);
      const Face g = f->neighbor(cw_i);
      i = dt.tds().mirror_index(f, cw_i);
      f = g;
    } while (zero_length(dt, f, i));
  } while (dt.is_infinite(f, i));
}

// The body of voronoi_cell_area; CGAL's failed checks escape from here as
// exceptions and are turned into a result by the caller. The sites are
// inserted one by one, in order, into a Delaunay triangulation; the cell of
// the first site is then read from the triangulation's star of its vertex.
double cell_area(const double* xy, std::size_t count, harvo::ConsoleSink& sink) {
  Delaunay dt;
  // A repeated site returns the vertex already there, so this stays the
  // first site's vertex.
  const Vertex site = dt.insert(Point2(xy[0], xy[1]));
  for (std::size_t k = 1; k < count; ++k) dt.insert(Point2(xy[2 * k], xy[2 * k + 1]));

  // The triangulation's geometric check would re-test every empty circle
  // that the exact predicates of the insertion have already decided; the
  // combinatorial check of its data structure is what can still fail.
  if (!dt.tds().is_valid()) {
    report_not_valid(sink);
    return 0.0;
  }

  // All sites at one location: the cell is the whole plane and has no
  // boundary to walk. Collinear sites: the cell is a strip between two
  // parallel lines, or a half-plane.
  if (dt.dimension() < 2) {
    report_no_source(sink);
    return 0.0;
  }

  // The first edge of the boundary: circulating around the site's vertex
  // from its face, the first finite edge of length > 0 (there is one: an
  // edge on the hull has length > 0, and the sites around an inner vertex do
  // not all lie on one circle through it), named from the other side.
  Delaunay::Edge_circulator ec = dt.incident_edges(site);
  const Delaunay::Edge_circulator ec_start = ec;
  while (zero_length(dt, ec->first, ec->second) || dt.is_infinite(*ec)) {
    ++ec;
    if (ec == ec_start) {
      report_not_valid(sink);
      return 0.0;
    }
  }
  const Face start_face = ec->first->neighbor(ec->second);
  const int start_index = dt.tds().mirror_index(ec->first, ec->second);

  // A cell has about six corners; a group of co-circular faces is small.
  std::vector<Point2> cell;
  std::vector<Face> group, stack;
  cell.reserve(16);
  group.reserve(8);
  stack.reserve(8);
  Face f = start_face;
  int i = start_index;
  do {
    // The corner where this edge's part of the boundary begins: the
    // circumcentre of the face across the edge; an infinite face there is
    // an unbounded edge, so the cell is unbounded.
    const Face across = f->neighbor(i);
    if (dt.is_infinite(across)) {
      report_no_source(sink);
      return 0.0;
    }
    cell.push_back(corner(dt, across, group, stack));
    next_edge(dt, f, i);
  } while (f != start_face || i != start_index);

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
