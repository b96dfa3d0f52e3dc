// The steps of the operator and their composition (see operator_core.h).
#include "operator/operator_core.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "operator/messages.h"

namespace harvo {

namespace {

Status failure(StatusCode code, std::string message) {
  Status s;
  s.code = code;
  s.message = std::move(message);
  return s;
}

}  // namespace

// A default Status counts as ok, which check_points and build_operator rely on when they test
// ok(). With the minimum of 11, 10 points fail and 11 pass.
Status check_point_count(std::size_t n) {
  if (n >= OperatorConstants::kMinimumPoints) return Status();
  return failure(StatusCode::kTooFewPoints,
                 formatted(msg::kTooFewPointsFormat, static_cast<unsigned long long>(n),
                        static_cast<unsigned long long>(OperatorConstants::kMinimumPoints)));
}

bool find_non_finite(const std::vector<std::vector<double>>& vertices, CoordinateAt& at) {
  for (std::size_t k = 0; k < vertices.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      // isfinite rejects NaN and both infinities in one test. The scan stops at the first hit, so
      // the message names the lowest vertex index.
      if (!std::isfinite(vertices[k][c])) {
        at.vertex = k;
        at.coordinate = c;
        return true;
      }
    }
  }
  return false;
}

Status check_finite(const std::vector<std::vector<double>>& vertices) {
  CoordinateAt at;
  if (!find_non_finite(vertices, at)) return Status();
  return failure(StatusCode::kNotFinite,
                 formatted(msg::kNotFiniteFormat, static_cast<unsigned long long>(at.vertex + 1)));
}

// The order matters: check_coordinate_range takes its maximum with std::max(m, x), which keeps m
// when x is NaN, so a NaN would slip through there if check_finite had not run first.
Status check_points(const std::vector<std::vector<double>>& vertices) {
  Status status = check_point_count(vertices.size());
  if (status.ok()) status = check_finite(vertices);
  if (status.ok()) status = check_coordinate_range(vertices);
  return status;
}

std::vector<double> column_major_coordinates(const std::vector<std::vector<double>>& vertices) {
  const std::size_t n = vertices.size();
  // Point k has its x at k, its y at n + k and its z at 2n + k: with n = 11, the y of point 2 is
  // flat[13].
  std::vector<double> flat(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    flat[k] = vertices[k][0];
    flat[n + k] = vertices[k][1];
    flat[2 * n + k] = vertices[k][2];
  }
  return flat;
}

Status check_coordinate_range(const std::vector<std::vector<double>>& vertices) {
  double m = 0.0;
  for (const std::vector<double>& v : vertices)
    for (int c = 0; c < 3; ++c) m = std::max(m, std::fabs(v[c]));
  if (m > kLargestCoordinate)
    return failure(StatusCode::kCoordinateRange,
                   formatted(msg::kCoordinatesOverflowFormat, m, kLargestCoordinate));
  // The test m > 0 lets a cloud with every coordinate 0 through. It is turned down later by
  // kernel_width, whose message speaks of the spacing.
  if (m > 0.0 && m < kSmallestLargestCoordinate)
    return failure(StatusCode::kCoordinateRange,
                   formatted(msg::kCoordinatesUnderflowFormat, m, kSmallestLargestCoordinate));
  return Status();
}

namespace {

// The generator's kernel normalisation nm = pi h^4 / 4, computed in its order;
// the weights are exp(-d^2/h^2) / nm with d up to about 3.003 h.
double kernel_norm(double h) { return heat_kernel_norm(h * h); }
// exp(-10) is about 4.5e-5 and exp(-3.003^2) about 1.2e-4, so a spacing that passes with this
// factor keeps the weights at the edge of the search radius normal doubles too.
const double kSmallestWeightFactor = std::exp(-10.0);  // below exp(-3.003^2)

}  // namespace

