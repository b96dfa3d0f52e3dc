// The per-point work of the heat-kernel generator, point by point: the
// neighbourhood query, the Voronoi area in the tangent plane and the kernel
// weights of one row. generate_sym_pcd_qb walks all points with it; a program
// that shares the points among processes can walk any subset, in any order,
// and gets the same numbers for each point.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/console_sink.h"
#include "operator/tangent_space.h"
#include "cloud/cloud_search.h"

namespace harvo {

// The heat kernel of squared width t (length unit squared; t = h^2 for the
// rows below, h_i h_j per pair for the adaptive operator):
//   norm(t) = pi t^2 / 4, computed as ((t pi) t) / 4,
//   weight(d2, t) = exp(-d2 / t) / norm(t), d2 the squared distance.
inline double heat_kernel_norm(double t) { return ((t * 3.141592653589793) * t) * 0.25; }
inline double heat_kernel_weight(double d2, double t, double norm) {
  return std::exp(-d2 / t) / norm;
}

// The rows' squared distance of two 3-D points: the offsets q - p summed
// from the last coordinate, 0 + v2^2 + v1^2 + v0^2.
inline double squared_offset(const double* p, const double* q) {
  const double v0 = q[0] - p[0], v1 = q[1] - p[1], v2 = q[2] - p[2];
  return 0 + v2 * v2 + v1 * v1 + v0 * v0;
}

class HeatKernelRows {
 public:
  // Rows over the search structures of a cloud (built once per run and
  // shared with the average spacing; they must outlive this object). h is
  // the kernel width, h*rho the search radius.
  HeatKernelRows(const CloudSearch& search, double h, double rho);
  // The same with search structures of its own over the cloud's points
  // (which must outlive this object).
  HeatKernelRows(const PCloud& cloud, double h, double rho);
  // Another walker over the same search structures and coordinates, with
  // scratch of its own: one per thread, each giving the same numbers for
  // every point. `other` must outlive it only when it owns no search
  // structures of its own (they are shared otherwise).
  HeatKernelRows(const HeatKernelRows& other);
  HeatKernelRows& operator=(const HeatKernelRows&) = delete;
  ~HeatKernelRows();

  uint32_t size() const { return n_; }
  // Vertices that repeat the coordinates of an earlier vertex.
  std::size_t repeated_vertices() const { return n_ - groups_.groups(); }
  // 4 pi t^2 with t = h^2 / 4: the weights are exp(-d^2/h^2) / nmfactor().
  double nmfactor() const { return nmfactor_; }

  // Gathers the neighbours of point i (the point and its copies included), in
  // the order the search tree reports them. Call before area() and row().
  void query(uint32_t i);
  // The same within `radius` (same fuzziness) instead of h*rho; area()
  // then takes a cell larger than pi radius^2 / 4 for a rim cell.
  void query(uint32_t i, double radius);
  // The slots (CloudSearch) the last query's search reported, in its order.
  const std::vector<uint32_t>& found_slots() const { return found_; }
  // The same as query(i) from the slots that its search reports (as
  // found_slots() gave them), without searching again.
  void query(uint32_t i, const uint32_t* slots, std::size_t count);
  // Number of neighbours found by the last query.
  std::size_t neighbour_count() const { return neighbours_.size(); }
  // Their indices (the point and its copies included), in query order.
  const std::vector<uint32_t>& neighbours() const { return neighbours_; }

  // The area of point i's Voronoi cell among its projected neighbours; 0 for
  // a rim point (unbounded cell, or a cell larger than pi r^2 / 4) and for a
  // point with fewer than two others in reach. Hands the generator's
  // messages to `sink` ("Containing duplicated points", the rim and
  // isolated-point lines, the area routine's own; texts in
  // operator/messages.h). Needs query(i) first.
  double area(uint32_t i, ConsoleSink& sink);

  // The area of point i on a surface that may have a rim. Point i is on the
  // rim when its neighbourhood is flat (the scatter's smallest eigenvalue,
  // across the tangent plane, below `flatness` times the middle one; always
  // for 2-D clouds) and the largest angular gap between its projected
  // neighbours' directions (operator/rim_cell_area.h) is at least rim_gap
  // (radians): the outside of the surface seen as one empty sector. A rim
  // point's area is its Voronoi cell without that sector
  // (rim_cell_area_xy), bounded even where the full cell is not, with no
  // rim lines; any other point's is area()'s. The flatness keeps thin parts
  // (a leg whose far side is in reach, which tilts the fitted plane and
  // leaves empty sectors in the projection) from being taken for a rim.
  // Needs query(i) (or query(i, radius)) first.
  double rim_area(uint32_t i, double rim_gap, double flatness, ConsoleSink& sink);

