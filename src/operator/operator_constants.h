// The fixed parameters of the operator, in one place. None is configurable:
// the Q and B files of a model depend on every one of them.
#pragma once

#include <cstddef>

#include "cloud/search_constants.h"

namespace harvo {

struct OperatorConstants {
  // Neighbours of a point in the average spacing, the point itself included.
  static constexpr unsigned kSpacingNeighbours = SearchConstants::kSpacingNeighbours;
  // Approximation factor of the spacing's k-nearest-neighbour search, and
  // the generator's search fuzziness relative to the radius (eps = 0.001 h rho).
  static constexpr double kSearchEps = SearchConstants::kSearchEps;
  // Kernel width h = kWidthPerSpacing * average spacing.
  static constexpr double kWidthPerSpacing = 2.0;
  // Search radius r = h * kRho.
  static constexpr double kRho = 3.0;
  // Fewer points than this give no operator.
  static constexpr std::size_t kMinimumPoints = 11;
  // Triplets reserved per point before the generator runs.
  static constexpr std::size_t kReservedTripletsPerPoint = 200;
  // What the reservation lines print per point (a fixed text: 180, not 200).
  static constexpr unsigned long kPrintedReservationPerPoint = 180;
};

}  // namespace harvo
