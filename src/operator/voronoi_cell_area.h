// Area of the Voronoi cell of one 2-D site among its neighbours.
#pragma once

#include <cstddef>
#include <vector>

namespace harvo {
class ConsoleSink;
}

// Area of the Voronoi cell of sites[0] among all sites (entries 0 and 1 of
// each are x and y). 0.0 when the cell is unbounded, the sites are collinear or
// coincide, or the diagram cannot be built (each with a line on standard
// error).
double voronoi_cell_area(std::vector<std::vector<double>>& sites);

namespace harvo {
// The same for `count` sites given as x, y pairs: xy[2k], xy[2k+1].
double voronoi_cell_area_xy(const double* xy, std::size_t count);
// The same with the two error lines handed to `sink` (as standard error
// text) instead of printed.
double voronoi_cell_area_xy(const double* xy, std::size_t count, ConsoleSink& sink);
}  // namespace harvo
