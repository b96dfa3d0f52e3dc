// Pictures of harvo-eigs: a function on the model's vertices drawn as
// coloured points in three orthographic views, written as one PNG image.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace harvo::eigs {

// The size of a picture: three square panels of `panel` pixels side by side.
struct PictureSize {
  int panel = 400;
  int width() const { return 3 * panel; }
  int height() const { return panel; }
};

// Draws the points into an RGB image of size.width() x size.height()
// (row-major from the top left, 3 bytes per pixel): three panels, left to
// right
//   front: seen from +z, x to the right, y up;
//   side:  seen from +x, -z to the right, y up;
//   top:   seen from +y, x to the right, -z up,
// all at one scale that fits the model's bounding box with a margin. Each
// point is a disc of the area areas[i] (the B weight; at least one pixel
// across) in the colour ramp_colour(values[i], min, max) over the min and max
// of `values`, shaded darker with depth; a depth buffer keeps the nearest
// point of every pixel. The background is white.
// vertices: at least three coordinates each (model units); values, areas:
// `count` numbers each. Returns an empty image when the lengths differ or a
// vertex has fewer than three coordinates (write_picture_png checks first).
std::vector<unsigned char> render_picture(const std::vector<std::vector<double>>& vertices,
                                          const double* values, const double* areas,
                                          std::size_t count, PictureSize size);

// Renders as above and writes the image as an 8-bit RGB PNG file. Fails with
// a one-line `error` when the lengths differ, a vertex has fewer than three
// coordinates, or the file cannot be written. Prints nothing.
bool write_picture_png(const std::string& path, const std::vector<std::vector<double>>& vertices,
                       const double* values, const double* areas, std::size_t count,
                       PictureSize size, std::string& error);

}  // namespace harvo::eigs
