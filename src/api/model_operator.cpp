// harvo-eigs --model: the model read as harvo reads it, and its operator.
#include "api/model_operator.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/console_sink.h"
#include "api/command_line.h"
#include "api/compute_operator.h"
#include "api/read_model.h"

namespace harvo::eigs {

bool read_model_vertices(const std::string& path, std::vector<std::vector<double>>& vertices,
                         std::string& warning, std::string& error, unsigned threads) {
  warning.clear();
  harvo::SilentSink quiet;  // the skipped lines are summed up by the note
  harvo::ModelRead model;
  const harvo::Status status = harvo::read_model(path, threads, quiet, model);
  if (!status.ok()) {
    error = status.message;
    return false;
  }
  warning = model.skipped;
  if (!model.cut.empty()) warning += (warning.empty() ? "" : "; ") + model.cut;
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
                    const std::vector<double>* normals, unsigned threads,
                    harvo::StreamedOperator::BeforeRows before_rows) {
  OperatorSink sink(vertices.size(), progress);
  // The rows on `threads` threads (0: every CPU the process may use); the
  // same triplets and B for every count.
  harvo::OperatorChoice choice;
  choice.adaptive = kind == ModelOperator::kAdaptive;
  choice.normals = normals;
  choice.threads = harvo::run_threads(threads);
  harvo::ComputedOperator op(vertices, choice);
  if (before_rows) op.set_before_rows(std::move(before_rows));
  const harvo::Status status = op.compute(sink);
  if (!status.ok()) {
    error = status.message;
    return false;
  }
  // An unevenly sampled cloud: harvo's line that says so, before the rows.
  op.note_sampling(sink);
  op.triplets(I, J, S);
  B = op.B();
  return true;
}

}  // namespace harvo::eigs
