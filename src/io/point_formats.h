// Vertex lists of the common point and mesh file formats: PLY (ASCII,
// binary little- and big-endian), OFF, OBJ and XYZ/PTS, chosen by the file's
// extension. Only the vertices' x, y, z are kept, in file order, duplicates
// included; faces, normals, colours and every other property are checked
// for shape and then ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace harvo {

enum class PointFormat { none, ply, off, obj, xyz };

// The format that read_points uses for `path`, from its extension compared
// without regard to case: ".ply", ".off", ".obj", ".xyz" and ".pts" (read as
// XYZ). PointFormat::none for every other name, ".m" included: those go to
// the M model reader (pcdwrapper::readMFile).
PointFormat point_format_of(const std::string& path);

// True when point_format_of(path) is not PointFormat::none.
bool is_point_format(const std::string& path);

// The format's name as the messages write it: "PLY", "OFF", "OBJ", "XYZ".
const char* point_format_name(PointFormat format);

// Reads the vertices of the file `path` in the format that point_format_of
// gives; each vertex becomes {x, y, z} in `vertices`, in file order.
//
// Text numbers become the correctly rounded double of their decimal text
// (std::from_chars; "inf", "nan" and the like as boost::lexical_cast reads
// them), the same double that the M model reader gives for the same text, so
// one cloud written in any of these formats with round-trip digits (%.17g)
// reads to the same bits. Binary PLY values of any scalar type are widened
// to double exactly.
//
// What is checked, per format:
//  - PLY: the header ("ply", a known format line, elements with counts,
//    properties of known types, end_header); a vertex element with scalar
//    x, y, z; the body holds exactly the declared items (ASCII: one item
//    per line with exactly its values; binary: exactly the declared bytes).
//  - OFF: the [ST][C][N]OFF keyword, the counts line, exactly the declared
//    vertex lines (3 numbers for plain OFF, at least 3 otherwise) and face
//    lines (a size k, then k vertex indices in range), nothing after them.
//  - OBJ: known statements only; "v" lines with 3, 4 or 6 numbers; face,
//    line and point indices within the vertex count.
//  - XYZ/PTS: lines of at least 3 numbers; '#' lines are comments; an
//    optional first line holding only the point count, which must match.
//  - all text formats: no NUL or other binary control byte.
// A file with no vertex at all is an error, too.
//
// Returns true on success. On failure returns false, leaves `vertices`
// unchanged and puts one line (no line feed) into `error` naming the file
// and what is wrong, e.g. "the PLY file a.ply ends inside vertex 7 of 100
// (truncated)". Prints nothing. Cost: one pass over the file held in
// memory (the file's size plus the vertex list).
bool read_points(const std::string& path, std::vector<std::vector<double>>& vertices,
                 std::string& error);

// What a mesh file holds besides its vertices, for the operator with the
// model's normals.
struct MeshExtras {
  // The vertex normals as the file gives them (PLY: the vertex properties
  // nx, ny, nz), 3 values per vertex, not normalised; empty when the file
  // has none.
  std::vector<double> normals;
  // The faces: face f has the 0-based vertex indices face_vertex[
  // face_start[f] ... face_start[f + 1] - 1], in the file's order (PLY: the
  // list vertex_indices or vertex_index of the element "face"; OFF: the
  // face lines; OBJ: the f statements). face_start is {0} for no face.
  std::vector<std::size_t> face_start;
  std::vector<std::uint32_t> face_vertex;
};

// The same, and with `extras` given (not null) also the normals and faces
// above. Faces are checked as before, and a PLY face's index must also be a
// whole number within the vertex count (else false with its line). XYZ/PTS
// give none. `extras` is set only on success.
bool read_points(const std::string& path, std::vector<std::vector<double>>& vertices,
                 std::string& error, MeshExtras* extras);

}  // namespace harvo