Status kernel_width(double spacing, KernelWidth& width) {
  // The fields are set before any check, so that build_operator can hand the width to its caller
  // even when the spacing is rejected.
  width.spacing = spacing;
  width.h = OperatorConstants::kWidthPerSpacing * spacing;
  width.rho = OperatorConstants::kRho;
  // Written as a negated comparison because a NaN spacing makes spacing > 0.0 false and is caught
  // here as well.
  if (!(spacing > 0.0) || !std::isfinite(spacing))
    return failure(StatusCode::kBadSpacing, formatted(msg::kBadSpacingFormat, spacing));
  const double nm = kernel_norm(width.h);
  if (!(nm >= DBL_MIN))  // nm = 4 pi spacing^4
    return failure(StatusCode::kBadSpacing,
                   formatted(msg::kSpacingUnderflowFormat, spacing,
                          std::pow(DBL_MIN / (4 * 3.141592653589793), 0.25)));
  // This bounds the spacing from above. If h^4 overflows, nm is infinite and passes the previous
  // test, but the quotient is then 0 and fails here. The printed limit is the spacing at which
  // exp(-10) / (4 pi spacing^4) equals DBL_MIN.
  if (!(kSmallestWeightFactor / nm >= DBL_MIN))
    return failure(
        StatusCode::kBadSpacing,
        formatted(msg::kWeightsUnderflowFormat, spacing,
               std::pow(kSmallestWeightFactor / DBL_MIN / (4 * 3.141592653589793), 0.25)));
  return Status();
}

void report_rows_start(const HeatKernelRows& rows, ConsoleSink& sink) {
  sink.outf(msg::kNmfactorFormat, rows.nmfactor());
  if (rows.repeated_vertices() > 0)
    sink.errf(msg::kRepeatedVerticesFormat, rows.repeated_vertices());
}

// Appends without clearing, so the arrays must come in empty: scale_and_append_diagonal later
// takes the number of points from B.size() and looks areas up by triplet index, which works only
// if B[i] belongs to point i.
void generate_rows(const CloudSearch& search, double h, double rho, std::vector<uint32_t>& I,
                   std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                   ConsoleSink& sink, GeneratorTimes* times) {
  sink.out_line(msg::kGeneratorBanner);
  sink.outf(msg::kWidthFormat, h, rho);
  HeatKernelRows rows(search, h, rho);
  report_rows_start(rows, sink);
  rows.times = times;

  std::vector<uint32_t> columns;
  std::vector<double> weights;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    sink.outf(msg::kProgressFormat, static_cast<int>(i));
    rows.query(i);
    const double area = rows.area(i, sink);
    // The clock starts after the area call, so the weights stage counts only the row and its
    // copying into the triplets.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The two buffers live outside the loop and keep their capacity from point to point; clearing
    // them leaves only row i for the copy below.
    columns.clear();
    weights.clear();
    rows.row(i, columns, weights);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      I.push_back(i + 1);
      J.push_back(columns[k] + 1);
      S.push_back(weights[k]);
    }
    B.push_back(area);
    if (times != nullptr)
      times->weights +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  sink.out(msg::kProgressEnd);
}

// Two passes, so that repaired entries never feed the mean: {2, 0, 4} has sum 6 and count 2, and
// becomes {2, 3, 4}.
Status repair_areas(std::vector<double>& B, ConsoleSink* boundary_lines) {
  double sum = 0.0;
  std::size_t count = 0;
  for (double b : B) {
    if (b > 0) {
      sum += b;
      ++count;
    } else if (boundary_lines != nullptr) {
      boundary_lines->out_line(msg::kBoundaryLine);
    }
  }
  // Leaving here also keeps the division below from dividing by 0.
  if (count == 0) return failure(StatusCode::kNoPositiveArea, msg::kNoPositiveArea);
  const double mean = sum / count;
  for (double& b : B)
    if (b <= 0) b = mean;
  return Status();
}

