// harvo-eigs --model: the model read as harvo reads it, and its operator.
#include "tools/eigs/model_operator.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "io/console_sink.h"
#include "io/pcdwrapper.h"
#include "io/point_formats.h"
#include "laplace/adaptive_operator.h"
#include "laplace/graph_pieces.h"
#include "laplace/operator_core.h"
#include "laplace/parallel_blocks.h"
#include "laplace/sampling_report.h"
#include "laplace/streamed_operator.h"

namespace harvo::eigs {

bool read_model_vertices(const std::string& path, std::vector<std::vector<double>>& vertices,
                         std::string& warning, std::string& error) {
  warning.clear();
  if (harvo::is_point_format(path)) return harvo::read_points(path, vertices, error);
  pcdwrapper model;
  harvo::SilentSink quiet;  // the skipped lines are summed up by the report
  model.readMFile(path.c_str(), quiet);
  const MFileReport report = report_mfile_read(path.c_str(), model);
  if (model.vertices.empty()) {
    error = report.text.empty() ? "the model " + path + " has no vertex" : report.text;
    return false;
  }
  if (report.kind == MFileReport::kSomeSkipped) warning = report.text;
  vertices.swap(model.vertices);
  return true;
}

namespace {

// The core's console text, filtered for harvo-eigs (see model_operator).
class OperatorSink final : public harvo::ConsoleSink {
 public:
  OperatorSink(std::size_t rows, bool progress)
      : rows_(rows), progress_(progress), start_(Clock::now()), last_(start_) {}

  void out(std::string_view text) override {
    // "i: N\r": row N (0-based) is about to be made.
    if (!progress_ || text.size() < 4 || text.compare(0, 3, "i: ") != 0 || text.back() != '\r')
      return;
    unsigned long row = 0;
    std::from_chars(text.data() + 3, text.data() + text.size() - 1, row);
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::seconds(5)) return;
    last_ = now;
    std::fprintf(stderr, "harvo-eigs: operator: %lu of %zu rows, %.1f s\n", row, rows_,
                 std::chrono::duration<double>(now - start_).count());
  }

  void err(std::string_view text) override {
    // The warnings of the rows and harvo's own notes on the cloud; the
    // reservation lines and the failure's line (the caller prints it from
    // the status) are dropped.
    for (const char* keep : {"generate_sym_pcd_qb", "voronoi_cell_area",
                             "harvo: adaptive operator", "harvo: uneven sampling: ",
                             "harvo: Q's graph "})
      if (text.compare(0, std::string_view(keep).size(), keep) == 0) {
        if (progress_) std::fwrite(text.data(), 1, text.size(), stderr);
        return;
      }
  }

 private:
  typedef std::chrono::steady_clock Clock;
  std::size_t rows_;
  bool progress_;
  Clock::time_point start_, last_;
};

}  // namespace

bool model_operator(const std::vector<std::vector<double>>& vertices, ModelOperator kind,
                    std::vector<uint32_t>& I, std::vector<uint32_t>& J, std::vector<double>& S,
                    std::vector<double>& B, bool progress, std::string& error,
                    const std::vector<double>* normals) {
  OperatorSink sink(vertices.size(), progress);
  if (kind == ModelOperator::kAdaptive) {
    // On every CPU as well: its files are the same bytes for every number
    // of threads.
    const harvo::Status status = harvo::build_adaptive_operator(vertices, I, J, S, B, sink, nullptr,
                                                                harvo::available_cpus(), normals);
    if (!status.ok()) {
      error = status.message;
      return false;
    }
    harvo::report_q_pieces(vertices, I, J, S, harvo::available_cpus(), sink);
    return true;
  }
  // The rows on every CPU the process may use; the same triplets and B as
  // build_operator on one thread.
  harvo::StreamedOperator op(vertices, harvo::available_cpus());
  const harvo::Status status = op.areas(sink);
  if (!status.ok()) {
    error = status.message;
    return false;
  }
  // An unevenly sampled cloud: harvo's line that says so, before the rows.
  harvo::SamplingFigure figure = harvo::sampling_figure_from_counts(
      op.close_counts(), op.B(), op.width().h, op.spacing_terms());
  harvo::add_weak_patches(figure, op.close_counts(), op.B(),
                          [&](std::size_t i, std::vector<uint32_t>& columns,
                              std::vector<double>& values) { op.row(i, columns, values); });
  harvo::report_sampling(figure, sink);
  op.triplets(I, J, S);
  B = op.B();
  return true;
}

}  // namespace harvo::eigs
