// The per-point work of the heat-kernel generator, point by point: the
// neighbourhood query, the Voronoi area in the tangent plane and the kernel
// weights of one row. generate_sym_pcd_qb walks all points with it; a program
// that shares the points among processes can walk any subset, in any order,
// and gets the same numbers for each point.
#pragma once

#include "comp_llpmatrix.h"
#include "distinct_points.h"
#include "index_search.h"

#include <cstdint>
#include <memory>
#include <vector>

class HeatKernelRows {
 public:
  // Builds the search structures over the cloud's points (which must outlive
  // this object). h is the kernel width, h*rho the search radius.
  HeatKernelRows(const PCloud& cloud, double h, double rho);
  ~HeatKernelRows();

  uint32_t size() const { return n_; }
  // Vertices that repeat the coordinates of an earlier vertex.
  std::size_t repeated_vertices() const { return n_ - groups_.groups(); }
  // 4 pi t^2 with t = h^2 / 4: the weights are exp(-d^2/h^2) / nmfactor().
  double nmfactor() const { return nmfactor_; }

  // Gathers the neighbours of point i (the point and its copies included), in
  // the order the search tree reports them. Call before area() and row().
  void query(uint32_t i);
  // Number of neighbours found by the last query.
  std::size_t neighbour_count() const { return neighbours_.size(); }

  // The area of point i's Voronoi cell among its projected neighbours; 0 for
  // a rim point (unbounded cell, or a cell larger than pi r^2 / 4) and for a
  // point with fewer than two others in reach. Prints the generator's
  // messages ("Containing duplicated points", the rim and isolated-point
  // lines, the area routine's own). Needs query(i) first.
  double area(uint32_t i);

  // Appends (j, w) for every neighbour j != i of the last query, in query
  // order: j the 0-based index, w = exp(-d^2/h^2) / nmfactor().
  void row(uint32_t i, std::vector<uint32_t>& columns, std::vector<double>& weights) const;

  // Seconds spent in the stages (only when a pointer is set).
  GeneratorTimes* times = nullptr;

 private:
  class Tangent;
  const std::vector<VPCloud>& points_;
  uint32_t n_;
  int d_;
  double h_, h2_, nmfactor_, r_, eps_, area_bound_;
  DistinctPoints groups_;
  std::vector<Point_d> locations_;
  std::unique_ptr<KeyedSearch> tree_;
  std::vector<double> coords_;
  std::unique_ptr<Tangent> tangent_;
  uint32_t queried_ = UINT32_MAX;
  bool found_self_ = false;
  std::vector<uint32_t> found_, neighbours_, order_;
  std::vector<double> offsets_, projected_;
};
