// The operator of a model's vertices as every front end computes it: harvo,
// harvo-eigs --model and the Python module choose between the default
// operator (streamed, operator/streamed_operator.h) and the adaptive one
// (operator/adaptive_operator.h) here, and nowhere else.
//
//   ComputedOperator op(vertices, choice);
//   Status s = op.compute(sink);     // B (and the adaptive operator's Q)
//   op.note_sampling(say);           // the uneven-sampling or the pieces line
//   op.write_q(path, say) / op.triplets(I, J, S) / op.streamed()
//
// Q is negative semidefinite with rows summing to zero, B holds one area
// per point (in the model's units squared); see operator/operator_core.h.
// The files and console text are the same for every number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/console_sink.h"
#include "operator/operator_core.h"
#include "operator/streamed_operator.h"

namespace harvo {

// Which operator, on how many threads.
struct OperatorChoice {
  bool adaptive = false;
  // With `adaptive`: one unit normal per vertex (3 values each), or null.
  const std::vector<double>* normals = nullptr;
  unsigned threads = 1;  // 0 counts as 1
};

class ComputedOperator {
 public:
  // `vertices` (x, y, z each) must outlive this object.
  ComputedOperator(const std::vector<std::vector<double>>& vertices, const OperatorChoice& choice);

  // Computes the areas B (the default operator: its first pass; the
  // adaptive one: Q's triplets too), with the operator's console lines to
  // `sink` in their order. The status of the operator on failure (too few
  // points, a coordinate not finite or out of range, a bad spacing, no
  // positive area), its line sent to `sink` as the operator sends it.
  // Allocation failures propagate as std::bad_alloc.
  Status compute(ConsoleSink& sink);

  // The default operator: `check` sees the rows' outlook before they are
  // made and may stop compute() (StreamedOperator::set_before_rows).
  // Nothing for the adaptive operator.
  void set_before_rows(StreamedOperator::BeforeRows check) {
    if (!adaptive_) streamed_->set_before_rows(std::move(check));
  }

  // After compute(), what the run should say about its cloud, on sink.err:
  // for the default operator the "harvo: uneven sampling: ..." line when
  // the cloud is unevenly sampled or holds weakly coupled patches
  // (operator/sampling_report.h); for the adaptive operator the "harvo:
  // Q's graph falls into ..." line when Q has more pieces than the points
  // form (operator/graph_pieces.h). Nothing otherwise.
  void note_sampling(ConsoleSink& sink);

  // After compute(): one area per point.
  const std::vector<double>& B() const;

  // After compute(): Q written to `path` (created or emptied) as save_IJS
  // writes it, its lines to `sink` as save_IJS prints them. The default
  // operator's rows are made now, on the threads, and streamed to the file.
  // False, with errno set, when the file cannot be written.
  bool write_q(const char* path, ConsoleSink& sink);

  // After compute(): B written to `path` as writeDoubleArray writes it.
  // False, with errno set, when the file cannot be written.
  bool write_b(const char* path) const;

  // After compute(): Q as 1-based triplets appended to I, J, S (off-diagonal
  // entries in row order, then the diagonal), as write_q writes them. The
  // adaptive operator's triplets are handed over into empty arrays (once).
  void triplets(std::vector<uint32_t>& I, std::vector<uint32_t>& J, std::vector<double>& S);

  // The default operator's streamed form, for callers that take its rows
  // themselves (row_sizes, sorted_rows); null for the adaptive operator.
  StreamedOperator* streamed() { return adaptive_ ? nullptr : streamed_.get(); }

  bool adaptive() const { return adaptive_; }

 private:
  const std::vector<std::vector<double>>& vertices_;
  OperatorChoice choice_;
  bool adaptive_;
  std::unique_ptr<StreamedOperator> streamed_;  // the default operator
  // The adaptive operator, held as triplets.
  std::vector<uint32_t> I_, J_;
  std::vector<double> S_, B_;
};

}  // namespace harvo
