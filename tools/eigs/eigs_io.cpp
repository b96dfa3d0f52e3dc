// Strict readers of Q and B files and writers of the spectrum.
#include "eigs_io.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

namespace harvo_eigs {
namespace {

// A carriage return is not a blank, so the readers have to take it off the line end themselves.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits [begin, end) at runs of spaces and tabs into at most max_fields
// fields; returns the number of fields found (may exceed max_fields, the
// extra ones are counted but not stored).
std::size_t split(const char* begin, const char* end, const char** field_begin,
                  const char** field_end, std::size_t max_fields) {
  std::size_t count = 0;
  const char* p = begin;
  while (p < end) {
    while (p < end && is_blank(*p)) ++p;
    // Blanks at the end of the line lead here and do not count as an empty field.
    if (p == end) break;
    const char* start = p;
    while (p < end && !is_blank(*p)) ++p;
    // Keeps the caller's arrays within bounds while the count goes on: "1 2 3 4" with room for 3
    // fields returns 4, which the error message can then report.
    if (count < max_fields) {
      field_begin[count] = start;
      field_end[count] = p;
    }
    ++count;
  }
  return count;
}

// A 1-based index: decimal digits only, at most 2^31-1.
bool parse_index(const char* b, const char* e, std::int64_t& out) {
  // Twelve digits fit in 64 bits, so the conversion cannot overflow. The upper limit itself is
  // checked by the caller.
  if (b == e || e - b > 12) return false;
  // from_chars would accept a minus sign for a signed type, so signs are ruled out here first.
  for (const char* p = b; p < e; ++p)
    if (*p < '0' || *p > '9') return false;
  const auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

// A number that fills the whole field (finite or not: the caller checks).
bool parse_number(const char* b, const char* e, double& out) {
  if (b == e) return false;
  const auto r = std::from_chars(b, e, out);
  // The pointer test refuses a field with text after the number, such as "1.5x". A number outside
  // the range of double sets ec and is refused too.
  return r.ec == std::errc() && r.ptr == e;
}

std::string quoted(const char* b, const char* e) {
  std::string s(b, e);
  // Keeps the error message short when a broken file gives one huge field.
  if (s.size() > 40) s = s.substr(0, 40) + "...";
  return "\"" + s + "\"";
}

}  // namespace

bool read_q_file(const std::string& path, int max_index, QTriplets& q,
                 std::string& error) {
  // Drops earlier content. After a failure q still holds the triplets before the bad line, so it
  // is of use only when the result is true.
  q = QTriplets();
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    error = "cannot open the Q file " + path;
    return false;
  }
  const std::int64_t limit =
      max_index > 0 ? max_index : std::numeric_limits<std::int32_t>::max();
  std::string line;
  std::size_t line_no = 0;
  // These point into the buffer of line and hold only until the next getline.
  const char* fb[3];
  const char* fe[3];
  while (std::getline(in, line)) {
    ++line_no;
    const char* b = line.data();
    const char* e = b + line.size();
    if (e > b && e[-1] == '\r') --e;
    // Only a truly empty line is skipped. One made of blanks goes on to split, which finds 0
    // fields, and the read fails.
    if (e == b) continue;
    const std::string where = "Q file " + path + ", line " + std::to_string(line_no);
    const std::size_t count = split(b, e, fb, fe, 3);
    if (count != 3) {
      error = where + ": " + std::to_string(count) +
              " fields, expected \"i j value\": " + quoted(b, e);
      return false;
    }
    std::int64_t idx[2];
    for (int f = 0; f < 2; ++f) {
      if (!parse_index(fb[f], fe[f], idx[f])) {
        error = where + ": " + (f == 0 ? "row" : "column") +
                " index is not a positive whole number: " + quoted(fb[f], fe[f]);
        return false;
      }
      // With 150 B values, the line "151 1 0.5" fails here as row index 151 outside 1..150. The
      // limit never exceeds the range of int, so the casts below lose nothing.
      if (idx[f] < 1 || idx[f] > limit) {
        error = where + ": " + (f == 0 ? "row" : "column") + " index " +
                std::to_string(idx[f]) + " outside 1.." + std::to_string(limit) +
                (max_index > 0 ? " (the number of B values)" : "");
        return false;
      }
    }
    double v;
    if (!parse_number(fb[2], fe[2], v)) {
      error = where + ": value is not a number: " + quoted(fb[2], fe[2]);
      return false;
    }
    // from_chars reads "inf" and "nan" as numbers, so they are refused here.
    if (!std::isfinite(v)) {
      error = where + ": value is not finite: " + quoted(fb[2], fe[2]);
      return false;
    }
    // "3 5 0.25" is stored as row 2, column 4 and raises n to at least 5. One n serves rows and
    // columns, as the matrix is square.
    q.row.push_back(static_cast<int>(idx[0] - 1));
    q.col.push_back(static_cast<int>(idx[1] - 1));
    q.value.push_back(v);
    if (idx[0] > q.n) q.n = static_cast<int>(idx[0]);
    if (idx[1] > q.n) q.n = static_cast<int>(idx[1]);
  }
  // The loop ends in the same way at the end of the file and on a read error; bad() tells the two
  // apart.
  if (in.bad()) {
    error = "read error in the Q file " + path + " after line " +
            std::to_string(line_no);
    return false;
  }
  if (q.value.empty()) {
    error = "the Q file " + path + " holds no triplet";
    return false;
  }
  return true;
}

bool read_b_file(const std::string& path, std::vector<double>& b,
                 std::string& error) {
  b.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    error = "cannot open the B file " + path;
    return false;
  }
  std::string line;
  // An empty file leaves line empty, which ends in the "holds no value" error below.
  std::getline(in, line);
  const char* p = line.data();
  const char* e = p + line.size();
  if (e > p && e[-1] == '\r') --e;
  while (p < e) {
    while (p < e && is_blank(*p)) ++p;
    if (p == e) break;
    const char* start = p;
    while (p < e && !is_blank(*p)) ++p;
    // Each good value has been added to b by now, so its size plus one is the 1-based position of
    // this value.
    const std::string where =
        "B file " + path + ", value " + std::to_string(b.size() + 1);
    double v;
    if (!parse_number(start, p, v)) {
      error = where + " is not a number: " + quoted(start, p);
      return false;
    }
    // Zero is refused along with negative values.
    if (!std::isfinite(v) || !(v > 0.0)) {
      error = where + " is " + quoted(start, p) +
              ": every B entry must be a finite positive area";
      return false;
    }
    b.push_back(v);
  }
  if (b.empty()) {
    error = "the B file " + path + " holds no value on its first line";
    return false;
  }
  std::size_t line_no = 1;
  while (std::getline(in, line)) {
    ++line_no;
    // Blank lines may follow the values, with or without a carriage return; the first other
    // character fails the read.
    for (char c : line)
      if (!is_blank(c) && c != '\r') {
        error = "B file " + path + ": text on line " + std::to_string(line_no) +
                ", expected all values on the first line";
        return false;
      }
  }
  if (in.bad()) {
    error = "read error in the B file " + path;
    return false;
  }
  return true;
}

