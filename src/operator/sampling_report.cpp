// The sampling figure of a default run (see sampling_report.h).
#include "operator/sampling_report.h"

#include <algorithm>
#include <numeric>

#include "operator/sampling_messages.h"

namespace harvo {

bool SamplingFigure::uneven() const { return sparse_share >= SamplingConstants::kUnevenShare; }

namespace {

// The s at which the running sum of B over the points in `order` first
// reaches p total.
double weighted_quantile(const std::vector<uint32_t>& order, const std::vector<double>& s,
                         const std::vector<double>& B, double total, double p) {
  double running = 0;
  for (uint32_t i : order) {
    running += B[i];
    if (running >= p * total) return s[i];
  }
  return s[order.back()];
}

}  // namespace

SamplingFigure sampling_figure(const std::vector<std::vector<double>>& vertices,
                               const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                               const std::vector<double>& B, double h,
                               const std::vector<double>& spacing_terms) {
  const std::size_t n = B.size();
  if (vertices.size() != n) return sampling_figure_from_counts({}, B, h, spacing_terms);
  const double h2 = h * h;
  std::vector<unsigned> close(n, 0);
  for (std::size_t k = 0; k < I.size() && k < J.size(); ++k) {
    if (I[k] == J[k] || I[k] == 0 || J[k] == 0 || I[k] > n || J[k] > n) continue;
    if (closer_than(vertices[I[k] - 1].data(), vertices[J[k] - 1].data(), h2)) ++close[I[k] - 1];
  }
  return sampling_figure_from_counts(close, B, h, spacing_terms);
}

SamplingFigure sampling_figure_from_counts(const std::vector<unsigned>& close,
                                           const std::vector<double>& B, double h,
                                           const std::vector<double>& spacing_terms) {
  SamplingFigure figure;
  figure.h = h;
  const std::size_t n = B.size();
  if (n == 0 || close.size() != n || spacing_terms.size() != n) return figure;
  double total = 0;
  for (double b : B) total += b;
  if (!(total > 0)) return figure;

  double sparse = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (close[i] < SamplingConstants::kSparseCount) sparse += B[i];
  figure.sparse_share = sparse / total;

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return spacing_terms[a] < spacing_terms[b]; });
  const double low = weighted_quantile(order, spacing_terms, B, total, 0.1);
  const double high = weighted_quantile(order, spacing_terms, B, total, 0.9);
  figure.spacing_spread = low > 0 ? high / low : 0;
  return figure;
}

void report_sampling(const SamplingFigure& figure, ConsoleSink& sink) {
  if (!figure.uneven()) return;
  sink.errf(msg::kUnevenSamplingFormat, 100 * figure.sparse_share, figure.h, figure.spacing_spread);
}

}  // namespace harvo
