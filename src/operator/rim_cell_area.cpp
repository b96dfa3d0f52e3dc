// The rim cell (see rim_cell_area.h): the Voronoi cell of site 0 as a convex
// polygon, built by cutting a square around the neighbourhood with the
// bisector of every other site, nearest first; then the sector of the
// largest angular gap is taken out.
#include "operator/rim_cell_area.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace harvo {

namespace {

struct P2 {
  double x, y;
};

// Keeps the part of the convex polygon `poly` where a x + b y <= c.
void clip(std::vector<P2>& poly, double a, double b, double c, std::vector<P2>& scratch) {
  scratch.clear();
  const std::size_t n = poly.size();
  for (std::size_t i = 0; i < n; ++i) {
    const P2& p = poly[i];
    const P2& q = poly[(i + 1) % n];
    const double fp = a * p.x + b * p.y - c;
    const double fq = a * q.x + b * q.y - c;
    if (fp <= 0) scratch.push_back(p);
    if ((fp < 0 && fq > 0) || (fp > 0 && fq < 0)) {
      const double t = fp / (fp - fq);
      scratch.push_back(P2{p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
    }
  }
  poly.swap(scratch);
}

double polygon_area(const std::vector<P2>& poly) {
  if (poly.size() < 3) return 0.0;
  double a = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const P2& p = poly[i];
    const P2& q = poly[(i + 1) % poly.size()];
    a += p.x * q.y - p.y * q.x;
  }
  return std::max(0.0, 0.5 * a);
}

struct Site {
  double d2, angle;
  P2 p;
};

// The other sites relative to site 0, copies left out, nearest first (ties
// by angle, then by coordinates, so that the order is fixed by the values).
std::vector<Site> others(const double* xy, std::size_t count) {
  std::vector<Site> s;
  s.reserve(count);
  for (std::size_t k = 1; k < count; ++k) {
    const P2 p{xy[2 * k] - xy[0], xy[2 * k + 1] - xy[1]};
    const double d2 = p.x * p.x + p.y * p.y;
    if (d2 > 0) s.push_back(Site{d2, std::atan2(p.y, p.x), p});
  }
  std::sort(s.begin(), s.end(), [](const Site& a, const Site& b) {
    if (a.d2 != b.d2) return a.d2 < b.d2;
    if (a.angle != b.angle) return a.angle < b.angle;
    return a.p.x < b.p.x || (a.p.x == b.p.x && a.p.y < b.p.y);
  });
  return s;
}

// The largest gap between consecutive angles: its size and the two sites
// that bound it (the gap runs counter-clockwise from `from` to `to`).
double gap_of(const std::vector<Site>& s, P2* from, P2* to) {
  if (s.empty()) return 2 * M_PI;
  std::vector<const Site*> by_angle(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) by_angle[k] = &s[k];
  std::stable_sort(by_angle.begin(), by_angle.end(),
                   [](const Site* a, const Site* b) { return a->angle < b->angle; });
  double best = -1;
  for (std::size_t k = 0; k < by_angle.size(); ++k) {
    const Site* a = by_angle[k];
    const Site* b = by_angle[(k + 1) % by_angle.size()];
    double g = b->angle - a->angle;
    if (k + 1 == by_angle.size()) g += 2 * M_PI;
    if (g > best) {
      best = g;
      if (from) *from = a->p;
      if (to) *to = b->p;
    }
  }
  return best;
}

}  // namespace

double largest_angular_gap(const double* xy, std::size_t count) {
  return gap_of(others(xy, count), nullptr, nullptr);
}

double rim_cell_area_xy(const double* xy, std::size_t count) {
  const std::vector<Site> s = others(xy, count);
  P2 a{0, 0}, b{0, 0};
  const double gap = gap_of(s, &a, &b);
  if (s.size() < 2 || gap >= 2 * M_PI) return 0.0;
  // A square far beyond the neighbourhood; the cut below keeps only its
  // bounded part when the gap is pi or more, and for a smaller gap the cell
  // is bounded by the sites themselves.
  const double reach = 4 * std::sqrt(s.back().d2);
  std::vector<P2> cell = {{-reach, -reach}, {reach, -reach}, {reach, reach}, {-reach, reach}};
  std::vector<P2> scratch;
  for (const Site& o : s) {
    // Bisector of 0 and q: q.x x + q.y y <= |q|^2 / 2. It cannot cut the
    // polygon when every corner is within |q| / 2 of site 0; the sites come
    // nearest first, so no later one can either.
    double reach2 = 0;
    for (const P2& p : cell) reach2 = std::max(reach2, p.x * p.x + p.y * p.y);
    if (4 * reach2 <= o.d2) break;
    clip(cell, o.p.x, o.p.y, 0.5 * o.d2, scratch);
    if (cell.size() < 3) return 0.0;
  }
  // The sector runs counter-clockwise from a to b. Its inside is left of the
  // ray to a and right of the ray to b: cross(a, x) >= 0 and cross(x, b) >= 0.
  // (cross(a, x) = a.x x.y - a.y x.x.)
  if (gap >= M_PI) {
    // Keep the cone outside the sector: cross(a, x) <= 0 and cross(x, b) <= 0.
    clip(cell, -a.y, a.x, 0.0, scratch);
    clip(cell, b.y, -b.x, 0.0, scratch);
    return polygon_area(cell);
  }
  std::vector<P2> sector = cell;
  clip(sector, a.y, -a.x, 0.0, scratch);  // cross(a, x) >= 0
  clip(sector, -b.y, b.x, 0.0, scratch);  // cross(x, b) >= 0
  return std::max(0.0, polygon_area(cell) - polygon_area(sector));
}

}  // namespace harvo