  // The adaptive operator's area of point i (operator/adaptive_operator.h):
  // rim_area() with the tangent plane's scatter weighted by
  // exp(-d^2 / tangent_h^2) instead of the rows' width. With `normals`
  // (unit vectors, 3 per point) the Voronoi sites are the point, its copies
  // and the neighbours j with n_i . n_j > same_side only (the other side of
  // a thin part is left out), and the tangent plane is the one normal to
  // n_i (the scatter still decides the flatness of the rim test). Needs
  // query(i) (or query(i, radius)) first. `normal_out` (3 doubles) gets the
  // scatter's plane normal, `gap_out` the rim's empty sector in radians
  // (0 when the cell was not cut at a rim).
  double adaptive_area(uint32_t i, double tangent_h, const double* normals, double same_side,
                       double elevation, double rim_gap, double flatness, ConsoleSink& sink,
                       double* normal_out = nullptr, double* gap_out = nullptr);

  // Appends (j, w) for every neighbour j != i of the last query, in query
  // order: j the 0-based index, w = exp(-d^2/h^2) / nmfactor().
  void row(uint32_t i, std::vector<uint32_t>& columns, std::vector<double>& weights) const;
  // The same, with each neighbour's place in the search's member order
  // (CloudSearch::slot_member) appended to `members`: arrays kept in that
  // order are read in runs.
  void row(uint32_t i, std::vector<uint32_t>& columns, std::vector<double>& weights,
           std::vector<uint32_t>& members) const;

  // The neighbours j != i of the last query (copies included) with
  // squared_offset(p_i, p_j) < h2, from the points' coordinates: the count
  // of the sampling figure (operator/sampling_report.h). Three-dimensional
  // clouds only. Needs query(i) first. With `close`, their indices are
  // appended to it too, in query order.
  std::size_t close_count(uint32_t i, double h2, std::vector<uint32_t>* close = nullptr) const;

  // The share (0 ... 1) of point i's kernel weight exp(-d^2/h^2), summed
  // over the last query's neighbours j != i (copies included, at weight 1),
  // that lies on neighbours whose offset p_j - p_i leaves the tangent plane
  // of the last area() at a steeper angle than asin(sine): points across a
  // thin part (the far side of a leg, a second sheet), seen from i. 0 when
  // area() of point i did not fit a plane (too few neighbours) or the cloud
  // is not three-dimensional. Needs area(i) first; changes nothing.
  double back_facing_share(uint32_t i, double sine) const;

  // Seconds spent in the stages (only when a pointer is set).
  GeneratorTimes* times = nullptr;

 private:
  class Tangent;
  // The tangent estimate and the projection of the last query's neighbours
  // (projected_); false, with the isolated-point line, when there are too few.
  bool project(uint32_t i, ConsoleSink& sink, std::chrono::steady_clock::time_point& start);
  // area() from the projection: the Voronoi cell, 0 beyond the bound.
  double cell_area(uint32_t i, ConsoleSink& sink, std::chrono::steady_clock::time_point& start);
  HeatKernelRows(std::shared_ptr<const CloudSearch> own, const CloudSearch* shared, double h,
                 double rho);
  std::shared_ptr<const CloudSearch> own_search_;  // only when built from a cloud
  const CloudSearch& search_;
  const std::vector<VPCloud>& points_;
  const DistinctPoints& groups_;
  uint32_t n_;
  int d_;
  double h_, h2_, nmfactor_, r_, eps_, area_bound_;
  double query_bound_ = 0;  // area_bound_ for the radius of the last query
  // Shared by the copies: the coordinates by point index, and those of the
  // search's members in its member order (slot by slot).
  std::shared_ptr<const std::vector<double>> coords_, member_coords_;
  std::unique_ptr<Tangent> tangent_;
  uint32_t queried_ = UINT32_MAX;
  uint32_t fitted_ = UINT32_MAX;  // the point whose plane tangent_ holds
  bool found_self_ = false;
  std::vector<uint32_t> found_, neighbours_, members_, order_;
  void gather(uint32_t i);
  std::vector<double> offsets_, projected_, side_offsets_, elevated_;
};

}  // namespace harvo
