// Construction of the point-cloud Laplace operator: the heat-kernel matrix
// generator, the tangent-space estimate it uses, and a simplex-volume utility.
#pragma once

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_2.h>
#include <CGAL/Triangulation_vertex_base_2.h>

#include <cstdint>
#include <vector>

#include "cloud/point_cloud.h"
#include "operator/tangent_space.h"

namespace harvo {
class ConsoleSink;
}

// LessdPoint, myVertex2D and myFace2D are kept for library users who order
// points or carry indices through a 2-D triangulation; the generator itself
// uses neither (it finds a point's neighbours with their indices through
// harvo::CloudSearch and detects repeated projections by sorting).

// Strict lexicographic order of points of equal dimension; exact comparisons,
// a pair that compares neither way (NaN) counts as equal.
struct LessdPoint {
  bool operator()(const Point_d& p, const Point_d& q) const;
};

// Triangulation vertex that carries a point index (-1 until set).
template <class Gt, class Vb = CGAL::Triangulation_vertex_base_2<Gt>>
class myVertex2D : public Vb {
 public:
  typedef typename Vb::Face_handle Face_handle;
  typedef typename Vb::Point Point;
  template <class TDS2>
  struct Rebind_TDS {
    typedef typename Vb::template Rebind_TDS<TDS2>::Other Vb2;
    typedef myVertex2D<Gt, Vb2> Other;
  };
  myVertex2D() : Vb(), index(-1) {}
  myVertex2D(const Point& p) : Vb(p), index(-1) {}
  myVertex2D(const Point& p, Face_handle f) : Vb(p, f), index(-1) {}
  myVertex2D(Face_handle f) : Vb(f), index(-1) {}
  int32_t index;
};

// Triangulation face with nothing added.
template <class Gt, class Fb = CGAL::Triangulation_face_base_2<Gt>>
class myFace2D : public Fb {
 public:
  typedef typename Fb::Vertex_handle Vertex_handle;
  typedef typename Fb::Face_handle Face_handle;
  template <class TDS2>
  struct Rebind_TDS {
    typedef typename Fb::template Rebind_TDS<TDS2>::Other Fb2;
    typedef myFace2D<Gt, Fb2> Other;
  };
  myFace2D() : Fb() {}
  myFace2D(Vertex_handle v0, Vertex_handle v1, Vertex_handle v2) : Fb(v0, v1, v2) {}
  myFace2D(Vertex_handle v0, Vertex_handle v1, Vertex_handle v2, Face_handle n0, Face_handle n1,
           Face_handle n2)
      : Fb(v0, v1, v2, n0, n1, n2) {}
};

// For every point i of the cloud, in index order: gathers the points within
// r = h*rho (a fuzzy sphere query, fuzziness r/1000), estimates the tangent
// plane, projects the neighbourhood into it and appends to B the area of the
// point's Voronoi cell there (0 for a rim point); then appends one triplet
// (i+1, j+1, w) per neighbour j != i with w = exp(-d^2/h^2) / (pi h^4 / 4),
// d the Euclidean distance. Indices are 1-based. Only appends to I, J, S, B.
// Progress ("i: %d\r") and diagnostics on standard output; a line on standard
// error counts duplicated vertices and names each point with fewer than three
// neighbours (texts in operator/messages.h). Builds its own search structures;
// harvo::generate_rows (operator/operator_core.h) is the same over shared ones,
// with the lines handed to a sink.
void generate_sym_pcd_qb(PCloud& cloud, double h, double rho, std::vector<uint32_t>& I,
                         std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                         harvo::GeneratorTimes* times = nullptr);
