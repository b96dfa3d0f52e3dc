// Times the whole run of harvo on one model, stage by stage, in one process:
//   bench_run MODEL QFILE BFILE [THREADS]
// (with THREADS: the model read and the streamed operator of harvo on that
// many threads, 0 = every CPU the process may use; without: the one-thread
// read and assembly)
// prints one table row per stage (seconds and microseconds per point), the
// peak resident memory and the Q file size. The program's console text goes
// to /dev/null so that it costs what it costs when redirected.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "compat/harvo.h"
#include "base/console_sink.h"
#include "io/pcdwrapper.h"
#include "base/parallel_blocks.h"
#include "operator/streamed_operator.h"
#include "io/writers.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_run MODEL QFILE BFILE\n");
    return 2;
  }
  const int saved_out = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  FILE* report = fdopen(saved_out, "w");

  typedef std::chrono::steady_clock Clock;
  auto secs = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  const bool streamed = argc > 4;
  unsigned threads = streamed ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
  if (threads == 0) threads = harvo::available_cpus();
  const Clock::time_point t0 = Clock::now();
  pcdwrapper w;
  w.readMFile(argv[1], harvo::stdio_sink(), threads);
  const Clock::time_point t1 = Clock::now();
  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  harvo::AssemblyTimes at;
  harvo::StreamedOperator op(w.vertices, threads);
  const bool ok = streamed ? op.areas(harvo::stdio_sink(), &at).ok()
                           : cal_sym_pcd_qb(w.vertices, I, J, S, B, &at);
  const Clock::time_point t2 = Clock::now();
  const bool q_ok =
      ok && (streamed ? save_IJS_streamed(
                            argv[2], [&](int fd) { return op.write_q(fd); }, harvo::stdio_sink())
                      : save_IJS(argv[2], I, J, S));
  if (streamed) B = op.B();
  const Clock::time_point t3 = Clock::now();
  const bool b_ok = ok && writeDoubleArray(B, argv[3]);
  const Clock::time_point t4 = Clock::now();
  // harvo itself flushes its results to the disk before they take their
  // names; the same cost here, so that the total is harvo's wall time.
  for (const char* path : {argv[2], argv[3]}) {
    const int fd = open(path, O_RDONLY);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  const Clock::time_point t5 = Clock::now();
  std::fflush(stdout);

  const double n = static_cast<double>(w.vertices.size());
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  struct stat st;
  const long long qsize = stat(argv[2], &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  auto row = [&](const char* name, double s) {
    std::fprintf(report, "%-22s %10.3f s %10.2f us/point\n", name, s, 1e6 * s / n);
  };
  std::fprintf(report, "points                 %10.0f\n", n);
  std::fprintf(report, "threads                %10u%s\n", threads,
               streamed ? " (streamed)" : " (assembly)");
  row("read", secs(t0, t1));
  row("spacing", at.spacing);
  if (streamed) row("  cloud+search", at.search);
  row("generator", at.generator);
  row("  query", at.stages.query);
  row("  tangent", at.stages.tangent);
  row("  projection+dups", at.stages.projection);
  row("  cell area", at.stages.area);
  row("  weights", at.stages.weights);
  row(streamed ? "repair" : "assembly (finish)", at.finishing);
  row("Q writing", secs(t2, t3));
  row("B writing", secs(t3, t4));
  row("Q, B to disk (fsync)", secs(t4, t5));
  row("total", secs(t0, t5));
  std::fprintf(report, "peak memory            %10.1f MiB\n", ru.ru_maxrss / 1024.0);
  std::fprintf(report, "Q file                 %10.1f MiB, %zu lines\n\n", qsize / 1048576.0,
               streamed ? static_cast<std::size_t>(0) : S.size());
  std::fclose(report);
  return (ok && q_ok && b_ok) ? 0 : 1;
}
