// Per-point neighbourhood, area and weights of the heat-kernel generator.
//
// The arithmetic runs on plain doubles but in the order of CGAL's
// d-dimensional vectors (differences per coordinate; dot products and squared
// lengths summed from 0 + the last coordinate's term down to the first), so
// that every value is the one the vector types would give.
#include "operator/heat_kernel_rows.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "operator/messages.h"
#include "operator/operator_constants.h"
#include "operator/repeated_sites.h"
#include "operator/rim_cell_area.h"
#include "operator/voronoi_cell_area.h"

namespace harvo {

namespace {

typedef std::chrono::steady_clock Clock;

// sum_k a[k] b[k], summed as 0 + a[d-1] b[d-1] + ... + a[0] b[0].
inline double dot(const double* a, const double* b, int d) {
  double r = 0;
  while (d--) r = r + a[d] * b[d];
  return r;
}

// Adds the seconds since `start` to `slot` and restarts the clock.
inline void lap(GeneratorTimes* times, double GeneratorTimes::*slot, Clock::time_point& start) {
  if (times == nullptr) return;
  const Clock::time_point now = Clock::now();
  times->*slot += std::chrono::duration<double>(now - start).count();
  start = now;
}

}  // namespace

// The tangent estimate with its scratch kept across points: the same scatter
// matrix, solver call and eigenvector order as est_tangent_space_lapack.
class HeatKernelRows::Tangent {
 public:
  explicit Tangent(int d)
      : d_(d), mat_(d * (d + 1) / 2), eigenvalues_(d), vr_(d * d), work_(3 * d) {}

  // offsets: count rows of d doubles, each q - p.
  void estimate(const double* offsets, std::size_t count, double h) {
    tangent_scatter_eigen(offsets, count, d_, h, mat_.data(), eigenvalues_.data(), vr_.data(),
                          work_.data());
  }
  // Unit eigenvectors of the largest and the second largest eigenvalue.
  const double* t0() const { return vr_.data() + static_cast<std::size_t>(d_ - 1) * d_; }
  const double* t1() const { return vr_.data() + static_cast<std::size_t>(d_ - 2) * d_; }
  // Unit eigenvector of the smallest eigenvalue (across the plane in 3-D).
  const double* normal() const { return vr_.data(); }
  // Eigenvalues of the scatter, ascending.
  const double* eigenvalues() const { return eigenvalues_.data(); }

