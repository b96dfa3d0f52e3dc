// Binary little-endian PLY output of a coloured point set.
#include "spectrum/ply_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "cloud/point_cloud.h"  // get_color

namespace harvo::eigs {

// Turns a point set with one value per vertex into a binary PLY file. The writer first checks the
// vertices against the value count, then finds the value range, writes a text header and streams
// one fixed-size record per vertex, coloured by its place in that range. Failures return false
// with a message in the caller's string.
void ramp_colour(double value, double vmin, double vmax, std::uint8_t rgb[3]) {
  double c[3];
  get_color(value, vmin, vmax, c);
  for (int k = 0; k < 3; ++k) {
    const double s = std::round(c[k] / 0.8 * 255.0);
    // Clamping comes before the cast because converting an out-of-range double to an 8-bit integer
    // is undefined; in this argument order a NaN becomes 0. A channel of 0.4 gives 127.5, rounded
    // to 128.
    rgb[k] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, s)));
  }
}

namespace {

// The bytes of a float in little-endian order, whatever the host's order.
void put_float_le(float f, char* out) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // Shifting the integer puts the lowest byte first on any host: 1.0f, bits 0x3f800000, becomes 00
  // 00 80 3f.
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>((bits >> (8 * b)) & 0xffu);
}

}  // namespace

bool vertices_match_values(const std::vector<std::vector<double>>& vertices, std::size_t count,
                           std::string& error) {
  if (vertices.size() != count) {
    error = "the model has " + std::to_string(vertices.size()) +
            " vertices but the eigenvector has " + std::to_string(count) + " values";
    return false;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (vertices[i].size() < 3) {
      error = "model vertex " + std::to_string(i + 1) + " has fewer than 3 coordinates";
      return false;
    }
  return true;
}

bool write_coloured_ply(const std::string& path, const std::vector<std::vector<double>>& vertices,
                        const double* values, std::size_t count, const std::string& comment,
                        std::string& error) {
  if (!vertices_match_values(vertices, count, error)) return false;
  double vmin = 0.0, vmax = 0.0;
  // With no values minmax_element returns the end pointer, which must not be dereferenced.
  if (count > 0) {
    const auto mm = std::minmax_element(values, values + count);
    vmin = *mm.first;
    vmax = *mm.second;
  }

  // Opening truncates an existing file, so it waits until the input has passed the check.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    error = "cannot create the PLY file " + path;
    return false;
  }
  std::string one_line = comment;
  // A line break inside the comment would start a new header line and break the header's parsing.
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  std::replace(one_line.begin(), one_line.end(), '\r', ' ');
  out << "ply\n"
         "format binary_little_endian 1.0\n";
  if (!one_line.empty()) out << "comment " << one_line << "\n";
  out << "element vertex " << count
      << "\n"
         "property float x\n"
         "property float y\n"
         "property float z\n"
         "property uchar red\n"
         "property uchar green\n"
         "property uchar blue\n"
         "element face 0\n"
         "property list uchar int vertex_indices\n"
         "end_header\n";
  // Three 4-byte floats and three colour bytes, unpadded, in the order the header declares.
  std::vector<char> record(15);
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c)
      put_float_le(static_cast<float>(vertices[i][c]), record.data() + 4 * c);
    std::uint8_t rgb[3];
    ramp_colour(values[i], vmin, vmax, rgb);
    for (int c = 0; c < 3; ++c) record[12 + c] = static_cast<char>(rgb[c]);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  // Closing flushes the buffer, so the test below also catches errors that surface only then.
  out.close();
  if (!out) {
    error = "cannot write the PLY file " + path + " in full";
    return false;
  }
  return true;
}

}  // namespace harvo::eigs
