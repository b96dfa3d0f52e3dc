// Text input and output of harvo-eigs: strict readers of the Q triplet file
// and the B value row file that harvo writes, and writers of the computed
// eigenvalues and eigenvectors.
//
// Every routine returns true on success; on failure it returns false and puts
// one line into `error` that names the file and, where there is one, the line
// or value number and the offending text. None of them prints anything.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace harvo_eigs {

// The triplets of a Q file, 0-based, in file order; repeated (i, j) entries
// are kept as separate triplets (the caller sums them).
struct QTriplets {
  std::vector<int> row, col;   // 0-based indices
  std::vector<double> value;   // as read
  int n = 0;                   // largest 1-based index seen (rows and columns)
};

// Reads a Q triplet file: one line "i j value" per stored element, i and j
// 1-based decimal integers, value a finite decimal number, separated by one
// or more spaces or tabs; a "\r" before the line end is allowed and empty
// lines are skipped. Anything else (a missing or extra field, a sign or
// fraction in an index, a value that is not a whole finite number) fails with
// the line number. Indices must lie in 1..max_index (when max_index > 0) or
// 1..2^31-1 otherwise; the first one outside fails with its line number.
// Fails too on a file that cannot be opened or holds no triplet.
// Cost: one pass over the file; 16 bytes per triplet.
bool read_q_file(const std::string& path, int max_index, QTriplets& q,
                 std::string& error);

// Reads a B value row file: finite numbers separated by spaces or tabs on its
// first line (a trailing space and line end are allowed, as harvo writes one
// space after every value and no line end). Fails on a file that cannot be
// opened, an empty first line, a field that is not a whole number (with its
// 1-based position), any text after the first line, and on a value that is
// not finite or not positive (with its position and text): the weights are
// areas and the solver divides by their square roots.
bool read_b_file(const std::string& path, std::vector<double>& b,
                 std::string& error);

// Writes the values one per line with "%.17g". Fails (with the path) when the
// file cannot be written in full.
bool write_eigenvalues(const std::string& path,
                       const std::vector<double>& values, std::string& error);

// Writes an n x k column-major matrix (entry (i, j) at vectors[j*n + i]) as n
// lines of k values, "%.17g" separated by single spaces. Fails (with the path)
// when the file cannot be written in full or vectors.size() != n*k.
bool write_eigenvectors(const std::string& path,
                        const std::vector<double>& vectors, std::size_t n,
                        std::size_t k, std::string& error);

}  // namespace harvo_eigs
