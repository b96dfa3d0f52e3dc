// Times what the uneven-sampling and open-surface lines cost a default run:
//   bench_sampling MODEL [THREADS]
// (an M model; THREADS for the streamed operator, 0 = every CPU the process
// may use, default 1). Prints, in seconds:
//   areas pass       StreamedOperator::areas, which measures T and joins the
//                    pieces of the pairs closer than h along the way;
//   sampling report  the figure, the weak patches and the weak pieces from
//                    what areas() kept (ComputedOperator::note_sampling's
//                    work), and the line it prints;
// then, on one thread over every point, what the areas pass spends per
// point on its own work (query, plane and cell) and on what the line adds
// (the back-facing share; the close pairs listed and joined), and what
// the rim test adds to the back-facing share (the same loop with the rim's
// mean offset, and the empty sector where that offset is large).
// The console text of the operator goes to /dev/null; Q is not written.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/console_sink.h"
#include "base/parallel_blocks.h"
#include "io/pcdwrapper.h"
#include "operator/graph_pieces.h"
#include "operator/operator_core.h"
#include "operator/sampling_report.h"
#include "operator/streamed_operator.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sampling MODEL [THREADS]\n");
    return 2;
  }
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  if (threads == 0) threads = harvo::available_cpus();
  typedef std::chrono::steady_clock Clock;
  auto secs = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  const int saved_out = dup(1);
  dup2(open("/dev/null", O_WRONLY), 1);
  FILE* report = fdopen(saved_out, "w");

  pcdwrapper w;
  w.readMFile(argv[1], harvo::stdio_sink(), threads);
  const std::size_t n = w.vertices.size();
  harvo::StreamedOperator op(w.vertices, threads);
  harvo::CollectingSink quiet;
  const Clock::time_point t0 = Clock::now();
  if (!op.areas(quiet).ok()) {
    std::fprintf(stderr, "bench_sampling: the operator failed on %s\n", argv[1]);
    return 1;
  }
  const Clock::time_point t1 = Clock::now();
  harvo::SamplingFigure figure = harvo::sampling_figure_from_counts(
      op.close_counts(), op.B(), op.width().h, op.spacing_terms(), op.back_facing_shares(),
      op.rim_offsets());
  const harvo::QRowSource row = [&](std::size_t i, std::vector<uint32_t>& columns,
                                    std::vector<double>& values) { op.row(i, columns, values); };
  harvo::add_weak_patches(figure, op.close_counts(), op.B(), row);
  harvo::add_weak_pieces(figure, op.close_pieces(), op.B(), row);
  harvo::CollectingSink line;
  harvo::report_sampling(figure, line);
  harvo::report_open_surface(figure, line);
  const Clock::time_point t2 = Clock::now();

  // One thread over every point: the areas pass's own work per point, and
  // what the line adds to it.
  PCloud cloud(nullptr, 0, 3);
  for (const auto& p : w.vertices)
    cloud.points.push_back(VPCloud{false, Point_d(3, p.begin(), p.end())});
  const harvo::CloudSearch search(cloud.points);
  harvo::HeatKernelRows rows(search, op.width().h, op.width().rho);
  const double h2 = op.width().h * op.width().h;
  harvo::SharedPieceFinder pieces(n);
  std::vector<uint32_t> close;
  const harvo::HeatKernelRows::RimTest rim_test{harvo::SamplingConstants::kRimOffset,
                                                harvo::SamplingConstants::kRimSector};
  double own = 0, added = 0, plain = 0, with_rim = 0, sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Clock::time_point a = Clock::now();
    rows.query(i);
    harvo::RecordingSink notes;
    sum += rows.area(i, notes);
    const Clock::time_point b = Clock::now();
    sum += rows.back_facing_share(i, harvo::SamplingConstants::kBackFacingSine);
    close.clear();
    rows.close_count(i, h2, &close);
    for (uint32_t j : close) pieces.join(i, j);
    const Clock::time_point c = Clock::now();
    sum += rows.back_facing_share(i, harvo::SamplingConstants::kBackFacingSine);
    const Clock::time_point d = Clock::now();
    double rim = 0;
    sum += rows.back_facing_share(i, harvo::SamplingConstants::kBackFacingSine, rim_test, &rim);
    sum += rim;
    const Clock::time_point e = Clock::now();
    own += secs(a, b);
    added += secs(b, c);
    plain += secs(c, d);
    with_rim += secs(d, e);
  }

  std::fprintf(report, "points                 %10zu\n", n);
  std::fprintf(report, "threads                %10u\n", threads);
  std::fprintf(report, "areas pass             %10.3f s\n", secs(t0, t1));
  std::fprintf(report, "sampling report        %10.3f s\n", secs(t1, t2));
  std::fprintf(report,
               "one thread, per point: query+plane+cell %.3f s, T+pieces %.3f s (%.1f %%)\n", own,
               added, 100 * added / own);
  std::fprintf(report,
               "one thread, per point: T alone %.3f s, T with the rim test %.3f s (the rim test "
               "%.1f %% of query+plane+cell)\n",
               plain, with_rim, 100 * (with_rim - plain) / own);
  std::fprintf(report, "line: %s", line.err_text().empty() ? "(none)\n" : line.err_text().c_str());
  std::fprintf(report, "(checksum %.3g)\n", sum);
  std::fclose(report);
  return 0;
}
