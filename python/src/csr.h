// Compressed sparse row form of a triplet matrix, as scipy.sparse.csr_matrix
// holds it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace harvo {

// An n x n matrix in compressed sparse row form: the entries of row r are
// indices/data[indptr[r] .. indptr[r+1]), 0-based columns in ascending order,
// each column at most once.
template <class Index>
struct Csr {
  std::vector<Index> indptr;   // n + 1 offsets
  std::vector<Index> indices;  // column of each entry
  std::vector<double> data;    // value of each entry
};

// Whether 32-bit indices can hold an n x n matrix of `entries` triplets
// (scipy uses int32 whenever they can, and copies wider arrays down to it).
inline bool fits_int32(std::size_t n, std::size_t entries) {
  const std::size_t max32 = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  return n <= max32 && entries <= max32;
}

// Builds the n x n matrix of the 1-based triplets (I[k], J[k], S[k]); every
// index must lie in 1..n (callers check). A pair that occurs more than once
// gets the sum of its values, added in triplet order, so that the result
// does not depend on how the sort breaks ties. Explicit zeros are kept.
// Cost: O(entries log(longest row)) time, one extra triplet-sized array.
template <class Index>
Csr<Index> build_csr(std::size_t n, const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                     const std::vector<double>& S) {
  const std::size_t m = S.size();
  Csr<Index> out;
  out.indptr.assign(n + 1, 0);
  for (std::size_t k = 0; k < m; ++k) ++out.indptr[I[k]];  // row I[k]-1 counted at I[k]
  for (std::size_t r = 0; r < n; ++r) out.indptr[r + 1] += out.indptr[r];

  // Scatter in triplet order: within a row the entries keep their order.
  out.indices.resize(m);
  out.data.resize(m);
  std::vector<Index> next(out.indptr.begin(), out.indptr.end() - 1);
  for (std::size_t k = 0; k < m; ++k) {
    const Index at = next[I[k] - 1]++;
    out.indices[at] = static_cast<Index>(J[k] - 1);
    out.data[at] = S[k];
  }

  // Sort every row by column (stably) and merge repeated columns, compacting
  // towards the front; the write position never passes the read position.
  std::vector<std::pair<Index, double>> row;
  std::size_t write = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t begin = out.indptr[r], end = out.indptr[r + 1];
    row.clear();
    for (std::size_t k = begin; k < end; ++k) row.emplace_back(out.indices[k], out.data[k]);
    std::stable_sort(row.begin(), row.end(),
                     [](const std::pair<Index, double>& a, const std::pair<Index, double>& b) {
                       return a.first < b.first;
                     });
    out.indptr[r] = static_cast<Index>(write);
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0 && row[k].first == row[k - 1].first) {
        out.data[write - 1] += row[k].second;
      } else {
        out.indices[write] = row[k].first;
        out.data[write] = row[k].second;
        ++write;
      }
    }
  }
  out.indptr[n] = static_cast<Index>(write);
  out.indices.resize(write);
  out.indices.shrink_to_fit();
  out.data.resize(write);
  out.data.shrink_to_fit();
  return out;
}

}  // namespace harvo