// Needs areas already repaired, since each weight is multiplied by two of them. With B = {2, 3}
// and a weight of 0.5 for the pair (1, 2), the entry becomes 0.5 * 3 * 2 = 3, and if it is alone
// in its row the diagonal is -3.
void scale_and_append_diagonal(std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                               std::vector<double>& S, const std::vector<double>& B,
                               ConsoleSink& sink) {
  const std::size_t n = B.size();
  std::vector<double> row_sum(n, 0.0);
  // The count is fixed before the diagonal is appended, so the loop covers only the generator's
  // triplets.
  const std::size_t off = S.size();
  for (std::size_t k = 0; k < off; ++k) {
    const uint32_t a = I[k], b = J[k];
    if (a == b) {
      sink.err(msg::kDiagonalFromGenerator);
      continue;
    }
    S[k] = scaled_pair(S[k], B, a - 1, b - 1);
    row_sum[a - 1] += S[k];
  }
  for (std::size_t m = 0; m < n; ++m) {
    // Every row gets its diagonal triplet, even one without neighbours, whose value is then 0.
    I.push_back(static_cast<uint32_t>(m + 1));
    J.push_back(static_cast<uint32_t>(m + 1));
    S.push_back(diagonal_value(row_sum[m]));
  }
}

Status build_operator(const std::vector<std::vector<double>>& vertices, std::vector<uint32_t>& I,
                      std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                      ConsoleSink& sink, AssemblyTimes* times, OperatorDetails* details) {
  typedef std::chrono::steady_clock Clock;
  Clock::time_point start = Clock::now();
  // Adds the time since the previous lap to one slot and restarts the clock, so the stages do not
  // overlap. Because it adds, an AssemblyTimes passed to several runs accumulates them.
  auto lap = [&](double AssemblyTimes::*slot) {
    if (times == nullptr) return;
    const Clock::time_point now = Clock::now();
    times->*slot += std::chrono::duration<double>(now - start).count();
    start = now;
  };
  auto clear = [&] {
    I.clear();
    J.clear();
    S.clear();
    B.clear();
  };
  auto fail = [&](Status status, bool emptied) {
    sink.err(status.message + "\n");
    if (emptied) clear();
    return status;
  };

  const std::size_t n = vertices.size();
  Status status = check_points(vertices);
  if (!status.ok())  // too few points: the callers say it in their own words
    return status.code == StatusCode::kTooFewPoints ? status : fail(status, false);
  clear();

  // The cloud from the column-major coordinate array (all x, all y, all z).
  PCloud cloud = [&] {
    // The flat array is gone once the lambda returns, so the cloud must not depend on it
    // afterwards.
    std::vector<double> flat = column_major_coordinates(vertices);
    return PCloud(flat.data(), static_cast<unsigned>(n), 3);
  }();

  // One set of search structures for the spacing and the rows.
  const CloudSearch search(cloud.points);
  KernelWidth width;
  std::vector<double> terms = spacing_terms(search, OperatorConstants::kSpacingNeighbours, 0, n);
  status = kernel_width(average_of_spacing_terms(terms), width);
  // Filled before the status is looked at, so a caller can inspect the terms behind a rejected
  // spacing. The average has to be taken first, because the terms are moved away here.
  if (details != nullptr) {
    details->width = width;
    details->spacing_terms = std::move(terms);
  }
  lap(&AssemblyTimes::spacing);
  if (!status.ok()) return fail(status, true);

  const unsigned long printed = OperatorConstants::kPrintedReservationPerPoint * n;
  const std::size_t reserved = OperatorConstants::kReservedTripletsPerPoint * n;
  sink.err(msg::kReserveStart);
  // Each line is printed only after its reserve has returned, so if one throws std::bad_alloc the
  // log ends at the last array that fitted.
  I.reserve(reserved);
  sink.errf(msg::kReservedI, printed);
  J.reserve(reserved);
  sink.errf(msg::kReservedJ, printed);
  S.reserve(reserved);
  sink.errf(msg::kReservedS, printed);
  B.reserve(n);
  sink.errf(msg::kReservedB, static_cast<unsigned long>(n));
  sink.err(msg::kReserveDone);

  generate_rows(search, width.h, width.rho, I, J, S, B, sink,
                times != nullptr ? &times->stages : nullptr);
  // This lap includes the reservations above as well as the rows.
  lap(&AssemblyTimes::generator);

  status = repair_areas(B, &sink);
  if (!status.ok()) return fail(status, true);
  scale_and_append_diagonal(I, J, S, B, sink);
  lap(&AssemblyTimes::finishing);
  return Status();
}

}  // namespace harvo
