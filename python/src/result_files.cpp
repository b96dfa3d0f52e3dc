// Block-wise strict parsing of the Q and B files with std::from_chars
// (correctly rounded, locale-free).
#include "result_files.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Turns two kinds of text file into numbers and stops at the first field that breaks the rules.
// One reader loads the whole file and splits it at blanks and line feeds; the other works through
// it a block at a time and hands single lines to the triplet parser, which shares the strict
// double parser with the first. Both open the file through one helper and report through
// ReadError, and what was appended before a bad field stays in the caller's vectors.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// unique_ptr runs this only for a non-null handle, so a failed fopen never reaches fclose, and
// each early return in the readers closes the file.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
typedef std::unique_ptr<std::FILE, FileCloser> File;

File open_for_reading(const char* path, ReadError& error) {
  // Cleared first so that an older error is not reported when fopen fails without setting errno;
  // EIO then stands in.
  errno = 0;
  File f(std::fopen(path, "rb"));
  if (!f) {
    error.kind = ReadError::kOpen;
    error.errno_value = errno != 0 ? errno : EIO;
  }
  return f;
}

// At most 80 characters of [begin, end), for messages.
std::string excerpt(const char* begin, const char* end) {
  const std::size_t size = static_cast<std::size_t>(end - begin);
  if (size <= 80) return std::string(begin, size);
  return std::string(begin, 77) + "...";
}

// from_chars stops at the first character it cannot use, so the test on r.ptr is what refuses
// '1.5x'; leading blanks and a plus sign fail too.
bool parse_double(const char* begin, const char* end, double& out) {
  const std::from_chars_result r = std::from_chars(begin, end, out);
  // Out-of-range text (such as 1e999) is reported as a range error; the
  // files hold only what "%4.20f" prints, so treat it as malformed.
  return r.ec == std::errc() && r.ptr == end;
}

bool parse_index(const char* begin, const char* end, std::size_t n, uint32_t& out) {
  unsigned long long v = 0;
  const std::from_chars_result r = std::from_chars(begin, end, v);
  // The range is checked on the wide value before it is narrowed, as 4294967297 would become 1 in
  // a uint32_t. '3.0' stops at the point and '-1' does not parse as unsigned, so both fail.
  if (r.ec != std::errc() || r.ptr != end || v < 1 || v > n) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Parses one triplet line [begin, end) (no line feed); on failure fills
// `why` with what is wrong.
bool parse_triplet(const char* begin, const char* end, std::size_t n, uint32_t& i,
                   uint32_t& j, double& v, std::string& why) {
  const char* field[3][2];
  int count = 0;
  const char* p = begin;
  while (p < end) {
    while (p < end && is_blank(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !is_blank(*p)) ++p;
    // Tested before storing, since field has room for three; trailing blanks or a carriage return
    // do not count, because the loop breaks at the line's end.
    if (count == 3) {
      why = "more than three fields";
      return false;
    }
    field[count][0] = start;
    field[count][1] = p;
    ++count;
  }
  if (count == 0) {
    why = "empty line";
    return false;
  }
  if (count < 3) {
    why = "fewer than three fields";
    return false;
  }
  const char* names[2] = {"row", "column"};
  uint32_t* targets[2] = {&i, &j};
  for (int k = 0; k < 2; ++k) {
    if (!parse_index(field[k][0], field[k][1], n, *targets[k])) {
      why = std::string(names[k]) + " index '" + excerpt(field[k][0], field[k][1]) +
            "' is not an integer in 1.." + std::to_string(n) + " (the B file holds " +
            std::to_string(n) + " values)";
      return false;
    }
  }
  if (!parse_double(field[2][0], field[2][1], v)) {
    why = "value '" + excerpt(field[2][0], field[2][1]) + "' is not a number";
    return false;
  }
  return true;
}

}  // namespace

bool read_value_row(const char* path, std::vector<double>& values, ReadError& error) {
  File f = open_for_reading(path, error);
  if (!f) return false;
  std::string text;
  char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, got);
  // fread returns 0 both at the end of the file and on an error; without this test a broken read
  // would pass for a shorter file.
  if (std::ferror(f.get())) {
    error.kind = ReadError::kOpen;
    error.errno_value = EIO;
    return false;
  }
  const char* p = text.data();
  const char* end = p + text.size();
  std::size_t position = 0;
  while (p < end) {
    while (p < end && (is_blank(*p) || *p == '\n')) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !is_blank(*p) && *p != '\n') ++p;
    ++position;
    double v;
    if (!parse_double(start, p, v)) {
      error.kind = ReadError::kFormat;
      error.message = std::string(path) + ": value " + std::to_string(position) + " '" +
                      excerpt(start, p) + "' is not a number";
      return false;
    }
    values.push_back(v);
  }
  return true;
}

bool read_triplet_file(const char* path, std::size_t n, std::vector<uint32_t>& I,
                       std::vector<uint32_t>& J, std::vector<double>& S, ReadError& error) {
  File f = open_for_reading(path, error);
  if (!f) return false;
  // harvo's lines are about 30 to 45 bytes long: reserve for 32-byte lines.
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    const long size = std::ftell(f.get());
    if (size > 0) {
      // Only a hint for the capacity: 3,200,000 bytes reserve room for 100,000 more triplets, and
      // a file that cannot seek goes without.
      const std::size_t guess = static_cast<std::size_t>(size) / 32;
      I.reserve(I.size() + guess);
      J.reserve(J.size() + guess);
      S.reserve(S.size() + guess);
    }
    std::rewind(f.get());
  }

  const std::size_t block = 1 << 24;
  std::vector<char> buffer(block);
  std::size_t carried = 0;  // bytes of an unfinished line at the buffer's start
  std::size_t line = 0;
  bool at_end = false;
  while (!at_end) {
    // With no room left, fread would be asked for 0 bytes and its 0 would look like the end of the
    // file.
    if (carried == buffer.size()) buffer.resize(2 * buffer.size());  // a very long line
    const std::size_t got = std::fread(buffer.data() + carried, 1, buffer.size() - carried, f.get());
    if (got == 0) {
      if (std::ferror(f.get())) {
        error.kind = ReadError::kOpen;
        error.errno_value = EIO;
        return false;
      }
      at_end = true;
    }
    const char* p = buffer.data();
    const char* end = p + carried + got;
    while (p < end) {
      const char* stop = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (stop == nullptr) {
        if (!at_end) break;  // finish this line with the next block
        stop = end;          // last line without a line feed
      }
      ++line;
      uint32_t i, j;
      double v;
      std::string why;
      if (!parse_triplet(p, stop, n, i, j, v, why)) {
        error.kind = ReadError::kFormat;
        error.message = std::string(path) + " line " + std::to_string(line) + ": " + why +
                        ": '" + excerpt(p, stop) + "'";
        return false;
      }
      I.push_back(i);
      J.push_back(j);
      S.push_back(v);
      p = stop == end ? end : stop + 1;
    }
    carried = static_cast<std::size_t>(end - p);
    // The unfinished line moves to the front and the next read continues behind it: a block ending
    // in '12 7 0.' carries 7 bytes. The two ranges can overlap, hence memmove.
    if (carried > 0) std::memmove(buffer.data(), p, carried);
  }
  return true;
}
