// The fill-reducing ordering of harvo-eigs's factor: nested dissection of the
// matrix's graph with METIS, its top levels cut by vertex separators and the
// parts ordered at the same time in processes of their own.
//
// METIS_NodeND orders the graph of a 2e5-point Q (25 M adjacency entries) in
// about 8 s on one core. The first two levels of its recursion are done here
// instead: a vertex separator S splits the graph into A and B (no edge
// between them), the order is that of A, then B, then S, and A and B are
// split once more the same way; the four parts are then ordered by
// METIS_NodeND at the same time, each in a child process (METIS's random
// state is global to the library, so threads would make the order change from
// run to run). On the 2e5 torus: about 3.5 s in all, with 0.2-0.5 % more
// factor entries and about 1 % more flops than METIS_NodeND of the whole
// graph. The depth is fixed and each part gets METIS_NodeND's order of its
// graph however it is run, so the order is the same whatever the number of
// cores; they change only the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace harvo::eigs {

// Whether harvo-eigs was built with METIS's own interface (metis.h); without
// it, nested_dissection fails and the factor's library orders by itself.
bool nested_dissection_available();

// The nested-dissection order of the n x n symmetric matrix whose lower
// triangle is given in compressed columns: column j's row indices are
// row[col_start[j]] .. row[col_start[j + 1] - 1], each in j..n-1 (the
// diagonal may be stored; its entries are ignored). perm[k] is the index
// (0..n-1) placed k-th. Parts of fewer than `min_split` vertices are not
// split further but ordered by METIS_NodeND whole (so a matrix of fewer than
// min_split rows gets METIS_NodeND's own order). Returns false with a
// one-line `error` when METIS is not available, the graph has 2^31 or more
// adjacency entries, or METIS fails (perm is then empty).
bool nested_dissection(std::size_t n, const int64_t* col_start, const int64_t* row,
                       std::vector<int64_t>& perm, std::string& error,
                       std::size_t min_split = 20000);

}  // namespace harvo::eigs
