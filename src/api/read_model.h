// The vertices of a model file, read as every front end reads them: a PLY,
// OFF, OBJ or XYZ/PTS point file by its extension (io/point_formats.h), any
// other name as an M model (io/pcdwrapper.h).
#pragma once

#include <string>
#include <vector>

#include "base/console_sink.h"
#include "base/status.h"

namespace harvo {

struct ModelRead {
  // x, y, z of each vertex, in file order.
  std::vector<std::vector<double>> vertices;
  // True for a point file (read whole or refused, printing nothing).
  bool point_file = false;
  // An M model with some unreadable vertex lines: the one-line note naming
  // the first (report_mfile_read's text), else empty.
  std::string skipped;
  // An M model, OBJ or XYZ file that ends inside its last vertex line (no
  // line end): the one-line note (io/cut_line.h), else empty.
  std::string cut;
};

// Reads the model at `path` into `model` on `threads` threads (an M model's
// lines are parsed on them; 0 counts as 1). An M model's per-line messages
// go to `sink` as the M reader prints them. Fails with kUnreadableModel and
// one line naming the file and the fault: a point file that cannot be
// opened or is malformed (nothing read), or an M model that cannot be
// opened, is a directory or gives no vertex (`model.vertices` empty).
Status read_model(const std::string& path, unsigned threads, ConsoleSink& sink, ModelRead& model);

}  // namespace harvo
