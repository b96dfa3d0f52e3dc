// Strict block-wise parsing of the Q and B files with std::from_chars
// (correctly rounded, locale-free).
#include "io/result_reader.h"

#include "base/parallel_blocks.h"
#include "base/printable_path.h"
#include "base/safe_threads.h"
#include "io/staged_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <cstdlib>
#include <thread>

namespace harvo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// [begin, end) in double quotes for a message: at most 60 bytes (then
// "..."), bytes outside printable ASCII as \xNN, so the message stays one
// line.
std::string quoted(const char* begin, const char* end) {
  const std::size_t limit = 60;
  std::string s = "\"";
  const std::size_t size = static_cast<std::size_t>(end - begin);
  for (std::size_t k = 0; k < size && k < limit; ++k) {
    const unsigned char c = static_cast<unsigned char>(begin[k]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  if (size > limit) s += "...";
  return s + "\"";
}

std::string quoted(const std::string& s) { return quoted(s.data(), s.data() + s.size()); }

enum class Number { kOk, kNotNumber, kNotFinite };

// A number that fills [begin, end) exactly.
Number parse_number(const char* begin, const char* end, double& out) {
  if (begin == end) return Number::kNotNumber;
  const std::from_chars_result r = std::from_chars(begin, end, out);
  if (r.ptr != end) return Number::kNotNumber;
  if (r.ec == std::errc::result_out_of_range) return Number::kNotFinite;
  if (r.ec != std::errc()) return Number::kNotNumber;
  return std::isfinite(out) ? Number::kOk : Number::kNotFinite;
}

// Decimal digits only; false when not all digits or above `limit`.
bool parse_index(const char* begin, const char* end, uint64_t& out) {
  if (begin == end || end - begin > 19) return false;
  for (const char* p = begin; p < end; ++p)
    if (*p < '0' || *p > '9') return false;
  const std::from_chars_result r = std::from_chars(begin, end, out);
  return r.ec == std::errc() && r.ptr == end;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
typedef std::unique_ptr<std::FILE, FileCloser> File;

bool file_failure(ReadFailure& failure, int errno_value, const std::string& message) {
  failure.kind = ReadFailure::kFile;
  failure.errno_value = errno_value;
  failure.message = message + ": " + std::strerror(errno_value);
  return false;
}

// Opens `path` for reading; a directory is refused with EISDIR. `size` gets
// the size of a regular file, 0 otherwise.
File open_for_reading(const std::string& path, const char* what, std::size_t& size,
                      ReadFailure& failure) {
  size = 0;
  errno = 0;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    file_failure(failure, errno != 0 ? errno : EIO,
                 std::string("cannot open the ") + what + " " + path);
    return f;
  }
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) {
    file_failure(failure, errno != 0 ? errno : EIO,
                 std::string("cannot open the ") + what + " " + path);
    return File();
  }
  if (S_ISDIR(st.st_mode)) {
    file_failure(failure, EISDIR, std::string("the ") + what + " " + path + " is a directory");
    return File();
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  return f;
}

// Feeds the whole file to `parser` in blocks of 16 MiB, then finishes it.
template <class Parser>
bool parse_file(std::FILE* f, const std::string& path, const char* what, std::size_t size,
                Parser& parser, ReadFailure& failure) {
  // A regular file's size, plus one byte to see its end; 64 KiB for a pipe.
  std::vector<char> buffer(size > 0 ? std::min<std::size_t>(std::size_t(1) << 24, size + 1)
                                    : std::size_t(1) << 16);
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
    if (got == 0) {
      if (std::ferror(f))
        return file_failure(failure, errno != 0 ? errno : EIO,
                            std::string("cannot read the ") + what + " " + path);
      break;
    }
    if (!parser.feed(buffer.data(), got)) {
      failure = parser.failure();
      return false;
    }
  }
  if (!parser.finish()) {
    failure = parser.failure();
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Q file

QTextParser::QTextParser(const std::string& path, std::size_t n, std::vector<uint32_t>& I,
                         std::vector<uint32_t>& J, std::vector<double>& S, std::size_t first_line)
    : path_(path),
      n_(n),
      I_(I),
      J_(J),
      S_(S),
      has_diagonal_(n, false),
      first_line_(first_line),
      line_no_(first_line) {}

bool QTextParser::fail(const std::string& what) {
  failure_.kind = ReadFailure::kFormat;
  failure_.errno_value = 0;
  failure_.message = "Q file " + path_ + ", " + what;
  return false;
}

bool QTextParser::feed(const char* data, std::size_t size) {
  if (failure_.kind != ReadFailure::kNone) return false;
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char* stop = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* line_end = stop != nullptr ? stop : end;
    if (pending_.size() + static_cast<std::size_t>(line_end - p) > kMaxResultField + 1) {
      // The same excerpt however the line was split into pieces.
      std::string start = pending_;
      start.append(p, std::min<std::size_t>(line_end - p, 64));
      return fail("line " + std::to_string(line_no_ + 1) + ": longer than " +
                  std::to_string(kMaxResultField) + " bytes: " + quoted(start));
    }
    if (stop == nullptr) {
      pending_.append(p, end);  // finished by a later piece
      return true;
    }
    ++line_no_;
    bool ok;
    if (pending_.empty()) {
      ok = parse_line(p, stop);
    } else {
      pending_.append(p, stop);
      ok = parse_line(pending_.data(), pending_.data() + pending_.size());
      pending_.clear();
    }
    if (!ok) return false;
    p = stop + 1;
  }
  return true;
}

bool QTextParser::parse_line(const char* begin, const char* end) {
  if (end > begin && end[-1] == '\r') --end;
  if (static_cast<std::size_t>(end - begin) > kMaxResultField)
    return fail("line " + std::to_string(line_no_) + ": longer than " +
                std::to_string(kMaxResultField) + " bytes: " + quoted(begin, end));
  const char* field[3][2];
  int count = 0;
  for (const char* p = begin; p < end;) {
    while (p < end && is_blank(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !is_blank(*p)) ++p;
    if (count < 3) {
      field[count][0] = start;
      field[count][1] = p;
    }
    ++count;
  }
  if (count == 0) return true;  // an empty or blank line
  const std::string where = "line " + std::to_string(line_no_) + ": ";
  if (count != 3)
    return fail(where + std::to_string(count) + (count == 1 ? " field" : " fields") +
                ", expected \"i j value\": " + quoted(begin, end));
  uint64_t index[2];
  const char* names[2] = {"row", "column"};
  for (int k = 0; k < 2; ++k) {
    if (!parse_index(field[k][0], field[k][1], index[k]))
      return fail(where + names[k] + " index " + quoted(field[k][0], field[k][1]) +
                  " is not a whole number of decimal digits");
    if (index[k] < 1 || index[k] > n_)
      return fail(where + names[k] + " index " + std::to_string(index[k]) + " is outside 1.." +
                  std::to_string(n_) + " (the B file holds " + std::to_string(n_) + " values)");
  }
  double v;
  switch (parse_number(field[2][0], field[2][1], v)) {
    case Number::kNotNumber:
      return fail(where + "value " + quoted(field[2][0], field[2][1]) + " is not a number");
    case Number::kNotFinite:
      return fail(where + "value " + quoted(field[2][0], field[2][1]) + " is not a finite number");
    case Number::kOk:
      break;
  }
  I_.push_back(static_cast<uint32_t>(index[0]));
  J_.push_back(static_cast<uint32_t>(index[1]));
  S_.push_back(v);
  ++triplets_;
  if (index[0] == index[1]) has_diagonal_[index[0] - 1] = true;
  return true;
}

bool QTextParser::end_of_text() {
  if (failure_.kind != ReadFailure::kNone) return false;
  if (!pending_.empty()) {
    const char* b = pending_.data();
    const char* e = b + pending_.size();
    if (e > b && e[-1] == '\r') --e;
    while (b < e && is_blank(*b)) ++b;
    if (b < e)
      return fail("line " + std::to_string(line_no_ + 1) +
                  ": the file ends inside this line, without its line end (cut short?): " +
                  quoted(pending_));
    pending_.clear();
  }
  return true;
}

namespace {

// The checks of a whole Q file after its last line: some triplet, and the
// diagonal element of every row.
bool check_rows(const std::string& path, std::size_t n, std::size_t triplets,
                const std::vector<bool>& has_diagonal, ReadFailure& failure) {
  std::string what;
  if (triplets == 0 && n > 0) {
    what = "holds no triplet, but the B file holds " + std::to_string(n) + " values";
  } else {
    for (std::size_t r = 0; r < n && what.empty(); ++r)
      if (!has_diagonal[r])
        what = "row " + std::to_string(r + 1) + " has no diagonal element \"" +
               std::to_string(r + 1) + " " + std::to_string(r + 1) +
               " value\" (harvo writes one for every row, last): the file is cut short "
               "or not a Q file of harvo";
  }
  if (what.empty()) return true;
  failure.kind = ReadFailure::kFormat;
  failure.errno_value = 0;
  failure.message = "Q file " + path + ", " + what;
  return false;
}

}  // namespace

bool QTextParser::finish() {
  if (!end_of_text()) return false;
  if (!check_rows(path_, n_, triplets_, has_diagonal_, failure_)) return false;
  std::vector<bool>().swap(has_diagonal_);
  return true;
}

// ---------------------------------------------------------------- B file

BTextParser::BTextParser(const std::string& path, std::vector<double>& values)
    : path_(path), values_(values) {}

bool BTextParser::fail(const std::string& what) {
  failure_.kind = ReadFailure::kFormat;
  failure_.errno_value = 0;
  failure_.message = "B file " + path_ + ", " + what;
  return false;
}

bool BTextParser::end_field() {
  const std::string where = "value " + std::to_string(count_ + 1) + " ";
  double v;
  switch (parse_number(field_.data(), field_.data() + field_.size(), v)) {
    case Number::kNotNumber:
      return fail(where + quoted(field_) + " is not a number");
    case Number::kNotFinite:
      return fail(where + quoted(field_) + " is not a finite number");
    case Number::kOk:
      break;
  }
  if (!(v > 0.0))
    return fail(where + quoted(field_) + " is not greater than 0 (every value is an area)");
  if (count_ == static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    return fail("more than 2147483647 values");
  values_.push_back(v);
  ++count_;
  field_.clear();
  return true;
}

bool BTextParser::feed(const char* data, std::size_t size) {
  if (failure_.kind != ReadFailure::kNone) return false;
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char c = *p;
    if (after_cr_ && c != '\n')
      return fail("line " + std::to_string(line_no_) +
                  ": a carriage return inside the line, not before its line end");
    after_cr_ = false;
    if (is_blank(c) || c == '\r' || c == '\n') {
      if (!field_.empty() && !end_field()) return false;
      if (c == '\n') ++line_no_;
      if (c == '\r') after_cr_ = true;
      ++p;
      continue;
    }
    // A run of field bytes.
    const char* start = p;
    while (p < end && !is_blank(*p) && *p != '\r' && *p != '\n') ++p;
    if (line_no_ > 1)
      return fail("line " + std::to_string(line_no_) +
                  ": text after the first line, expected all values on the first line");
    if (field_.size() + static_cast<std::size_t>(p - start) > kMaxResultField) {
      field_.append(start, p);
      return fail("value " + std::to_string(count_ + 1) + ": longer than " +
                  std::to_string(kMaxResultField) + " bytes: " + quoted(field_));
    }
    field_.append(start, p);
  }
  return true;
}

bool BTextParser::finish() {
  if (failure_.kind != ReadFailure::kNone) return false;
  if (!field_.empty())
    return fail("value " + std::to_string(count_ + 1) + " " + quoted(field_) +
                ": the file ends inside this value, which harvo follows by a space "
                "(cut short?)");
  return true;
}

// ---------------------------------------------------------------- files

namespace {

// read_b_file of the file `f` opened at `path`, `size` bytes.
bool read_b_opened(std::FILE* f, const std::string& path, std::size_t size,
                   std::vector<double>& values, ReadFailure& failure) {
  values.clear();
  values.reserve(size / 24);  // "%4.20f " of areas below 1000
  BTextParser parser(path, values);
  return parse_file(f, path, "B file", size, parser, failure);
}

}  // namespace

bool read_b_file(const std::string& path, std::vector<double>& values, ReadFailure& failure) {
  values.clear();
  failure = ReadFailure();
  std::size_t size;
  File f = open_for_reading(path, "B file", size, failure);
  if (!f) return false;
  return read_b_opened(f.get(), path, size, values, failure);
}

namespace {

// One part of a Q file, [begin, end), parsed on a thread of its own.
struct QPart {
  std::size_t begin = 0, end = 0;
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  std::size_t lines = 0;
  std::vector<bool> diagonals;
  int read_errno = 0;  // a failed pread
  bool ok = false;
};

// Parses part [begin, end) of the file `fd` with lines counted from
// first_line + 1; `last` when the part ends the file.
void parse_part(int fd, const std::string& path, std::size_t n, std::size_t first_line, bool last,
                QPart& part, ReadFailure& failure) {
  QTextParser parser(path, n, part.I, part.J, part.S, first_line);
  const std::size_t block = std::size_t(1) << 24;
  std::vector<char> buffer(std::min(block, part.end - part.begin));
  for (std::size_t at = part.begin; at < part.end;) {
    const ssize_t got =
        pread(fd, buffer.data(), std::min(buffer.size(), part.end - at), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      part.read_errno = got < 0 ? errno : EIO;
      return;
    }
    if (!parser.feed(buffer.data(), static_cast<std::size_t>(got))) {
      failure = parser.failure();
      return;
    }
    at += static_cast<std::size_t>(got);
  }
  // A part before the last ends just after a line end.
  if (last && !parser.end_of_text()) {
    failure = parser.failure();
    return;
  }
  part.lines = parser.lines();
  part.diagonals = parser.diagonals();
  part.ok = true;
}

// The parallel read of a regular Q file of `size` bytes (see read_q_file).
bool read_q_parts(std::FILE* f, const std::string& path, std::size_t n, std::size_t size,
                  unsigned threads, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                  std::vector<double>& S, ReadFailure& failure) {
  const int fd = fileno(f);
  // Part boundaries just after the first line end at or after k size / T;
  // none where no line end follows within a line's length.
  std::vector<std::size_t> cut = {0};
  {
    std::vector<char> window(kMaxResultField + 2);
    for (unsigned k = 1; k < threads; ++k) {
      const std::size_t from = std::max(cut.back() + 1, size / threads * k);
      if (from >= size) break;
      const ssize_t got = pread(fd, window.data(), window.size(), static_cast<off_t>(from - 1));
      if (got <= 0) break;  // the parts' own reads report a failure
      const char* nl = static_cast<const char*>(std::memchr(window.data(), '\n', got));
      if (nl == nullptr) continue;
      const std::size_t at = from + static_cast<std::size_t>(nl - window.data());
      if (at < size && at > cut.back()) cut.push_back(at);
    }
  }
  cut.push_back(size);
  std::vector<QPart> parts(cut.size() - 1);
  std::vector<ReadFailure> failures(parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    parts[k].begin = cut[k];
    parts[k].end = cut[k + 1];
    const std::size_t guess = (cut[k + 1] - cut[k]) / 32;
    parts[k].I.reserve(guess);
    parts[k].J.reserve(guess);
    parts[k].S.reserve(guess);
  }
  // An allocation that fails on a part's thread is std::bad_alloc here.
  run_tasks(parts.size(), [&](std::size_t k) {
    parse_part(fd, path, n, 0, k + 1 == parts.size(), parts[k], failures[k]);
  });
  // The first part in file order that failed gives the message; a format
  // failure is parsed again with its true line numbers.
  std::size_t lines = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    QPart& part = parts[k];
    if (part.read_errno != 0)
      return file_failure(failure, part.read_errno, "cannot read the Q file " + path);
    if (!part.ok) {
      QPart again;
      again.begin = part.begin;
      again.end = part.end;
      parse_part(fd, path, n, lines, k + 1 == parts.size(), again, failure);
      if (again.read_errno != 0)
        return file_failure(failure, again.read_errno, "cannot read the Q file " + path);
      return false;
    }
    lines += part.lines;
  }
  std::size_t total = 0;
  std::vector<bool> diagonals(n, false);
  for (const QPart& part : parts) {
    total += part.S.size();
    for (std::size_t r = 0; r < n; ++r)
      if (part.diagonals[r]) diagonals[r] = true;
  }
  if (!check_rows(path, n, total, diagonals, failure)) return false;
  std::vector<uint32_t>().swap(I);
  std::vector<uint32_t>().swap(J);
  std::vector<double>().swap(S);
  I.reserve(total);
  J.reserve(total);
  S.reserve(total);
  for (QPart& part : parts) {
    I.insert(I.end(), part.I.begin(), part.I.end());
    std::vector<uint32_t>().swap(part.I);
    J.insert(J.end(), part.J.begin(), part.J.end());
    std::vector<uint32_t>().swap(part.J);
    S.insert(S.end(), part.S.begin(), part.S.end());
    std::vector<double>().swap(part.S);
  }
  return true;
}

// read_q_file_in_parts of the file `f` opened at `path`, `size` bytes.
bool read_q_opened(std::FILE* f, const std::string& path, std::size_t size, std::size_t n,
                   std::vector<uint32_t>& I, std::vector<uint32_t>& J, std::vector<double>& S,
                   ReadFailure& failure, std::size_t part_size) {
  if (part_size == 0) part_size = 1;
  const unsigned threads = pool_threads(
      std::min({8u, std::max(1u, std::thread::hardware_concurrency()),
                static_cast<unsigned>(std::min<std::size_t>(size / part_size, 8))}));
  if (threads > 1) return read_q_parts(f, path, n, size, threads, I, J, S, failure);
  // harvo's lines are about 30 to 45 bytes long: reserve for 32-byte lines.
  I.reserve(size / 32);
  J.reserve(size / 32);
  S.reserve(size / 32);
  QTextParser parser(path, n, I, J, S);
  return parse_file(f, path, "Q file", size, parser, failure);
}

// True when the open file `f` is still the file at `path` (a file that is
// not a regular one always counts as such).
bool still_at(std::FILE* f, const std::string& path) {
  struct stat held, named;
  if (fstat(fileno(f), &held) != 0 || !S_ISREG(held.st_mode)) return true;
  return stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

namespace {

// A Q index above the B file's count, in a pair written together, most
// likely means a B file cut short (B ends with a space, so a cut after one
// looks whole): the failure then names the B file first.
void blame_short_b(const std::string& b_path, std::size_t n, ReadFailure& failure) {
  const std::string outside = " is outside 1..";
  const std::size_t at = failure.message.find(outside);
  if (failure.kind != ReadFailure::kFormat || at == std::string::npos) return;
  std::size_t digits = at;
  while (digits > 0 && failure.message[digits - 1] >= '0' && failure.message[digits - 1] <= '9')
    --digits;
  if (digits == at || std::strtoull(failure.message.c_str() + digits, nullptr, 10) <= n) return;
  failure.path = b_path;
  failure.message = "B file " + printable_path(b_path) + " holds " + std::to_string(n) +
                    " values, too few for its Q file (" + failure.message +
                    "): the B file may be cut short";
}

}  // namespace

bool read_result_pair(const std::string& q_path, const std::string& b_path,
                      std::vector<double>& B, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                      std::vector<double>& S, ReadFailure& failure,
                      const std::function<bool(const std::vector<double>&, std::string&)>& check_b) {
  B.clear();
  I.clear();
  J.clear();
  S.clear();
  for (int attempt = 0;; ++attempt) {
    failure = ReadFailure();
    std::size_t b_size = 0, q_size = 0;
    File b = open_for_reading(b_path, "B file", b_size, failure);
    if (!b) {
      failure.path = b_path;
      return false;
    }
    File q = open_for_reading(q_path, "Q file", q_size, failure);
    if (!q) {
      failure.path = q_path;
      return false;
    }
    // Neither file is part of an interrupted set ...
    for (const std::string* path : {&b_path, &q_path}) {
      std::string program, record;
      if (interrupted_commit(*path, program, record)) {
        failure.kind = ReadFailure::kInterrupted;
        failure.path = *path;
        failure.message = "the " + std::string(path == &b_path ? "B" : "Q") + " file " + *path +
                          " may not match the files written with it: a run of " + program +
                          " was interrupted while it put them in place (its record " + record +
                          " is still there); run " + program + " again to write them anew";
        for (char& c : failure.message)  // one line, whatever the paths hold
          if (c == '\n' || c == '\r') c = ' ';
        return false;
      }
    }
    // ... and both are still the files at their paths, so no commit came
    // between the two opens: the pair is one run's.
    if ((!still_at(b.get(), b_path) || !still_at(q.get(), q_path)) && attempt < 100) continue;
    if (!read_b_opened(b.get(), b_path, b_size, B, failure)) {
      failure.path = b_path;
      return false;
    }
    std::string error;
    if (check_b && !check_b(B, error)) {
      failure.kind = ReadFailure::kFormat;
      failure.path = b_path;
      failure.message = error;
      return false;
    }
    if (!read_q_opened(q.get(), q_path, q_size, B.size(), I, J, S, failure, kQFilePartSize)) {
      failure.path = q_path;
      blame_short_b(b_path, B.size(), failure);
      return false;
    }
    return true;
  }
}

bool read_q_file(const std::string& path, std::size_t n, std::vector<uint32_t>& I,
                 std::vector<uint32_t>& J, std::vector<double>& S, ReadFailure& failure) {
  return read_q_file_in_parts(path, n, I, J, S, failure, kQFilePartSize);
}

bool read_q_file_in_parts(const std::string& path, std::size_t n, std::vector<uint32_t>& I,
                          std::vector<uint32_t>& J, std::vector<double>& S, ReadFailure& failure,
                          std::size_t part_size) {
  I.clear();
  J.clear();
  S.clear();
  failure = ReadFailure();
  std::size_t size;
  File f = open_for_reading(path, "Q file", size, failure);
  if (!f) return false;
  return read_q_opened(f.get(), path, size, n, I, J, S, failure, part_size);
}

}  // namespace harvo
