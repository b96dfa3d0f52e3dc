// The area weight of a point on the rim of an open surface, in its projected
// neighbourhood: the Voronoi cell without the part that lies outside the
// sampled surface.
#pragma once

#include <cstddef>

namespace harvo {

// xy holds `count` sites as x, y pairs (xy[2k], xy[2k+1]); site 0 is the
// point looked at. Sites equal to site 0 (copies) are left out throughout.
//
// The largest angle, in radians (0 to 2 pi), between consecutive directions
// from site 0 to the other sites, taken around the full turn: 2 pi with no
// other site, pi or more exactly when site 0 is a corner of the sites'
// convex hull (its Voronoi cell is then unbounded). An interior point of an
// evenly sampled neighbourhood sees small gaps; a point on the rim of the
// surface sees the outside as one large gap.
double largest_angular_gap(const double* xy, std::size_t count);

// The area (length unit squared) of site 0's Voronoi cell among the sites,
// without its part in the largest gap: the open sector from site 0 between
// the two sites that bound the largest angular gap. When the gap is pi or
// more the rest of the plane is a convex cone whose edges point at those two
// sites, so the cut cell is bounded even where the full cell is not. 0 when
// fewer than two other distinct directions exist. Deterministic: the same
// sites in the same order give the same bits.
double rim_cell_area_xy(const double* xy, std::size_t count);

}  // namespace harvo
