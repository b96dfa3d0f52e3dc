// Readers of harvo's result files: the Q triplet file and the B value row
// file, strict about their content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Why a read failed: kOpen with the errno of the failed open or read, kFormat
// with a one-line message naming the file and the line or value.
struct ReadError {
  enum Kind { kNone, kOpen, kFormat } kind = kNone;
  int errno_value = 0;
  std::string message;
};

// Reads a value row file: numbers separated by spaces (tabs, line ends and
// carriage returns are accepted as separators too), as harvo writes B with
// "%4.20f " per value. Every field must be a whole number in C's fixed or
// exponent notation (or inf/nan); a bad field is reported by its position,
// counted from 1, and its text. Returns false and fills `error` on failure.
bool read_value_row(const char* path, std::vector<double>& values, ReadError& error);

// Reads a triplet file: lines "i j value" with 1-based indices in 1..n and a
// number, fields separated by blanks, as harvo writes Q with "%d %d %4.20f\n".
// Appends to I, J and S in file order. A line that is empty, has other than
// three fields, an index that is not a decimal integer in 1..n or a value
// that is not a number is reported by its line number (from 1) and text.
// The file is read in blocks of 16 MiB, so memory stays at the triplets
// (16 bytes each). Returns false and fills `error` on failure.
bool read_triplet_file(const char* path, std::size_t n, std::vector<uint32_t>& I,
                       std::vector<uint32_t>& J, std::vector<double>& S, ReadError& error);
