// Vertex lines per second of the M model reader:
//   bench_reader MODEL [REPEATS [THREADS]]
// (THREADS: the threads that parse the lines, 1 by default).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/console_sink.h"
#include "io/pcdwrapper.h"

// Each round reads the model into a new pcdwrapper, built before the clock starts; the fastest
// round is reported.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_reader MODEL [REPEATS [THREADS]]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  double best = 1e300;
  std::size_t n = 0;
  for (int r = 0; r < repeats; ++r) {
    pcdwrapper w;
    const auto t0 = std::chrono::steady_clock::now();
    // Zero or a negative count becomes 1 before the cast, since -1 as unsigned would ask for
    // billions of threads.
    w.readMFile(argv[1], harvo::stdio_sink(), threads > 0 ? static_cast<unsigned>(threads) : 1u);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
    n = w.vertices.size();
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // With 1,000,000 vertices and a best of 0.5 s this prints 0.500 us per line and 2.00 M lines/s.
  // Linux gives ru_maxrss in KiB, hence the division by 1024.
  std::printf(
      "%zu vertices, %d thread%s, best of %d: %.3f s, %.3f us per line, %.2f M lines/s, peak %.1f "
      "MiB\n",
      n, threads, threads == 1 ? "" : "s", repeats, best, 1e6 * best / n, n / best / 1e6,
      ru.ru_maxrss / 1024.0);
  return 0;
}
