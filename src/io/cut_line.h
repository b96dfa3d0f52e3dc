// Whether a text model may end inside its last point: an M model, OBJ or
// XYZ/PTS file whose last line has no line end. Those readers take a cut
// number as it stands ("-0." reads as -0.0), so the run goes on, with this
// note; PLY and OFF count their vertices and refuse a cut file themselves.
#pragma once

#include <string>

namespace harvo {

// The one-line note (no program name, no line end) when the file at `path`
// is read as an M model, OBJ or XYZ/PTS (by its extension, as read_model
// reads it), does not end in a line end, and its last line holds a vertex
// (an M "Vertex" line, an OBJ "v" line, any XYZ line with a field):
// "the model file PATH ends inside its last line (no line end after it),
// so its last vertex may be cut". "" otherwise, also when the file cannot
// be read. Reads the file's last 64 KiB at most; prints nothing.
std::string cut_last_vertex_note(const std::string& path);

}  // namespace harvo
