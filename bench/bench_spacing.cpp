// Time and peak memory of PCloud::average_size(10) on a seeded unit sphere:
//   bench_spacing N
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "cloud/point_cloud.h"

int main(int argc, char** argv) {
  const unsigned n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::mt19937 rng(42);
  // Three independent normal values scaled to length 1 give a direction uniform over the sphere,
  // with no crowding at the poles.
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> flat(3 * static_cast<std::size_t>(n));
  for (unsigned i = 0; i < n; ++i) {
    double x = g(rng), y = g(rng), z = g(rng);
    const double r = std::sqrt(x * x + y * y + z * z);
    // Coordinates lie axis by axis, all x, then all y, then all z: with n = 100, point 5 is at
    // flat[5], flat[105] and flat[205].
    flat[i] = x / r, flat[n + i] = y / r, flat[2 * std::size_t(n) + i] = z / r;
  }
  // Built before the clock starts, so only average_size is timed.
  PCloud cloud(flat.data(), n, 3);
  const auto t0 = std::chrono::steady_clock::now();
  const double avg = cloud.average_size(10);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%u points: average spacing %.6g, %.3f s, %.2f us per point, peak %.1f MiB\n", n, avg,
              s, 1e6 * s / n, ru.ru_maxrss / 1024.0);
  return 0;
}
