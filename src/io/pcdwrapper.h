// Holder of the input model: the vertex list of an M model file, and a sparse
// matrix with an operand vector for a matrix-vector product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace harvo {
class ConsoleSink;
}

class pcdwrapper {
 public:
  pcdwrapper();
  ~pcdwrapper();

  // Reads the vertex lines ("Vertex" number x y z ...) of an M model file into
  // `vertices`, three doubles each, in file order; every other line is ignored.
  // A UTF-8 byte-order mark before the first line and one carriage return at
  // the end of each line (CR LF line ends) are dropped first. A line whose x,
  // y or z is not a number is reported on standard output and skipped. Lines
  // that begin with the keyword "Vertex" but give no vertex (fewer than five
  // fields, a coordinate that is not a number, tabs instead of spaces) are
  // counted in skippedVertexLines, the first one's 1-based line number in
  // firstSkippedVertexLine. A file that cannot be opened, or a directory,
  // leaves `vertices` and both counts as they were. A read error ends the
  // file there: the vertices of the whole lines before it are kept. Returns
  // whether `vertices` is non-empty afterwards.
  bool readMFile(char const* path);
  // The same, with the report of a line whose x, y or z is not a number
  // ("pcdwrapper::readMFile: lexical_cast fail: ...") handed to `sink` (out)
  // instead of standard output.
  bool readMFile(char const* path, harvo::ConsoleSink& sink);
  // The same on up to `threads` threads (0 counts as 1; 1 under a limit of
  // the address space, as pool_threads gives): the file is read in blocks of
  // 32 MiB (1 MiB on one thread; a regular file in pieces at once), the
  // whole lines of a block cut into stretches that are parsed at once and
  // handed on in file order, so the vertices, the counts and the reports
  // (the same texts in the same order) are those of one thread. Memory
  // besides the vertices: a block and the longest line.
  bool readMFile(char const* path, harvo::ConsoleSink& sink, unsigned threads);

  // Reads the first line of a number-list file into `vecX`; each field that is
  // not a number is reported with its position and skipped. Returns whether
  // `vecX` is non-empty afterwards.
  bool readMatFile(char const* path);

  // Returns A * vecX, with A the n x n matrix of the triplets (matI, matJ,
  // matS), 1-based, n = vertices.size(), computed on a dense copy with BLAS
  // dgemv. Empty when matI is empty, and (with a message) when vecX does not
  // hold n values or an index lies outside 1..n.
  std::vector<double> multiplyMatrix();

  std::vector<std::vector<double>> vertices;
  std::vector<uint32_t> matI;
  std::vector<uint32_t> matJ;
  std::vector<double> matS;
  std::vector<double> vecX;

  // Set by each readMFile of a file it could open (see there); 0 before.
  std::size_t skippedVertexLines = 0;
  std::size_t firstSkippedVertexLine = 0;
};

namespace harvo {

namespace detail {

// Where pcdwrapper::readMFile cuts a model: it reads `block_bytes` at a time
// (at most 1 MiB on one thread; more when a line is longer), a regular file
// in pieces of at least `range_bytes`, and parses each block's whole lines
// in stretches of at least `range_bytes` (up to four per thread). The
// results do not depend on either; tests make them small, so that lines and
// CR LF pairs fall across the cuts.
struct MFileCuts {
  std::size_t block_bytes = std::size_t(32) << 20;
  std::size_t range_bytes = std::size_t(256) << 10;
};

// pcdwrapper::readMFile(path, sink, threads) with the given cuts.
bool read_mfile(pcdwrapper& model, const char* path, ConsoleSink& sink, unsigned threads,
                const MFileCuts& cuts);

}  // namespace detail

// What a program says after `model.readMFile(path)`: `text` is one line
// without the program's name and without a line end, empty for kRead.
//   kCannotOpen    "cannot open the model file PATH"      (no vertex)
//   kDirectory     "the model file PATH is a directory"   (no vertex)
//   kNoVertexLine  "no vertex line in the model file PATH" (no vertex; when
//                  PATH ends in neither .m/.M nor a point format's extension
//                  (point_formats.h), followed by " (read as an M
//                  model: only names ending in .ply, .off, .obj, .xyz or .pts
//                  are read as those formats)")
//   kNoneRead      "none of the N lines that begin with Vertex in the model
//                  file PATH could be read; the first is line L" (no vertex;
//                  "the only line that begins with Vertex in the model file
//                  PATH could not be read; it is line L" for N = 1)
//   kSomeSkipped   "N lines that begin with Vertex in the model file PATH
//                  could not be read; the first is line L" (vertices were
//                  read: a warning; "1 line that begins with ... could not be
//                  read; it is line L" for N = 1)
//   kRead          every line that begins with Vertex gave a vertex
// Looks at the file system only when no vertex was read. Prints nothing.
struct MFileReport {
  enum Kind { kRead, kSomeSkipped, kCannotOpen, kDirectory, kNoVertexLine, kNoneRead };
  Kind kind = kRead;
  std::string text;
};
MFileReport report_mfile_read(const char* path, const pcdwrapper& model);

struct MeshExtras;

// The faces of an M model ("Face N a b c", a b c the numbers of vertex
// lines) as 0-based indices into the vertices that pcdwrapper::readMFile
// reads from the same file (its vertex lines, by the same rule), into
// extras.face_start / face_vertex (io/point_formats.h); extras.normals is
// left empty. Returns false, extras untouched, with one line in `error`
// naming the file and the line, for a face line whose three vertex
// numbers are not whole numbers, a face naming a number that no readable
// vertex line has, or two read vertex lines with one number. Prints
// nothing.
bool read_mfile_faces(const char* path, MeshExtras& extras, std::string& error);

}  // namespace harvo
