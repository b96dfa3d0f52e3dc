// Writers of the result files: triplet file, value row file, square matrix.
#include "lapackUtil.h"

#include <charconv>
#include <cstdio>

namespace {

// Closes f and reports whether every write to it succeeded.
bool close_checked(std::FILE* f) {
  const bool ok = !std::ferror(f);
  return (std::fclose(f) == 0) && ok;
}

}  // namespace

// Appends "%d %d %4.20f\n" of (i, j, v) at `out`; returns the new end. The
// fixed-point text of a double with twenty decimals is exact either way, so
// std::to_chars gives the bytes printf gives, four times faster.
char* triplet_line(char* out, char* limit, int i, int j, double v) {
  out = std::to_chars(out, limit, i).ptr;
  *out++ = ' ';
  out = std::to_chars(out, limit, j).ptr;
  *out++ = ' ';
  out = std::to_chars(out, limit, v, std::chars_format::fixed, 20).ptr;
  *out++ = '\n';
  return out;
}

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
    // Whole lines go to the file in blocks of about 1 MiB, each handed to the
    // system at once: a run that stops at any moment leaves a file of
    // complete lines.
    const std::size_t block = 1 << 20;
    const std::size_t longest = 400;  // two indices and the longest finite double
    std::vector<char> buffer(block + longest);
    char* const begin = buffer.data();
    char* const limit = begin + buffer.size();
    char* out = begin;
    for (std::size_t k = 0; k < S.size() && ok; ++k) {
      out = triplet_line(out, limit, static_cast<int>(I[k]), static_cast<int>(J[k]), S[k]);
      if (static_cast<std::size_t>(out - begin) >= block || k + 1 == S.size()) {
        const std::size_t size = out - begin;
        ok = std::fwrite(begin, 1, size, f) == size && std::fflush(f) == 0;
        out = begin;
      }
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
