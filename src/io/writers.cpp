// Writers of the result files: triplet file, value row file, square matrix.
#include "io/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/console_sink.h"
#include "io/io_messages.h"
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

namespace {

// "00" ... "99".
const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v < 10^10 as ten digits with leading zeros.
inline char* ten_digits(char* out, uint64_t v) {
  for (int k = 8; k >= 0; k -= 2) {
    const uint64_t pair = v % 100;
    v /= 100;
    out[k] = kPairs[2 * pair];
    out[k + 1] = kPairs[2 * pair + 1];
  }
  return out + 10;
}

const uint64_t kTenDigits = 10000000000ull;  // 10^10

}  // namespace

// The text of printf's "%.20f": the exact binary value rounded to twenty
// decimals, ties to even. |v| = m 2^-k with an integer m < 2^53; for
// 0 < k < 122 the integer part is m >> k and the twenty decimals of the
// fraction f = m mod 2^k are round(f 10^20 / 2^k), found in two steps of
// ten decimals with 128-bit products (f 10^10 < 2^87, r 10^10 < 2^120).
// For k >= 122 the value is below 2^-68 and every decimal is 0; values of
// 2^52 and more, the infinities and NaN go to std::to_chars (printf's
// bytes, slower; the short words padded to printf's width of 4).
char* fixed20(char* out, char* limit, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t(1) << 52) - 1);
  int k;
  if (biased == 0) {
    k = 1074;  // subnormal or zero
  } else {
    m |= uint64_t(1) << 52;
    k = 1075 - biased;
  }
  if (k <= 0 || biased == 0x7ff) {
    char* const end = std::to_chars(out, limit, v, std::chars_format::fixed, 20).ptr;
    if (end - out >= 4) return end;
    // "inf", "nan": printf's width of 4 puts a space before them.
    std::memmove(out + 1, out, end - out);
    *out = ' ';
    return end + 1;
  }
  if (bits >> 63) *out++ = '-';
  uint64_t whole = 0, high = 0, low = 0;
  if (k < 122) {
    typedef unsigned __int128 U128;
    const U128 mask = (U128(1) << k) - 1;
    U128 f = m;
    if (k < 64) {
      whole = m >> k;
      f = m & static_cast<uint64_t>(mask);
    }
    const U128 a = f * kTenDigits;
    high = static_cast<uint64_t>(a >> k);
    const U128 b = (a & mask) * kTenDigits;
    low = static_cast<uint64_t>(b >> k);
    const U128 rest = b & mask, half = U128(1) << (k - 1);
    if (rest > half || (rest == half && (low & 1))) {
      if (++low == kTenDigits) {
        low = 0;
        if (++high == kTenDigits) {
          high = 0;
          ++whole;
        }
      }
    }
  }
  out = std::to_chars(out, limit, whole).ptr;
  *out++ = '.';
  out = ten_digits(out, high);
  return ten_digits(out, low);
}

// Appends "%d %d %4.20f\n" of (i, j, v) at `out`; returns the new end.
char* triplet_line(char* out, char* limit, int i, int j, double v) {
  out = std::to_chars(out, limit, i).ptr;
  *out++ = ' ';
  out = std::to_chars(out, limit, j).ptr;
  *out++ = ' ';
  out = fixed20(out, limit, v);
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
    sink.errf(harvo::msg::kSaveIJSSizeMismatchFormat, I.size(), J.size(),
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
  sink.err(harvo::msg::kSaveIJSValid);
  std::fflush(stderr);
  const int fd = open_for_writing(path);
  int reason = fd < 0 ? errno : 0;
  sink.err(harvo::msg::kSaveIJSBegin);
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
  sink.err(harvo::msg::kSaveIJSEnd);
  std::fflush(stderr);
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  errno = reason;
  return ok;
}

bool harvo::write_value_row(const std::vector<double>& values, const char* path) {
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
    char* const end =
        harvo::fixed20(buffer.data() + used, buffer.data() + buffer.size(), values[k]);
    *end = ' ';  // "%4.20f "
    used = end + 1 - buffer.data();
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

bool writeDoubleArray(std::vector<double>& values, char const* path) {
  return harvo::write_value_row(values, path);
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
