// Vertex normals from a mesh file's normals or faces (vertex_normals.h).
#include "io/vertex_normals.h"

#include <cmath>
#include "base/console_sink.h"
#include "io/pcdwrapper.h"
#include "io/io_messages.h"

namespace harvo {

// Gives every vertex a unit normal, or zeros where none can be had. The raw vectors are either
// copied from the given normals or summed from face areas, and both kinds then pass through one
// scaling loop that counts the failures. read_model_normals fills the extras from disk, calls
// this, and turns a nonzero count into an error line.
std::size_t vertex_normals(const std::vector<std::vector<double>>& vertices,
                           const MeshExtras& extras, std::vector<double>& normals) {
  const std::size_t n = vertices.size();
  if (extras.normals.size() == 3 * n && n > 0) {
    normals = extras.normals;
  } else {
    normals.assign(3 * n, 0.0);
    // Adding 1 to f, not subtracting 1 from size(), keeps an empty face_start from wrapping
    // around.
    for (std::size_t f = 0; f + 1 < extras.face_start.size(); ++f) {
      const std::size_t b = extras.face_start[f], e = extras.face_start[f + 1];
      if (e - b < 3) continue;
      const std::vector<double>& c = vertices[extras.face_vertex[b]];
      double area[3] = {0, 0, 0};
      // The square (0,0,0), (1,0,0), (1,1,0), (0,1,0) gives two triangles of 0.5 in z, so area =
      // (0,0,1).
      for (std::size_t k = b + 1; k + 1 < e; ++k) {
        const std::vector<double>& p = vertices[extras.face_vertex[k]];
        const std::vector<double>& q = vertices[extras.face_vertex[k + 1]];
        const double u[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        const double v[3] = {q[0] - c[0], q[1] - c[1], q[2] - c[2]};
        area[0] += 0.5 * (u[1] * v[2] - u[2] * v[1]);
        area[1] += 0.5 * (u[2] * v[0] - u[0] * v[2]);
        area[2] += 0.5 * (u[0] * v[1] - u[1] * v[0]);
      }
      // The area goes in unscaled, so larger faces weigh more in the sum.
      for (std::size_t k = b; k < e; ++k)
        for (int a = 0; a < 3; ++a) normals[3 * extras.face_vertex[k] + a] += area[a];
    }
  }
  std::size_t missing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double* v = normals.data() + 3 * i;
    // Scaled by the largest component first: no overflow, no underflow.
    const double largest = std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2])));
    // For example (0, 3e200, 4e200) becomes (0, 0.75, 1), whose length is 1.25, and ends as (0,
    // 0.6, 0.8). fmax passes over a NaN beside a number; the length test below catches it.
    if (largest > 0 && std::isfinite(largest))
      for (int a = 0; a < 3; ++a) v[a] /= largest;
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 0 && std::isfinite(length)) {
      for (int a = 0; a < 3; ++a) v[a] /= length;
      // Components this small round the length away from 1: none of them.
      const double check = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (std::fabs(check - 1.0) <= 1e-6) continue;
    }
    v[0] = v[1] = v[2] = 0.0;
    ++missing;
  }
  return missing;
}

bool read_model_normals(const std::string& path, const std::vector<std::vector<double>>& vertices,
                        std::vector<double>& normals, std::string& error) {
  MeshExtras extras;
  if (is_point_format(path)) {
    std::vector<std::vector<double>> again;
    if (!read_points(path, again, error, &extras)) return false;
    // The face indices belong to this second reading, so its vertex count must match the caller's.
    if (again.size() != vertices.size()) {
      error = "the model file " + path + " changed while it was read";
      return false;
    }
  } else if (!read_mfile_faces(path.c_str(), extras, error)) {
    return false;
  }
  const bool has_faces = extras.face_start.size() > 1;
  const std::size_t missing = vertex_normals(vertices, extras, normals);
  // Tested before the count, so that a file with neither source gets its own message.
  if (!has_faces && extras.normals.empty()) {
    error = formatted(msg::kNoNormalsFormat, path.c_str());
    return false;
  }
  if (missing > 0) {
    const char* why = extras.normals.empty() ? "no face around them, or their faces cancel"
                                             : "their nx ny nz are 0 or not finite";
    error = formatted(msg::kMissingNormalsFormat, path.c_str(), missing, vertices.size(), why);
    return false;
  }
  return true;
}

}  // namespace harvo
