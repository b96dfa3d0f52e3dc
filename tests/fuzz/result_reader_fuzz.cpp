// libFuzzer target of the Q and B text parsers (result_reader.h).
//
// Input: byte 0 picks the file kind (even: Q, odd: B), byte 1 the n of a Q
// file (0..63), bytes 2-3 where to split the rest into two pieces; the rest
// is the file text. The text is parsed once in one piece and once in two, and
// the two outcomes must agree exactly (values and message): lines and values
// that span pieces are handled like whole ones. Also checked: a message is
// one line naming the file, and an accepted file satisfies the reader's
// promises (indices in 1..n, values finite, every row's diagonal present,
// B values positive).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/result_reader.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "result_reader_fuzz: %s\n", what);
    std::abort();
  }
}

void check_message(const harvo::ReadFailure& f, const char* kind) {
  check(f.kind == harvo::ReadFailure::kFormat, "a parser failed without kFormat");
  check(!f.message.empty(), "empty failure message");
  check(f.message.find('\n') == std::string::npos && f.message.find('\r') == std::string::npos,
        "failure message is not one line");
  check(f.message.rfind(kind, 0) == 0, "failure message does not name the file");
  check(f.message.size() < 600, "failure message is too long");
}

struct QResult {
  bool ok;
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  std::string message;
};

QResult parse_q(const char* text, std::size_t size, std::size_t split, std::size_t n,
                bool two_pieces) {
  QResult r;
  harvo::QTextParser p("fuzz", n, r.I, r.J, r.S);
  r.ok = two_pieces ? p.feed(text, split) && p.feed(text + split, size - split) && p.finish()
                    : p.feed(text, size) && p.finish();
  if (!r.ok) {
    check_message(p.failure(), "Q file fuzz");
    r.message = p.failure().message;
    check(!p.feed("1 1 1\n", 6) && !p.finish(), "a failed parser took more input");
  }
  return r;
}

struct BResult {
  bool ok;
  std::vector<double> values;
  std::string message;
};

BResult parse_b(const char* text, std::size_t size, std::size_t split, bool two_pieces) {
  BResult r;
  harvo::BTextParser p("fuzz", r.values);
  r.ok = two_pieces ? p.feed(text, split) && p.feed(text + split, size - split) && p.finish()
                    : p.feed(text, size) && p.finish();
  if (!r.ok) {
    check_message(p.failure(), "B file fuzz");
    r.message = p.failure().message;
  }
  return r;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::signbit(a[k]) != std::signbit(b[k]) || !(a[k] == b[k])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool q_file = (data[0] & 1) == 0;
  const std::size_t n = data[1] & 63;
  const char* text = reinterpret_cast<const char*>(data + 4);
  const std::size_t length = size - 4;
  const std::size_t split = length == 0 ? 0 : (data[2] | (data[3] << 8)) % (length + 1);

  if (q_file) {
    const QResult whole = parse_q(text, length, split, n, false);
    const QResult pieces = parse_q(text, length, split, n, true);
    check(whole.ok == pieces.ok && whole.message == pieces.message,
          "Q outcome depends on the split");
    check(whole.I == pieces.I && whole.J == pieces.J && same_bits(whole.S, pieces.S),
          "Q triplets depend on the split");
    if (whole.ok) {
      std::vector<bool> diagonal(n, false);
      for (std::size_t k = 0; k < whole.S.size(); ++k) {
        check(whole.I[k] >= 1 && whole.I[k] <= n && whole.J[k] >= 1 && whole.J[k] <= n,
              "accepted Q index outside 1..n");
        check(std::isfinite(whole.S[k]), "accepted Q value not finite");
        if (whole.I[k] == whole.J[k]) diagonal[whole.I[k] - 1] = true;
      }
      for (std::size_t r = 0; r < n; ++r) check(diagonal[r], "accepted Q without a diagonal");
    }
  } else {
    const BResult whole = parse_b(text, length, split, false);
    const BResult pieces = parse_b(text, length, split, true);
    check(whole.ok == pieces.ok && whole.message == pieces.message,
          "B outcome depends on the split");
    check(same_bits(whole.values, pieces.values), "B values depend on the split");
    if (whole.ok)
      for (double v : whole.values)
        check(std::isfinite(v) && v > 0.0, "accepted B value not finite and positive");
  }
  return 0;
}
