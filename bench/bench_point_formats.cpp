// Read speed of the point format readers on a seeded cloud of N points:
//   bench_point_formats [N] [FOLDER]
// writes FOLDER/cloud.{ply (binary double), f.ply (binary float), a.ply
// (ASCII), xyz, m} (FOLDER defaults to /tmp), reads each with read_points
// (the .m with the M model reader) three times, and prints the best time,
// points per second and the file size. The files are removed afterwards.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "io/pcdwrapper.h"
#include "io/point_formats.h"

namespace {

// Returns the fastest of the rounds in seconds and leaves in n the point count of the last one.
// The path alone picks the reader: is_point_format sends it to read_points, where a failure ends
// the program with status 1, and other paths go to readMFile.
double best_of_three(const std::string& path, std::size_t& n) {
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    // Declared outside the timed span and destroyed after s is taken, so each round pays for
    // filling an empty vector but not for freeing it.
    std::vector<std::vector<double>> v;
    const auto t0 = std::chrono::steady_clock::now();
    if (harvo::is_point_format(path)) {
      std::string error;
      if (!harvo::read_points(path, v, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
      }
    } else {
      pcdwrapper w;
      w.readMFile(path.c_str());
      // The swap hands the points over without copying them, so that w is destroyed inside the
      // timed span without having to free them.
      v.swap(w.vertices);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
    n = v.size();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  // The fixed seed gives the same cloud for the same N, which keeps runs comparable.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Coordinates lie point by point: point 2 is at xyz[6], xyz[7] and xyz[8].
  std::vector<double> xyz(3 * n);
  for (double& c : xyz) c = u(rng);

  const std::string stem = dir + "/bench_point_formats_cloud";
  const auto header = [&](const char* format, const char* type) {
    return std::string("ply\nformat ") + format + " 1.0\nelement vertex " + std::to_string(n) +
           "\nproperty " + type + " x\nproperty " + type + " y\nproperty " + type +
           " z\nend_header\n";
  };
  {
    // The block ends the streams' lives, which flushes and closes both files before they are
    // measured and read below.
    std::ofstream d(stem + ".ply", std::ios::binary), f(stem + "_f.ply", std::ios::binary);
    d << header("binary_little_endian", "double");
    f << header("binary_little_endian", "float");
    // One write of the whole array, 24 bytes per point. The bytes go out in the machine's own
    // order, so the header's little-endian holds on a little-endian host.
    d.write(reinterpret_cast<const char*>(xyz.data()),
            static_cast<std::streamsize>(8 * xyz.size()));
    for (double c : xyz) {
      const float v = static_cast<float>(c);
      f.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  {
    std::FILE* a = std::fopen((stem + "_a.ply").c_str(), "w");
    std::FILE* x = std::fopen((stem + ".xyz").c_str(), "w");
    std::FILE* m = std::fopen((stem + ".m").c_str(), "w");
    if (!a || !x || !m) {
      std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
      return 1;
    }
    std::fputs(header("ascii", "double").c_str(), a);
    for (std::size_t i = 0; i < n; ++i) {
      const double* p = &xyz[3 * i];
      // 17 significant digits bring a double back exactly, so the text files hold the same points
      // as the binary double file.
      std::fprintf(a, "%.17g %.17g %.17g\n", p[0], p[1], p[2]);
      std::fprintf(x, "%.17g %.17g %.17g\n", p[0], p[1], p[2]);
      // Vertex numbers start at 1: point 0 is written as "Vertex 1".
      std::fprintf(m, "Vertex %zu %.17g %.17g %.17g\n", i + 1, p[0], p[1], p[2]);
    }
    std::fclose(a);
    std::fclose(x);
    std::fclose(m);
  }
  // These suffixes must match the names written above.
  for (const char* suffix : {".ply", "_f.ply", "_a.ply", ".xyz", ".m"}) {
    const std::string path = stem + suffix;
    struct stat st;
    stat(path.c_str(), &st);
    std::size_t got = 0;
    const double s = best_of_three(path, got);
    std::printf("%-32s %9zu points  %7.1f MB  best of 3: %.3f s  %6.2f M points/s\n",
                (std::string("cloud") + suffix).c_str(), got, st.st_size / 1e6, s, got / s / 1e6);
    std::remove(path.c_str());
  }
  return 0;
}
