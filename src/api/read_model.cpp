// The vertices of a model file.
#include "api/read_model.h"

#include "io/cut_line.h"
#include "io/pcdwrapper.h"
#include "io/point_formats.h"

namespace harvo {

Status read_model(const std::string& path, unsigned threads, ConsoleSink& sink, ModelRead& model) {
  // Clears what an earlier read left in `model`, so a failed read cannot show old vertices or
  // notes.
  model = ModelRead();
  Status status;
  if (is_point_format(path)) {
    model.point_file = true;
    // The reader writes its message straight into status.message, so only the code is left to set
    // here.
    if (!read_points(path, model.vertices, status.message))
      status.code = StatusCode::kUnreadableModel;
    else
      model.cut = cut_last_vertex_note(path);
    return status;
  }
  pcdwrapper wrapper;
  wrapper.readMFile(path.c_str(), sink, threads > 0 ? threads : 1);
  // Taken while the wrapper still holds its vertices: the swap below leaves it with the empty
  // vector of the fresh model.
  const MFileReport report = report_mfile_read(path.c_str(), wrapper);
  model.vertices.swap(wrapper.vertices);
  if (model.vertices.empty()) {
    status.code = StatusCode::kUnreadableModel;
    status.message = report.text.empty() ? "the model " + path + " has no vertex" : report.text;
    return status;
  }
  if (report.kind == MFileReport::kSomeSkipped) model.skipped = report.text;
  model.cut = cut_last_vertex_note(path);
  return status;
}

}  // namespace harvo
