// The connected pieces of Q's graph (two points joined where Q holds a
// non-zero value for the pair) and of the points themselves, and the line
// that says when Q falls into more pieces than its points form: every piece
// of Q adds an eigenvalue 0 to the spectrum of Q v = lambda B v.
//
// The pieces the points form: those of the default operator's neighbourhood
// graph, each point joined to the points that the default kernel's search
// finds within its reach r = 3 h (h twice the average spacing). The default
// operator's Q holds a non-zero value for exactly these pairs (its weights
// stay above exp(-9) within the reach and every repaired area is positive),
// so its graph has, by construction, the pieces its points form; a Q whose
// graph has more (an adaptive kernel narrower than the default one,
// back-facing pairs left out) has cut the surface.
//
// Union-find over the pairs: the pieces, and so every figure below, do not
// depend on the order in which the pairs are visited.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/console_sink.h"

namespace harvo {

// Union-find over n elements, by size with path halving.
class PieceFinder {
 public:
  explicit PieceFinder(std::size_t n);
  std::size_t find(std::size_t i);
  void join(std::size_t i, std::size_t j);
  std::size_t size() const { return parent_.size(); }

 private:
  std::vector<std::size_t> parent_, size_;
};

// Union-find over n elements whose joins may come from several threads at
// once, in any order: each root points to a smaller index, so the pieces
// and their labels (each element's smallest member) are the same whatever
// the order. Joins are lock-free (compare-and-swap on the roots).
class SharedPieceFinder {
 public:
  explicit SharedPieceFinder(std::size_t n);
  void join(uint32_t i, uint32_t j);
  // After the joins (no join running): each element's label, the smallest
  // index of its piece.
  std::vector<uint32_t> labels();
  // After the joins: each element whose label is not itself, with its
  // label, flat (i, label, i, label, ...), in index order: joined into
  // another finder, they give its pieces these ones (harvo-mpi joins the
  // processes' links so).
  std::vector<uint32_t> links();

 private:
  uint32_t find(uint32_t i);
  std::unique_ptr<std::atomic<uint32_t>[]> parent_;
  std::size_t n_;
};

struct GraphPieces {
  std::size_t count = 0;              // connected pieces (0 for no points)
  std::vector<std::size_t> smallest;  // the sizes of the smallest pieces (points),
                                      // ascending, at most kShown of them
  static constexpr std::size_t kShown = 3;
};

// The pieces a finished PieceFinder holds.
GraphPieces pieces_of(PieceFinder& finder);

// The pieces of Q's graph from its triplets: 1-based I[k], J[k] with value
// S[k]; the diagonal, the pairs whose value is 0 and indices outside 1..n
// join nothing.
GraphPieces q_pieces(std::size_t n, const std::vector<uint32_t>& I,
                     const std::vector<uint32_t>& J, const std::vector<double>& S);

// The pieces the points form (see above), the searches on `threads`
// threads (0 counts as 1), the joins in index order. `reach` gets r. A
// cloud the default operator cannot measure (too few points, no usable
// spacing) counts as one piece. Prints nothing.
GraphPieces neighbourhood_pieces(const std::vector<std::vector<double>>& vertices,
                                 unsigned threads, double* reach = nullptr);

// "3, 3 and 8094": the sizes of the smallest pieces.
std::string piece_sizes_text(const GraphPieces& pieces);

// For a Q whose triplets are not the default operator's: nothing when Q's
// graph is in one piece; else the pieces the points form are counted, and
// when Q has more, one line on sink.err (msg::kQPiecesFormat). Returns Q's
// pieces.
GraphPieces report_q_pieces(const std::vector<std::vector<double>>& vertices,
                            const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                            const std::vector<double>& S, unsigned threads, ConsoleSink& sink);

}  // namespace harvo
