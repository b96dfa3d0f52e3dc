// Three orthographic views of a coloured point set, depth-buffered point
// splats, written with stb_image_write.
#include "spectrum/png_writer.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "spectrum/ply_writer.h"  // ramp_colour, vertices_match_values

namespace harvo::eigs {

namespace {

// One view: screen coordinates (u to the right, v up) and the depth towards
// the viewer, each a signed coordinate axis 0..2.
struct View {
  int u_axis, v_axis, depth_axis;
  double u_sign, v_sign, depth_sign;
};

const View kViews[3] = {
    {0, 1, 2, 1.0, 1.0, 1.0},   // front: from +z
    {2, 1, 0, -1.0, 1.0, 1.0},  // side: from +x
    {0, 2, 1, 1.0, -1.0, 1.0},  // top: from +y
};

}  // namespace

std::vector<unsigned char> render_picture(const std::vector<std::vector<double>>& vertices,
                                          const double* values, const double* areas,
                                          std::size_t count, PictureSize size) {
  std::string unused;
  if (size.panel < 1 || !vertices_match_values(vertices, count, unused)) return {};
  const int S = size.panel, W = size.width(), H = size.height();
  std::vector<unsigned char> image(static_cast<std::size_t>(W) * H * 3, 255);
  if (count == 0) return image;

  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -lo[a];
  }
  for (std::size_t i = 0; i < count; ++i)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], vertices[i][a]);
      hi[a] = std::max(hi[a], vertices[i][a]);
    }
  double extent = 0.0, centre[3];
  for (int a = 0; a < 3; ++a) {
    extent = std::max(extent, hi[a] - lo[a]);
    centre[a] = 0.5 * (lo[a] + hi[a]);
  }
  const double scale = extent > 0.0 ? 0.9 * S / extent : 1.0;  // pixels per model unit
  const auto mm = std::minmax_element(values, values + count);
  const double vmin = *mm.first, vmax = *mm.second;

  std::vector<float> depth(static_cast<std::size_t>(W) * H,
                           -std::numeric_limits<float>::infinity());
  for (int p = 0; p < 3; ++p) {
    const View& view = kViews[p];
    const double dlo = view.depth_sign > 0 ? lo[view.depth_axis] : -hi[view.depth_axis];
    const double drange = hi[view.depth_axis] - lo[view.depth_axis];
    for (std::size_t i = 0; i < count; ++i) {
      const std::vector<double>& x = vertices[i];
      const double u = 0.5 * S + view.u_sign * (x[view.u_axis] - centre[view.u_axis]) * scale;
      const double v = 0.5 * S - view.v_sign * (x[view.v_axis] - centre[view.v_axis]) * scale;
      const double z = view.depth_sign * x[view.depth_axis];
      // A disc of about twice the point's own area (random samples leave
      // gaps otherwise), at least one pixel, at most a
      // thirtieth of the panel (a wild area stays a dot).
      double r = 0.5;
      if (areas && areas[i] > 0.0) r = std::sqrt(areas[i] / std::acos(-1.0)) * scale * 1.5;
      r = std::min(std::max(r, 0.5), 0.03 * S);
      std::uint8_t rgb[3];
      ramp_colour(values[i], vmin, vmax, rgb);
      const double shade = 0.55 + 0.45 * (drange > 0.0 ? (z - dlo) / drange : 1.0);
      const int u0 = std::max(0, static_cast<int>(std::floor(u - r)));
      const int u1 = std::min(S - 1, static_cast<int>(std::floor(u + r)));
      const int v0 = std::max(0, static_cast<int>(std::floor(v - r)));
      const int v1 = std::min(H - 1, static_cast<int>(std::floor(v + r)));
      for (int row = v0; row <= v1; ++row)
        for (int col = u0; col <= u1; ++col) {
          const double du = col + 0.5 - u, dv = row + 0.5 - v;
          if (du * du + dv * dv > r * r &&
              !(col == static_cast<int>(u) && row == static_cast<int>(v)))
            continue;
          const std::size_t at = static_cast<std::size_t>(row) * W + p * S + col;
          if (static_cast<float>(z) <= depth[at]) continue;
          depth[at] = static_cast<float>(z);
          for (int c = 0; c < 3; ++c)
            image[3 * at + c] = static_cast<unsigned char>(std::lround(rgb[c] * shade));
        }
    }
  }
  // Thin grey lines between the panels.
  for (int p = 1; p < 3; ++p)
    for (int row = 0; row < H; ++row)
      for (int c = 0; c < 3; ++c) image[3 * (static_cast<std::size_t>(row) * W + p * S) + c] = 200;
  return image;
}

bool write_picture_png(const std::string& path, const std::vector<std::vector<double>>& vertices,
                       const double* values, const double* areas, std::size_t count,
                       PictureSize size, std::string& error) {
  if (!vertices_match_values(vertices, count, error)) return false;
  const std::vector<unsigned char> image = render_picture(vertices, values, areas, count, size);
  if (image.empty() || !stbi_write_png(path.c_str(), size.width(), size.height(), 3, image.data(),
                                       3 * size.width())) {
    error = "cannot write the PNG file " + path;
    return false;
  }
  return true;
}

}  // namespace harvo::eigs