 private:
  int d_;
  std::vector<double> mat_, eigenvalues_, vr_, work_;
};

HeatKernelRows::HeatKernelRows(const PCloud& cloud, double h, double rho)
    : HeatKernelRows(std::make_unique<CloudSearch>(cloud.points), nullptr, h, rho) {}

HeatKernelRows::HeatKernelRows(const CloudSearch& search, double h, double rho)
    : HeatKernelRows(nullptr, &search, h, rho) {}

HeatKernelRows::HeatKernelRows(std::shared_ptr<const CloudSearch> own, const CloudSearch* shared,
                               double h, double rho)
    : own_search_(std::move(own)),
      search_(own_search_ ? *own_search_ : *shared),
      points_(search_.points()),
      groups_(search_.groups()),
      n_(static_cast<uint32_t>(points_.size())),
      d_(n_ > 0 ? points_[0].point.dimension() : 0),
      h_(h),
      h2_(h * h),
      nmfactor_(heat_kernel_norm(h * h)),
      r_(h * rho),
      eps_((h * OperatorConstants::kSearchEps) * rho) {
  if (eps_ > r_) eps_ = r_;
  // A bounded cell larger than this must reach beyond r/2, where points
  // outside the neighbourhood would have cut it: such a point is on the rim.
  area_bound_ = 3.141592653589793 * r_ * r_ / 4.0;

  auto coords = std::make_shared<std::vector<double>>(static_cast<std::size_t>(n_) * d_);
  for (uint32_t i = 0; i < n_; ++i)
    for (int c = 0; c < d_; ++c)
      (*coords)[static_cast<std::size_t>(i) * d_ + c] = points_[i].point[c];
  coords_ = std::move(coords);
  auto member_coords = std::make_shared<std::vector<double>>(static_cast<std::size_t>(n_) * d_);
  const std::vector<uint32_t>& member = search_.slot_member();
  for (std::size_t m = 0; m < member.size(); ++m)
    for (int c = 0; c < d_; ++c)
      (*member_coords)[m * d_ + c] = (*coords_)[static_cast<std::size_t>(member[m]) * d_ + c];
  member_coords_ = std::move(member_coords);
  tangent_ = std::make_unique<Tangent>(d_ >= 2 ? d_ : 2);
}

HeatKernelRows::HeatKernelRows(const HeatKernelRows& other)
    : own_search_(other.own_search_),
      search_(other.search_),
      points_(other.points_),
      groups_(other.groups_),
      n_(other.n_),
      d_(other.d_),
      h_(other.h_),
      h2_(other.h2_),
      nmfactor_(other.nmfactor_),
      r_(other.r_),
      eps_(other.eps_),
      area_bound_(other.area_bound_),
      coords_(other.coords_),
      member_coords_(other.member_coords_),
      tangent_(std::make_unique<Tangent>(d_ >= 2 ? d_ : 2)) {}

HeatKernelRows::~HeatKernelRows() {}

void HeatKernelRows::query(uint32_t i) { query(i, r_); }

void HeatKernelRows::query(uint32_t i, double radius) {
  Clock::time_point start;
  if (times != nullptr) start = Clock::now();
  found_.clear();
  search_.tree().fuzzy_sphere(points_[i].point, radius, eps_, found_);
  query_bound_ = radius == r_ ? area_bound_ : 3.141592653589793 * radius * radius / 4.0;
  gather(i);
  lap(times, &GeneratorTimes::query, start);
}

void HeatKernelRows::query(uint32_t i, const uint32_t* slots, std::size_t count) {
  Clock::time_point start;
  if (times != nullptr) start = Clock::now();
  found_.assign(slots, slots + count);
  query_bound_ = area_bound_;
  gather(i);
  lap(times, &GeneratorTimes::query, start);
}

void HeatKernelRows::gather(uint32_t i) {
  const double* pc = coords_->data() + static_cast<std::size_t>(i) * d_;
  const std::vector<uint32_t>& slot_start = search_.slot_start();
  const std::vector<uint32_t>& member = search_.slot_member();
  const double* coords = member_coords_->data();
  neighbours_.clear();
  members_.clear();
  offsets_.clear();
  found_self_ = false;
  // The slots come in runs, each run's members and coordinates side by side:
  // ask for the start of every run before the first is used, so that the
  // cache misses overlap.
  for (std::size_t k = 0; k < found_.size(); ++k)
    if (k == 0 || found_[k] != found_[k - 1] + 1)
      __builtin_prefetch(coords + static_cast<std::size_t>(slot_start[found_[k]]) * d_);
  for (uint32_t s : found_) {
    for (uint32_t m = slot_start[s]; m < slot_start[s + 1]; ++m) {
      const uint32_t j = member[m];
      neighbours_.push_back(j);
      members_.push_back(m);
      const double* qc = coords + static_cast<std::size_t>(m) * d_;
      for (int c = 0; c < d_; ++c) offsets_.push_back(qc[c] - pc[c]);
      if (j == i) found_self_ = true;
    }
  }
  queried_ = i;
  fitted_ = UINT32_MAX;
}

bool HeatKernelRows::project(uint32_t i, ConsoleSink& sink, Clock::time_point& start) {
  if (queried_ != i) query(i);
  const std::size_t count = neighbours_.size();
  if (count < 3 || !found_self_ || d_ < 2) {
    sink.errf(msg::kIsolatedPointFormat, static_cast<int>(i));
    return false;
  }
  if (times != nullptr) start = Clock::now();
  tangent_->estimate(offsets_.data(), count, h_);
  fitted_ = i;
  lap(times, &GeneratorTimes::tangent, start);

  // (0, 0) for the point itself, then the projections in neighbour order.
  projected_.assign(2, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    const double* v = offsets_.data() + k * d_;
    projected_.push_back(dot(v, tangent_->t0(), d_));
    projected_.push_back(dot(v, tangent_->t1(), d_));
  }
  for (std::size_t k = repeated_sites(projected_.data() + 2, count, order_); k > 0; --k)
    sink.out_line(msg::kDuplicatedProjection);
  lap(times, &GeneratorTimes::projection, start);
  return true;
}

double HeatKernelRows::area(uint32_t i, ConsoleSink& sink) {
  Clock::time_point start;
  if (!project(i, sink, start)) return 0.0;
  return cell_area(i, sink, start);
}

double HeatKernelRows::cell_area(uint32_t i, ConsoleSink& sink, Clock::time_point& start) {
  double a = voronoi_cell_area_xy(projected_.data(), neighbours_.size() + 1, sink);
  if (a > query_bound_) {
    sink.outf(msg::kCellBeyondFormat, static_cast<int>(i));
    a = 0.0;
  }
  lap(times, &GeneratorTimes::area, start);
  return a;
}

double HeatKernelRows::rim_area(uint32_t i, double rim_gap, double flatness, ConsoleSink& sink) {
  Clock::time_point start;
  if (!project(i, sink, start)) return 0.0;
  const std::size_t count = neighbours_.size() + 1;
  const double* e = tangent_->eigenvalues();  // ascending; e[0] across the plane
  const bool flat = d_ == 2 || e[0] < flatness * e[1];
  if (!flat || largest_angular_gap(projected_.data(), count) < rim_gap)
    return cell_area(i, sink, start);
  const double a = rim_cell_area_xy(projected_.data(), count);
  lap(times, &GeneratorTimes::area, start);
  return a;
}

double HeatKernelRows::adaptive_area(uint32_t i, double tangent_h, const double* normals,
                                     double same_side, double elevation, double rim_gap,
                                     double flatness, ConsoleSink& sink, double* normal_out,
                                     double* gap_out) {
  if (gap_out != nullptr) *gap_out = 0.0;
  if (queried_ != i) query(i);
  fitted_ = UINT32_MAX;  // another plane than the rows' (back_facing_share)
  std::size_t count = neighbours_.size();
  // The kept neighbours' offsets, compacted in query order.
  side_offsets_.assign(offsets_.begin(), offsets_.end());
  if (normals != nullptr && d_ == 3) {
    const double* ni = normals + 3 * static_cast<std::size_t>(i);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const uint32_t j = neighbours_[k];
      const double* v = offsets_.data() + k * d_;
      const double* nj = normals + 3 * static_cast<std::size_t>(j);
      const bool copy = v[0] == 0 && v[1] == 0 && v[2] == 0;
      if (!(j == i || copy || dot(ni, nj, 3) > same_side)) continue;
      for (int c = 0; c < d_; ++c) side_offsets_[kept * d_ + c] = v[c];
      ++kept;
    }
    // Too few on its side (a point whose normal disagrees with all around
    // it, as at a face turned the wrong way): all neighbours are its sites
    // and the scatter gives the plane, as without normals.
    if (kept >= 4) {
      count = kept;
    } else {
      side_offsets_.assign(offsets_.begin(), offsets_.end());
      normals = nullptr;  // and the plane is the scatter's: the normal is not to be trusted
    }
  }
  if (count < 3 || !found_self_ || d_ < 2) {
    sink.errf(msg::kIsolatedPointFormat, static_cast<int>(i));
    return 0.0;
  }
  tangent_->estimate(side_offsets_.data(), count, tangent_h);
  if (elevation > 0 && d_ == 3) {
    // Sites whose direction leaves the plane (across the estimated normal,
    // or the given one) by more than `elevation` are left out: the far side
    // of a part thinner than the neighbourhood; then the plane again.
    const double* nn = normals != nullptr ? normals + 3 * static_cast<std::size_t>(i)
                                          : tangent_->normal();
    const double s2 = std::sin(elevation) * std::sin(elevation);
    elevated_.clear();
    for (std::size_t k = 0; k < count; ++k) {
      const double* v = side_offsets_.data() + k * d_;
      const double a = dot(v, nn, 3);
      if (a * a > s2 * dot(v, v, 3)) continue;
      elevated_.insert(elevated_.end(), v, v + d_);
    }
    if (elevated_.size() >= 4 * static_cast<std::size_t>(d_)) {
      count = elevated_.size() / d_;
      side_offsets_.swap(elevated_);
      tangent_->estimate(side_offsets_.data(), count, tangent_h);
    }
  }
  if (normal_out != nullptr && d_ == 3)
    for (int c = 0; c < 3; ++c) normal_out[c] = tangent_->normal()[c];
  const double* t0 = tangent_->t0();
  const double* t1 = tangent_->t1();
  double a0[3], a1[3];
  if (normals != nullptr && d_ == 3) {
    // An orthonormal pair across n: the axis least aligned with n crossed
    // with n, then n crossed with that.
    const double* n = normals + 3 * static_cast<std::size_t>(i);
    const int least = std::fabs(n[0]) <= std::fabs(n[1])
                          ? (std::fabs(n[0]) <= std::fabs(n[2]) ? 0 : 2)
                          : (std::fabs(n[1]) <= std::fabs(n[2]) ? 1 : 2);
    double e[3] = {0, 0, 0};
    e[least] = 1;
    a0[0] = e[1] * n[2] - e[2] * n[1];
    a0[1] = e[2] * n[0] - e[0] * n[2];
    a0[2] = e[0] * n[1] - e[1] * n[0];
    const double l = std::sqrt(dot(a0, a0, 3));
    for (double& c : a0) c /= l;
    a1[0] = n[1] * a0[2] - n[2] * a0[1];
    a1[1] = n[2] * a0[0] - n[0] * a0[2];
    a1[2] = n[0] * a0[1] - n[1] * a0[0];
    t0 = a0;
    t1 = a1;
  }
  projected_.assign(2, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    const double* v = side_offsets_.data() + k * d_;
    projected_.push_back(dot(v, t0, d_));
    projected_.push_back(dot(v, t1, d_));
  }
  for (std::size_t k = repeated_sites(projected_.data() + 2, count, order_); k > 0; --k)
    sink.out_line(msg::kDuplicatedProjection);
  const double* e = tangent_->eigenvalues();  // ascending; e[0] across the plane
  const bool flat = d_ == 2 || e[0] < flatness * e[1];
  if (flat) {
    const double gap = largest_angular_gap(projected_.data(), count + 1);
    if (gap >= rim_gap) {
      if (gap_out != nullptr) *gap_out = gap;
      return rim_cell_area_xy(projected_.data(), count + 1);
    }
  }
  double a = voronoi_cell_area_xy(projected_.data(), count + 1, sink);
  if (a > query_bound_) {
    sink.outf(msg::kCellBeyondFormat, static_cast<int>(i));
    a = 0.0;
  }
  return a;
}

