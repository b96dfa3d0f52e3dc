// The heat-kernel matrix generator: per point, neighbourhood, tangent plane,
// Voronoi area and kernel weights.
//
// The arithmetic runs on plain doubles but in the order of CGAL's
// d-dimensional vectors (differences per coordinate; dot products and squared
// lengths summed from 0 + the last coordinate's term down to the first), so
// that every value is the one the vector types would give.
#include "comp_llpmatrix.h"
#include "lapackUtil.h"
#include "lapack_decl.h"

#include <CGAL/Fuzzy_sphere.h>

#include "distinct_points.h"
#include "index_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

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

// sum_k a[k] b[k], summed as 0 + a[d-1] b[d-1] + ... + a[0] b[0].
inline double dot(const double* a, const double* b, int d) {
  double r = 0;
  while (d--) r = r + a[d] * b[d];
  return r;
}

// The tangent estimate with its scratch kept across points: the same scatter
// matrix, solver call and eigenvector order as est_tangent_space_lapack.
class TangentEstimator {
 public:
  explicit TangentEstimator(int d)
      : d_(d), mat_(d * (d + 1) / 2), eigenvalues_(d), vr_(d * d), work_(3 * d) {}

  // offsets: count rows of d doubles, each q - p. Leaves the eigenvectors of
  // the two largest eigenvalues in t0() and t1().
  void estimate(const double* offsets, std::size_t count, double h) {
    std::fill(mat_.begin(), mat_.end(), 0.0);
    const double h2 = h * h;
    for (std::size_t k = 0; k < count; ++k) {
      const double* v = offsets + k * d_;
      const double s = dot(v, v, d_);
      const double w = std::exp(-s / h2);
      for (int i = 0; i < d_; ++i)
        for (int j = i; j < d_; ++j) mat_[i + j * (j + 1) / 2] += w * v[i] * v[j];
    }
    const char jobz = 'V', uplo = 'U';
    int info = 0;
    dspev_(&jobz, &uplo, &d_, mat_.data(), eigenvalues_.data(), vr_.data(), &d_,
           work_.data(), &info, 1, 1);
  }
  const double* t0() const { return vr_.data() + static_cast<std::size_t>(d_ - 1) * d_; }
  const double* t1() const { return vr_.data() + static_cast<std::size_t>(d_ - 2) * d_; }

 private:
  int d_;
  std::vector<double> mat_, eigenvalues_, vr_, work_;
};

// Number of projected sites that repeat an earlier one exactly.
std::size_t repeated_sites(const double* xy, std::size_t count,
                           std::vector<uint32_t>& order) {
  order.resize(count);
  for (uint32_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [xy](uint32_t a, uint32_t b) {
    if (xy[2 * a] < xy[2 * b]) return true;
    if (xy[2 * b] < xy[2 * a]) return false;
    return xy[2 * a + 1] < xy[2 * b + 1];
  });
  std::size_t repeats = 0;
  for (std::size_t k = 1; k < count; ++k)
    if (xy[2 * order[k]] == xy[2 * order[k - 1]] &&
        xy[2 * order[k] + 1] == xy[2 * order[k - 1] + 1])
      ++repeats;
  return repeats;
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
  const int d = n > 0 ? pts[0].point.dimension() : 0;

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

  // The coordinates, point after point, for the per-neighbour arithmetic.
  std::vector<double> coords(static_cast<std::size_t>(n) * d);
  for (uint32_t i = 0; i < n; ++i)
    for (int c = 0; c < d; ++c) coords[static_cast<std::size_t>(i) * d + c] = pts[i].point[c];

  const double r = h * rho;
  double eps = (h * 0.001) * rho;
  if (eps > r) eps = r;
  // A bounded cell larger than this must reach beyond r/2, where points
  // outside the neighbourhood would have cut it: such a point is on the rim.
  const double area_bound = pi * r * r / 4.0;

  std::vector<uint32_t> found, neighbor_indices, order;
  std::vector<double> offsets, projected;
  TangentEstimator tangent(d >= 2 ? d : 2);

  for (uint32_t i = 0; i < n; ++i) {
    Clock::time_point start;
    if (times != nullptr) start = Clock::now();
    std::printf("i: %d\r", static_cast<int>(i));
    const Point_d& p = pts[i].point;
    const double* pc = coords.data() + static_cast<std::size_t>(i) * d;

    found.clear();
    tree.search(std::back_inserter(found), Sphere(p, r, eps, traits));
    neighbor_indices.clear();
    offsets.clear();
    bool find = false;
    for (uint32_t g : found) {
      for (uint32_t m = groups.start[g]; m < groups.start[g + 1]; ++m) {
        const uint32_t j = groups.member[m];
        neighbor_indices.push_back(j);
        const double* qc = coords.data() + static_cast<std::size_t>(j) * d;
        for (int c = 0; c < d; ++c) offsets.push_back(qc[c] - pc[c]);
        if (j == i) find = true;
      }
    }
    const std::size_t count = neighbor_indices.size();
    lap(times, &GeneratorTimes::query, start);

    double area = 0.0;
    if (count >= 3 && find && d >= 2) {
      tangent.estimate(offsets.data(), count, h);
      lap(times, &GeneratorTimes::tangent, start);

      // (0, 0) for p itself, then the projections in neighbour order.
      projected.assign(2, 0.0);
      for (std::size_t k = 0; k < count; ++k) {
        const double* v = offsets.data() + k * d;
        projected.push_back(dot(v, tangent.t0(), d));
        projected.push_back(dot(v, tangent.t1(), d));
      }
      for (std::size_t k = repeated_sites(projected.data() + 2, count, order); k > 0; --k)
        std::puts("Containing duplicated points");
      lap(times, &GeneratorTimes::projection, start);

      area = voronoi_cell_area_xy(projected.data(), count + 1);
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

    for (std::size_t k = 0; k < count; ++k) {
      const uint32_t j = neighbor_indices[k];
      if (j == i) continue;
      const double* v = offsets.data() + k * d;
      const double d2 = dot(v, v, d);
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
