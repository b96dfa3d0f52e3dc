// Coloured point output of harvo-eigs: a function on the model's vertices as
// a binary PLY point set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harvo::eigs {

// The colour of `value` on harvo's ramp over [vmin, vmax] (get_color: blue at
// vmin, green in the middle, red at vmax, each channel in [0, 0.8]) scaled so
// that 0.8 becomes 255, rounded: rgb[0..2] = red, green, blue in 0..255.
void ramp_colour(double value, double vmin, double vmax, std::uint8_t rgb[3]);

// Whether a vector of `count` values can be drawn on `vertices`: as many
// vertices as values, each with at least three coordinates. Otherwise false
// with a one-line `error`.
bool vertices_match_values(const std::vector<std::vector<double>>& vertices, std::size_t count,
                           std::string& error);

// Writes a binary little-endian PLY 1.0 file: one vertex element of
// vertices.size() points with float x, y, z (the first three coordinates) and
// uchar red, green, blue = ramp_colour(values[i], min, max) over the min and
// max of `values`, then an empty face element (list uchar int
// vertex_indices) so that mesh viewers accept it. `comment` (one line) goes
// into the header. Fails with a one-line `error` when the lengths differ, a
// vertex has fewer than three coordinates, or the file cannot be written in
// full. Prints nothing.
bool write_coloured_ply(const std::string& path, const std::vector<std::vector<double>>& vertices,
                        const double* values, std::size_t count, const std::string& comment,
                        std::string& error);

}  // namespace harvo::eigs
