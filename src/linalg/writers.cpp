// Writers of the result files: triplet file, value row file, square matrix.
#include "linalg/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "io/console_sink.h"
#include "io/staged_output.h"

namespace {

// Opens (creates or empties) path for writing as fopen(path, "w") does; -1
// with errno set on failure.
int open_for_writing(const char* path) {
  int fd;
  do fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace harvo {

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

}  // namespace harvo

bool save_IJS(char const* path, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
              std::vector<double>& S) {
  return save_IJS(path, I, J, S, harvo::stdio_sink());
}

bool save_IJS(char const* path, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
              std::vector<double>& S, harvo::ConsoleSink& sink) {
  if (path == nullptr) return false;
  if (I.size() < S.size() || J.size() < S.size()) {
    sink.errf("save_IJS: size of parameters do not match: %zu%zu%zu\n", I.size(), J.size(),
              S.size());
    std::fflush(stderr);
    return false;
  }
  // Whole lines go to the file in blocks of about 1 MiB, each handed to the
  // system by a loop of write() calls: a run that stops at any moment leaves
  // a file of complete lines (and a run stopped inside a call at most a part
  // of one block).
  auto write_lines = [&](int fd) {
    const std::size_t block = 1 << 20;
    const std::size_t longest = 400;  // two indices and the longest finite double
    std::vector<char> buffer(block + longest);
    char* const begin = buffer.data();
    char* const limit = begin + buffer.size();
    char* out = begin;
    for (std::size_t k = 0; k < S.size(); ++k) {
      out = harvo::triplet_line(out, limit, static_cast<int>(I[k]), static_cast<int>(J[k]), S[k]);
      if (static_cast<std::size_t>(out - begin) >= block || k + 1 == S.size()) {
        if (!harvo::write_all(fd, begin, out - begin)) return false;
        out = begin;
      }
    }
    return true;
  };
  return save_IJS_streamed(path, write_lines, sink);
}

bool save_IJS_streamed(char const* path, const std::function<bool(int fd)>& write_lines,
                       harvo::ConsoleSink& sink) {
  if (path == nullptr) return false;
  sink.err("save_IJS: parameters valid\n");
  std::fflush(stderr);
  const int fd = open_for_writing(path);
  int reason = fd < 0 ? errno : 0;
  sink.err("save_IJS: begin iteration\n");
  std::fflush(stderr);
  bool ok = (fd >= 0);
  if (ok) {
    try {
      ok = write_lines(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (!ok) reason = errno;
  }
  sink.err("save_IJS: end iteration\n");
  std::fflush(stderr);
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  errno = reason;
  return ok;
}

bool writeDoubleArray(std::vector<double>& values, char const* path) {
  if (path == nullptr) return false;
  const int fd = open_for_writing(path);
  if (fd < 0) return false;
  const std::size_t block = 1 << 20;
  const std::size_t longest = 400;  // the longest finite double and a space
  std::vector<char> buffer(block + longest);
  std::size_t used = 0;
  bool ok = true;
  int reason = 0;
  for (std::size_t k = 0; k < values.size() && ok; ++k) {
    used += std::snprintf(buffer.data() + used, longest, "%4.20f ", values[k]);
    if (used >= block || k + 1 == values.size()) {
      ok = harvo::write_all(fd, buffer.data(), used);
      if (!ok) reason = errno;
      used = 0;
    }
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  errno = reason;
  return ok;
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
