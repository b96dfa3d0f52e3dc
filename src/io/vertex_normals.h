// Unit normals per vertex for the adaptive operator's back-facing test
// (operator/adaptive_operator.h), from what a mesh file gives.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "io/point_formats.h"

namespace harvo {

// The unit normal of every vertex of `vertices` (x, y, z each), 3 values per
// vertex into `normals`:
//  - when extras.normals holds 3 values per vertex (a scanner's or a
//    mesh's own vertex normals): each of them scaled to length 1;
//  - else from the faces: the sum over the faces around the vertex of the
//    face's vector area, 1/2 sum_k (p_0 - c) x (p_k+1 - c) over the fan
//    from its first corner (c = p_0: twice the area times the unit normal
//    for a triangle, the right sign for the corners' order), scaled to
//    length 1. A file's faces are taken to be oriented consistently, as a
//    mesh's are; the vertices of a face in the wrong order give wrong
//    normals around it.
// Returns the number of vertices that got no normal (no face around them,
// faces whose vector areas cancel, a given normal of length 0 or not
// finite); their normals are left 0, and when the count is not 0 the
// operator must not be given `normals`. Face indices must lie within the
// vertices (point_formats.h and pcdwrapper.h check them).
std::size_t vertex_normals(const std::vector<std::vector<double>>& vertices,
                           const MeshExtras& extras, std::vector<double>& normals);

// The unit normals of the model at `path` whose vertices were read into
// `vertices` (as harvo reads them: point_formats.h by the extension, else
// an M model), for --normals: the file's faces and vertex normals (read
// again here: read_points with extras, or read_mfile_faces), then
// vertex_normals. Returns false with one line in `error` (no program name,
// no line end): the reader's line for a broken file or face, "the model
// file PATH has no faces and no vertex normals; --normals needs one or the
// other", or "the model file PATH gives no normal to K of its N vertices
// (WHY); --normals needs one at every vertex". Prints nothing.
bool read_model_normals(const std::string& path, const std::vector<std::vector<double>>& vertices,
                        std::vector<double>& normals, std::string& error);

}  // namespace harvo
