// The one strict reader of harvo's result files: the Q triplet file and the B
// value row file, as harvo writes them. harvo-eigs and the Python module's
// harvo.load both read through it, so a file is accepted or refused, with
// the same message, by each.
//
// Formats as harvo writes them:
//   Q: one line "i j value\n" per stored element ("%d %d %4.20f\n"), 1-based
//      indices; the off-diagonal elements first, then one diagonal element
//      "i i value" for every row i = 1..n. A pair {i, j} may be stored from
//      one side only.
//   B: all n values on one line, each followed by one space ("%4.20f "), no
//      line end. The B file gives n.
//
// What is accepted (harmless variations) and what is refused (where the data
// would be wrong or incomplete):
//   - Fields are separated by runs of spaces and tabs; a carriage return just
//     before a line feed (or at the very end of the file) is ignored; any
//     other control character is part of a field, so that field is refused.
//   - Q: empty or blank lines are skipped. Every other line must hold exactly
//     three fields: two indices of decimal digits only (no sign, no point) in
//     1..n, and a finite number (decimal or exponent notation, as C's strtod
//     reads it, without a leading "+"; nan, inf and values beyond the range
//     of a double are refused). Every line must end with a line feed, as
//     harvo ends every line: a last line without one was cut short and is
//     refused (a file ending in blanks only is fine). Every row 1..n must
//     hold a diagonal element: harvo writes them last, so a truncated file
//     is refused naming the first row without one. Repeated elements are
//     kept, in file order (the caller sums them).
//   - B: all values on the first line; blank lines may follow, any other
//     text on a later line is refused. Every value must be a finite number
//     greater than 0 (they are areas) and be followed by a space, tab or line
//     end: a file that ends inside a value was cut short and is refused. An
//     empty file (or blanks only) gives n = 0. At most 2^31 - 1 values.
//   - A line (Q) or value (B) longer than 4096 bytes is refused, so memory
//     stays bounded on a file that is not text.
//
// Every routine returns true on success. On failure it returns false and
// fills a ReadFailure: kFile for a file that cannot be opened or read (with
// its errno; EISDIR for a directory), kFormat for malformed content. The
// message is one line (no line end) naming the file and, where there is one,
// the line or value number and the offending text in double quotes (control
// bytes shown as \xNN, long text cut to 60 bytes and "..."). Nothing is
// printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/binary_results.h"

namespace harvo {

struct ReadFailure {
  // kInterrupted: read_result_pair's refusal of a file that an interrupted
  // run left among a half-replaced set of results.
  enum Kind { kNone, kFile, kFormat, kInterrupted } kind = kNone;
  int errno_value = 0;  // kFile: errno of the failed open, stat or read
  std::string message;  // one line; empty when kind == kNone
  std::string path;     // read_result_pair: the file the failure is about
};

// Longest Q line or B value accepted, in bytes (line end not counted).
constexpr std::size_t kMaxResultField = 4096;

// Parses the text of a Q file given in consecutive pieces of any size (a line
// may span pieces): feed() every piece in order, then finish() once. The
// triplets are appended to I, J (1-based, as in the file) and S in file
// order. `path` is only used in messages. After the first failure every call
// returns false and failure() holds the reason. Memory: the triplets
// (16 bytes each), one bit per row and at most one unfinished line.
class QTextParser {
 public:
  // first_line: the lines before the text given (messages count lines from
  // first_line + 1), for a parser of a later part of a file.
  QTextParser(const std::string& path, std::size_t n, std::vector<uint32_t>& I,
              std::vector<uint32_t>& J, std::vector<double>& S, std::size_t first_line = 0);
  bool feed(const char* data, std::size_t size);
  bool finish();
  const ReadFailure& failure() const { return failure_; }

  // For a reader that splits a file into parts, each ending in a line end:
  // the first half of finish() (the text must not end inside a line), the
  // lines completed so far, and which rows got their diagonal element.
  bool end_of_text();
  std::size_t lines() const { return line_no_ - first_line_; }
  const std::vector<bool>& diagonals() const { return has_diagonal_; }

 private:
  bool parse_line(const char* begin, const char* end);
  bool fail(const std::string& what);

  std::string path_;
  std::size_t n_;
  std::vector<uint32_t>& I_;
  std::vector<uint32_t>& J_;
  std::vector<double>& S_;
  std::vector<bool> has_diagonal_;
  std::string pending_;       // the unfinished line at the end of the last piece
  std::size_t first_line_;    // lines before the text given
  std::size_t line_no_;       // lines completed so far, first_line_ included
  std::size_t triplets_ = 0;  // triplets read by this parser
  ReadFailure failure_;
};

// Parses the text of a B file given in consecutive pieces, as QTextParser;
// the values are appended to `values`.
class BTextParser {
 public:
  BTextParser(const std::string& path, std::vector<double>& values);
  bool feed(const char* data, std::size_t size);
  bool finish();
  const ReadFailure& failure() const { return failure_; }

