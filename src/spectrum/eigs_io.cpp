// harvo-eigs's use of the library's reader, and the writers of the spectrum.
#include "spectrum/eigs_io.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/result_reader.h"
#include "base/parallel_blocks.h"

namespace harvo::eigs {

// A negative n is passed on as 0. The indices are converted only after the reader succeeds, so a
// failure leaves row and col empty and n at 0, while value, which the reader fills directly, then
// holds whatever it left there.
bool read_q_file(const std::string& path, int n, QTriplets& q, std::string& error) {
  q = QTriplets();
  std::vector<uint32_t> I, J;
  harvo::ReadFailure failure;
  if (!harvo::read_q_file(path, n > 0 ? static_cast<std::size_t>(n) : 0, I, J, q.value, failure)) {
    error = failure.message;
    return false;
  }
  // One index array at a time, to keep the peak low.
  q.row.assign(I.begin(), I.end());
  // Swapping with an empty temporary gives the memory back at once; clear() would keep the
  // capacity until the return.
  std::vector<uint32_t>().swap(I);
  for (int& r : q.row) --r;
  q.col.assign(J.begin(), J.end());
  std::vector<uint32_t>().swap(J);
  for (int& c : q.col) --c;
  q.n = n;
  return true;
}

bool read_b_file(const std::string& path, std::vector<double>& b, std::string& error) {
  harvo::ReadFailure failure;
  if (!harvo::read_b_file(path, b, failure)) {
    error = failure.message;
    return false;
  }
  return check_b_values(b, path, error);
}

bool check_b_values(const std::vector<double>& b, const std::string& path, std::string& error) {
  if (b.empty()) {
    error = "the B file " + path + " holds no value";
    return false;
  }
  return check_weight_ratio(b, "the weights of the B file " + path, error);
}

// The scan tracks positions, not values, so that the message can name both; ties keep the first.
// Weights 2e-6, 1 and 4e5 give a ratio of 2e11 and are refused as value 3 against value 1, while
// exactly 1e10 passes. An empty b has no ratio and passes here; check_b_values turns it away
// before calling.
bool check_weight_ratio(const std::vector<double>& b, const std::string& what, std::string& error) {
  if (b.empty()) return true;
  std::size_t lo = 0, hi = 0;
  for (std::size_t k = 1; k < b.size(); ++k) {
    if (b[k] < b[lo]) lo = k;
    if (b[k] > b[hi]) hi = k;
  }
  if (b[hi] / b[lo] > kMaxWeightRatio) {
    auto g = [](double v) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3g", v);
      return std::string(text);
    };
    error = what + " span too many orders of magnitude: value " + std::to_string(hi + 1) + " is " +
            g(b[hi]) + " and value " + std::to_string(lo + 1) + " is " + g(b[lo]) +
            ", a ratio of " + g(b[hi] / b[lo]) + " above the " + g(kMaxWeightRatio) +
            " that the solver resolves in double precision";
    return false;
  }
  return true;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

bool write_eigenvalues(const std::string& path, const std::vector<double>& values,
                       std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "w"));
  bool ok = f != nullptr;
  for (std::size_t k = 0; ok && k < values.size(); ++k)
    ok = std::fprintf(f.get(), "%.17g\n", values[k]) > 0;
  // Buffered text may be written out only at the close, so its result counts too. release() keeps
  // FileCloser from closing the file a second time; after an earlier failure FileCloser does the
  // closing.
  if (ok) ok = std::fclose(f.release()) == 0;
  if (!ok) error = "cannot write the eigenvalue file " + path;
  return ok;
}

bool write_eigenvectors(const std::string& path, const std::vector<double>& vectors, std::size_t n,
                        std::size_t k, std::string& error) {
  if (vectors.size() != n * k) {
    error = "eigenvector matrix holds " + std::to_string(vectors.size()) + " values, expected " +
            std::to_string(n) + " x " + std::to_string(k);
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "w"));
  bool ok = f != nullptr;
  // Bands of rows are formatted on threads (the same "%.17g" text as one
  // fprintf per value) and written in order, a round of bands at a time.
  const std::size_t band = 2048;
  // No more threads than bands: 5000 rows make 3 bands, so at most 3 threads. With n = 0 the outer
  // max still gives one, and the file is left empty.
  const std::size_t threads = std::max<std::size_t>(
      1, std::min<std::size_t>(
             {8, std::max(1u, std::thread::hardware_concurrency()), (n + band - 1) / band}));
  std::vector<harvo::OwnLines<std::string>> text(threads);
  auto format = [&](std::size_t t, std::size_t first) {
    std::string& out = text[t].value;
    out.clear();
    // The longest "%.17g" text of a double has 24 characters, so 40 leave room for the separator
    // and the terminator.
    char number[40];
    const std::size_t last = std::min(n, first + band);
    for (std::size_t i = first; i < last; ++i)
      for (std::size_t j = 0; j < k; ++j) {
        const int len = std::snprintf(number, sizeof number, j + 1 < k ? "%.17g " : "%.17g\n",
                                      vectors[j * n + i]);
        out.append(number, static_cast<std::size_t>(len));
      }
  };
  for (std::size_t start = 0; ok && start < n; start += threads * band) {
    std::vector<std::thread> pool;
    // With 3 threads and 5000 rows the bands start at 0, 2048 and 4096; the test on the start
    // skips bands past the last row.
    for (std::size_t t = 1; t < threads && start + t * band < n; ++t)
      pool.emplace_back(format, t, start + t * band);
    format(0, start);
    // All texts of the round must be complete before the first is written, and the next round
    // reuses their buffers.
    for (std::thread& t : pool) t.join();
    for (std::size_t t = 0; ok && t < threads && start + t * band < n; ++t)
      ok = std::fwrite(text[t].value.data(), 1, text[t].value.size(), f.get()) ==
           text[t].value.size();
  }
  if (ok) ok = std::fclose(f.release()) == 0;
  if (!ok) error = "cannot write the eigenvector file " + path;
  return ok;
}

}  // namespace harvo::eigs
