// The lexicographic point order of the published interface (LessdPoint); the
// generator groups equal points with the same order (cloud/distinct_points).
#include "cloud/distinct_points.h"
#include "compat/comp_llpmatrix.h"

bool LessdPoint::operator()(const Point_d& p, const Point_d& q) const {
  return harvo::lexicographic_less(p, q);
}
