// Text input and output of harvo-eigs: the Q and B files read through the
// library's strict reader (result_reader.h), and writers of the computed
// eigenvalues and eigenvectors.
//
// Every routine returns true on success; on failure it returns false and puts
// one line into `error` that names the file and, where there is one, the line
// or value number and the offending text. None of them prints anything.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace harvo::eigs {

// The triplets of a Q file, 0-based, in file order; repeated (i, j) entries
// are kept as separate triplets (the caller sums them).
struct QTriplets {
  std::vector<int> row, col;  // 0-based indices
  std::vector<double> value;  // as read
  int n = 0;                  // largest 1-based index seen (rows and columns)
};

// Reads a Q triplet file checked against n = the number of B values, as
// harvo::read_q_file does (every index in 1..n, every value finite, every
// row's diagonal present, ...), and converts it to 0-based QTriplets (n set
// to n, as every row holds its diagonal). Cost: one pass over the file;
// 16 bytes per triplet, 24 for a moment while converting.
bool read_q_file(const std::string& path, int n, QTriplets& q, std::string& error);

// Largest max(B) / min(B) that harvo-eigs solves. The scaling by B^{-1/2}
// spreads the matrix over as many orders of magnitude as B; on a 2,000-point
// sphere with three areas scaled down the eigenvalues stay within 1e-11 up
// to a ratio of 5e10, are wrong by 1 % at 5e14 and are noise from 1e16 on
// (at 1e200 the iteration fails). Refusing above 1e10 keeps a margin.
constexpr double kMaxWeightRatio = 1e10;

// Reads a B value row file as harvo::read_b_file does (finite positive
// values on one line), and also refuses an empty file and weights whose
// ratio max / min exceeds kMaxWeightRatio (naming both values).
bool read_b_file(const std::string& path, std::vector<double>& b, std::string& error);

// The checks of read_b_file after the reading: fails on no value or on
// weights whose ratio exceeds kMaxWeightRatio; `path` is named in `error`.
bool check_b_values(const std::vector<double>& b, const std::string& path, std::string& error);

// The ratio check of read_b_file on weights from elsewhere: fails when
// max(b) / min(b) > kMaxWeightRatio, with "WHAT span too many orders of
// magnitude: ..." naming both values (1-based). b must hold positive values.
bool check_weight_ratio(const std::vector<double>& b, const std::string& what, std::string& error);

// Writes the values one per line with "%.17g". Fails (with the path) when the
// file cannot be written in full.
bool write_eigenvalues(const std::string& path, const std::vector<double>& values,
                       std::string& error);

// Writes an n x k column-major matrix (entry (i, j) at vectors[j*n + i]) as n
// lines of k values, "%.17g" separated by single spaces. Fails (with the path)
// when the file cannot be written in full or vectors.size() != n*k.
bool write_eigenvectors(const std::string& path, const std::vector<double>& vectors, std::size_t n,
                        std::size_t k, std::string& error);

}  // namespace harvo::eigs