namespace {

// Closes the file when a write has failed and the function returns without reaching its own
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

bool write_eigenvalues(const std::string& path,
                       const std::vector<double>& values, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "w"));
  bool ok = f != nullptr;
  // Stops at the first failed write. Seventeen significant digits are enough to read back the same
  // double.
  for (std::size_t k = 0; ok && k < values.size(); ++k)
    ok = std::fprintf(f.get(), "%.17g\n", values[k]) > 0;
  // Buffered text may reach the disk only at the close, so its result counts as well. release()
  // hands the file over, so that it is not closed a second time.
  if (ok) ok = std::fclose(f.release()) == 0;
  if (!ok) error = "cannot write the eigenvalue file " + path;
  return ok;
}

bool write_eigenvectors(const std::string& path,
                        const std::vector<double>& vectors, std::size_t n,
                        std::size_t k, std::string& error) {
  // Checked before fopen, because mode "w" would already have emptied an existing file.
  if (vectors.size() != n * k) {
    error = "eigenvector matrix holds " + std::to_string(vectors.size()) +
            " values, expected " + std::to_string(n) + " x " + std::to_string(k);
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "w"));
  bool ok = f != nullptr;
  for (std::size_t i = 0; ok && i < n; ++i) {
    // Prints one row across the columns: with n = 3 and k = 2, row 1 takes vectors[1] and
    // vectors[4]. The last column ends the line instead of adding a space.
    for (std::size_t j = 0; ok && j < k; ++j)
      ok = std::fprintf(f.get(), j + 1 < k ? "%.17g " : "%.17g\n",
                        vectors[j * n + i]) > 0;
  }
  if (ok) ok = std::fclose(f.release()) == 0;
  if (!ok) error = "cannot write the eigenvector file " + path;
  return ok;
}

}  // namespace harvo_eigs