void HeatKernelRows::row(uint32_t i, std::vector<uint32_t>& columns,
                         std::vector<double>& weights) const {
  for (std::size_t k = 0; k < neighbours_.size(); ++k) {
    const uint32_t j = neighbours_[k];
    if (j == i) continue;
    const double* v = offsets_.data() + k * d_;
    const double d2 = dot(v, v, d_);
    columns.push_back(j);
    weights.push_back(heat_kernel_weight(d2, h2_, nmfactor_));
  }
}

void HeatKernelRows::row(uint32_t i, std::vector<uint32_t>& columns, std::vector<double>& weights,
                         std::vector<uint32_t>& members) const {
  row(i, columns, weights);
  for (std::size_t k = 0; k < neighbours_.size(); ++k)
    if (neighbours_[k] != i) members.push_back(members_[k]);
}

std::size_t HeatKernelRows::close_count(uint32_t i, double h2, std::vector<uint32_t>* close) const {
  // offsets_ holds q - p per coordinate: squared_offset(p_i, p_j) exactly.
  std::size_t count = 0;
  for (std::size_t k = 0; k < neighbours_.size(); ++k) {
    if (neighbours_[k] == i) continue;
    const double* v = offsets_.data() + k * d_;
    if (0 + v[2] * v[2] + v[1] * v[1] + v[0] * v[0] < h2) {
      ++count;
      if (close != nullptr) close->push_back(neighbours_[k]);
    }
  }
  return count;
}

double HeatKernelRows::back_facing_share(uint32_t i, double sine) const {
  if (fitted_ != i || queried_ != i || d_ != 3) return 0.0;
  const double* n = tangent_->normal();
  const double s2 = sine * sine;
  double all = 0.0, steep = 0.0;
  for (std::size_t k = 0; k < neighbours_.size(); ++k) {
    if (neighbours_[k] == i) continue;
    const double* v = offsets_.data() + k * d_;
    const double d2 = 0 + v[2] * v[2] + v[1] * v[1] + v[0] * v[0];
    const double w = std::exp(-d2 / h2_);
    const double across = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
    all += w;
    if (across * across > s2 * d2) steep += w;
  }
  return all > 0.0 ? steep / all : 0.0;
}

}  // namespace harvo
