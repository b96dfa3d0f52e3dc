// Writers of the result files: triplet file, value row file, square matrix.
#include "lapackUtil.h"

#include <cstdio>

namespace {

// Closes f and reports whether every write to it succeeded.
bool close_checked(std::FILE* f) {
  const bool ok = !std::ferror(f);
  return (std::fclose(f) == 0) && ok;
}

}  // namespace

bool save_IJS(char const* path, std::vector<uint32_t>& I,
              std::vector<uint32_t>& J, std::vector<double>& S) {
  if (path == nullptr) return false;
  if (I.size() < S.size() || J.size() < S.size()) {
    std::fprintf(stderr, "save_IJS: size of parameters do not match: %zu%zu%zu\n",
                 I.size(), J.size(), S.size());
    std::fflush(stderr);
    return false;
  }
  std::fprintf(stderr, "save_IJS: parameters valid\n");
  std::fflush(stderr);
  std::FILE* f = std::fopen(path, "w");
  std::fprintf(stderr, "save_IJS: begin iteration\n");
  std::fflush(stderr);
  bool ok = (f != nullptr);
  if (f != nullptr) {
    // Flushed after every line: a run that stops early leaves every line
    // written so far in the file.
    for (std::size_t k = 0; k < S.size() && ok; ++k) {
      ok = std::fprintf(f, "%d %d %4.20f\n", static_cast<int>(I[k]),
                        static_cast<int>(J[k]), S[k]) > 0 &&
           std::fflush(f) == 0;
    }
  }
  std::fprintf(stderr, "save_IJS: end iteration\n");
  std::fflush(stderr);
  if (f != nullptr) ok = close_checked(f) && ok;
  return ok;
}

bool writeDoubleArray(std::vector<double>& values, char const* path) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  for (double v : values) std::fprintf(f, "%4.20f ", v);
  return close_checked(f);
}

int writeDoubleRow(double* values, int n, char const* path) {
  if (values == nullptr || path == nullptr || n <= 0) return -1;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return 0;
  for (int k = 0; k < n; ++k) std::fprintf(f, "%4.20f ", values[k]);
  std::fclose(f);
  return 0;
}

int writeDoubleRowSqMatrix(double* values, int n, char const* path) {
  if (values == nullptr || path == nullptr || n <= 0) return -1;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return 0;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c)
      std::fprintf(f, "%4.20f ", values[static_cast<std::size_t>(r) * n + c]);
    std::fputc('\n', f);
  }
  std::fclose(f);
  return 0;
}
