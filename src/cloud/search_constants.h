// The fixed parameters of the cloud's searches. The operator's constants
// (operator/operator_constants.h) take them from here, so that the spacing
// and the rows search the same way.
#pragma once

namespace harvo {

struct SearchConstants {
  // Neighbours of a point in the average spacing, the point itself included.
  static constexpr unsigned kSpacingNeighbours = 10;
  // Approximation factor of the spacing's k-nearest-neighbour search, and
  // the rows' search fuzziness relative to the radius (eps = 0.001 h rho).
  static constexpr double kSearchEps = 0.001;
};

}  // namespace harvo
