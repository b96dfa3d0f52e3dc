// The operator of a model's vertices, default or adaptive.
#include "api/compute_operator.h"

#include "io/writers.h"
#include "operator/adaptive_operator.h"
#include "operator/graph_pieces.h"
#include "operator/sampling_report.h"

namespace harvo {

// Puts two ways of computing the operator behind one set of calls. The adaptive way fills triplet
// arrays and areas in compute, and the later calls read them; the default way delegates to a
// streamed object that supplies rows on demand. The kind is fixed at construction, and compute
// must succeed before the results are used.
ComputedOperator::ComputedOperator(const std::vector<std::vector<double>>& vertices,
                                   const OperatorChoice& choice)
    : vertices_(vertices), choice_(choice), adaptive_(choice.adaptive) {
  if (!adaptive_) streamed_ = std::make_unique<StreamedOperator>(vertices_, choice_.threads);
}

Status ComputedOperator::compute(ConsoleSink& sink) {
  if (!adaptive_) return streamed_->areas(sink);
  return build_adaptive_operator(vertices_, I_, J_, S_, B_, sink, nullptr,
                                 choice_.threads > 0 ? choice_.threads : 1, choice_.normals);
}

void ComputedOperator::note_sampling(ConsoleSink& sink) {
  if (adaptive_) {
    report_q_pieces(vertices_, I_, J_, S_, choice_.threads > 0 ? choice_.threads : 1, sink);
    return;
  }
  StreamedOperator& op = *streamed_;
  SamplingFigure figure = sampling_figure_from_counts(op.close_counts(), op.B(), op.width().h,
                                                      op.spacing_terms(), op.back_facing_shares(),
                                                      op.rim_offsets());
  // Hands add_weak_patches and add_weak_pieces single rows through op.row. Both add to the same
  // figure, so they must run before the two reports that read it.
  const QRowSource row = [&](std::size_t i, std::vector<uint32_t>& columns,
                             std::vector<double>& values) { op.row(i, columns, values); };
  add_weak_patches(figure, op.close_counts(), op.B(), row);
  add_weak_pieces(figure, op.close_pieces(), op.B(), row);
  report_sampling(figure, sink);
  report_open_surface(figure, sink);
}

const std::vector<double>& ComputedOperator::B() const {
  return adaptive_ ? B_ : streamed_->B();
}

bool ComputedOperator::write_q(const char* path, ConsoleSink& sink) {
  if (adaptive_) return save_IJS(path, I_, J_, S_, sink);
  return save_IJS_streamed(path, [this](int fd) { return streamed_->write_q(fd); }, sink);
}

bool ComputedOperator::write_b(const char* path) const { return write_value_row(B(), path); }

void ComputedOperator::triplets(std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                                std::vector<double>& S) {
  if (!adaptive_) {
    streamed_->triplets(I, J, S);
    return;
  }
  // After the swap this object holds no triplets, so note_sampling and write_q have to run
  // earlier; B_ is untouched.
  if (I.empty() && J.empty() && S.empty()) {  // handed over, not copied
    I.swap(I_);
    J.swap(J_);
    S.swap(S_);
    return;
  }
  // Reached when the caller's arrays already hold entries: those stay in front, and the members
  // are kept for further calls.
  I.insert(I.end(), I_.begin(), I_.end());
  J.insert(J.end(), J_.begin(), J_.end());
  S.insert(S.end(), S_.begin(), S_.end());
}

}  // namespace harvo