 private:
  bool end_field();
  bool fail(const std::string& what);

  std::string path_;
  std::vector<double>& values_;
  std::string field_;        // the value being read (may span pieces)
  std::size_t line_no_ = 1;  // line of the next byte
  std::size_t count_ = 0;    // values read by this parser
  bool after_cr_ = false;    // the last byte was a carriage return
  ReadFailure failure_;
};

// Reads the B file at `path` into `values` (cleared first); n = values.size().
// Cost: one pass in 16 MiB blocks; 8 bytes per value.
bool read_b_file(const std::string& path, std::vector<double>& values, ReadFailure& failure);

// Reads the Q file at `path`, checked against n (the number of values of the
// B file), into I, J (1-based) and S, cleared first, in file order.
// Cost: one pass in 16 MiB blocks; 16 bytes per triplet, reserved from the
// file size. A regular file of at least 2 x 64 MiB is split at line ends into
// parts read and parsed on up to 8 threads (one per core), each into arrays
// of its own that are then joined (32 bytes per triplet for a moment); the
// result and any message are those of the one-pass read.
bool read_q_file(const std::string& path, std::size_t n, std::vector<uint32_t>& I,
                 std::vector<uint32_t>& J, std::vector<double>& S, ReadFailure& failure);

// Reads a Q file and a B file written together (by harvo, harvo-mpi or
// harvo-eigs --save-qb) as one pair: B into B, then Q checked against n =
// B.size() into I, J and S, as read_b_file and read_q_file do. Both files
// are opened first; the pair is refused (kInterrupted, with a message that
// says which run left it and to run that program again) when either file is
// one of a set of results whose commit was interrupted (interrupted_commit
// in staged_output.h; a commit in progress is waited for), and opened again
// when a commit replaced either file between the two opens, so that the
// files parsed are always one run's pair. check_b, when given, is called on
// the values of B before Q is read; false from it refuses the pair (kFormat)
// with the message it puts into its string. failure.path names the file of
// any failure. Cost: that of the two reads.
bool read_result_pair(const std::string& q_path, const std::string& b_path,
                      std::vector<double>& B, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                      std::vector<double>& S, ReadFailure& failure,
                      const std::function<bool(const std::vector<double>&, std::string&)>&
                          check_b = nullptr);

// Size of a part of a Q file that read_q_file reads on a thread of its own.
constexpr std::size_t kQFilePartSize = std::size_t(1) << 26;  // 64 MiB

// read_q_file with parts of at least part_size bytes (at most 8 parts, one
// per core); read_q_file passes kQFilePartSize. The result and any message
// do not depend on part_size.
bool read_q_file_in_parts(const std::string& path, std::size_t n, std::vector<uint32_t>& I,
                          std::vector<uint32_t>& J, std::vector<double>& S, ReadFailure& failure,
                          std::size_t part_size);

// Q and B from the files of any of harvo's formats, chosen by q_path's
// extension (io/binary_results.h): .npz and .mat hold B too (b_path empty
// or "-"; any other B file is refused), .mtx takes B from the Matrix Market
// array file at b_path, every other name is the text above (read_b_file,
// read_q_file). Q comes back in compressed rows (a pair the text repeats
// holds the sum of its values, added in file order), B as its values.
// Refused with one line, as for text: a file cut short (ZIP entries and
// their CRC-32, Matrix Market entry counts, MAT elements), a wrong shape
// (Q not n x n, B not n values), columns out of range or not ascending, a
// value that is not finite, a row without its diagonal element, a pair
// stored from both sides with different values (Q not symmetric; a pair
// stored from one side only is kept, as harvo writes a few), for a
// symmetric Matrix Market file an entry above the diagonal, and a B value
// not finite or not greater than 0. Runs the checks on `threads` threads
// (0: up to 8). Memory: Q's arrays (12 bytes per entry) and, for a
// deflated npz entry or a MAT-file, a copy of its bytes for a moment.
bool read_results(const std::string& q_path, const std::string& b_path, QRows& q,
                  std::vector<double>& B, ReadFailure& failure, unsigned threads = 0);

// The checks of read_results on Q and B already in memory; `path` names Q
// in the message.
bool check_results(const std::string& path, const QRows& q, const std::vector<double>& B,
                   unsigned threads, ReadFailure& failure);

}  // namespace harvo
