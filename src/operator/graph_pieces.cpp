// The pieces of Q's graph and of the points (see graph_pieces.h).
#include "operator/graph_pieces.h"

#include <algorithm>
#include <memory>

#include "operator/heat_kernel_rows.h"
#include "operator/operator_core.h"
#include "base/parallel_blocks.h"
#include "operator/sampling_messages.h"
#include "cloud/point_cloud.h"

namespace harvo {

// Counts connected pieces with union-find, for the graph of Q's triplets and for the graph of
// points within the default kernel's reach, and reports when the first has more. The sequential
// finder serves both counts: pairs are joined, then pieces_of turns the roots into a count and the
// smallest sizes. The neighbourhood searches run in parallel blocks, but their joins go through
// one finder in block order. The shared finder is a separate variant for concurrent joins, whose
// labels are read once the joins are over.
PieceFinder::PieceFinder(std::size_t n) : parent_(n), size_(n, 1) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::size_t PieceFinder::find(std::size_t i) {
  while (parent_[i] != i) {
    // Each visited element is relinked to its grandparent, which shortens later walks without a
    // second pass.
    parent_[i] = parent_[parent_[i]];
    i = parent_[i];
  }
  return i;
}

void PieceFinder::join(std::size_t i, std::size_t j) {
  std::size_t a = find(i), b = find(j);
  if (a == b) return;
  // The larger piece keeps its root, so trees stay shallow; on equal sizes the smaller index wins,
  // e.g. roots 5 and 2 of size 1 leave 2 as root.
  if (size_[a] < size_[b] || (size_[a] == size_[b] && b < a)) std::swap(a, b);
  parent_[b] = a;
  size_[a] += size_[b];
}

SharedPieceFinder::SharedPieceFinder(std::size_t n) : parent_(new std::atomic<uint32_t>[n]), n_(n) {
  for (std::size_t i = 0; i < n; ++i) parent_[i].store(static_cast<uint32_t>(i));
}

uint32_t SharedPieceFinder::find(uint32_t i) {
  for (;;) {
    const uint32_t p = parent_[i].load();
    if (p == i) return i;
    const uint32_t g = parent_[p].load();
    // Path halving: i skips to its grandparent (a smaller index of the same
    // piece) unless another thread moved it meanwhile.
    uint32_t expected = p;
    // The result is ignored on purpose: a failed exchange only loses a shortcut, since g was an
    // ancestor of i anyway.
    if (g != p) parent_[i].compare_exchange_weak(expected, g);
    i = g;
  }
}

void SharedPieceFinder::join(uint32_t i, uint32_t j) {
  for (;;) {
    uint32_t a = find(i), b = find(j);
    if (a == b) return;
    // Links always run from larger to smaller index, so no cycle can form and the final root is
    // the smallest member of its piece.
    if (a < b) std::swap(a, b);
    // The larger root goes under the smaller, if it is still a root.
    uint32_t expected = a;
    // Fails when another thread has already linked a elsewhere; the loop then looks up both roots
    // again, so that thread's link is not overwritten.
    if (parent_[a].compare_exchange_strong(expected, b)) return;
  }
}

std::vector<uint32_t> SharedPieceFinder::labels() {
  std::vector<uint32_t> label(n_);
  for (std::size_t i = 0; i < n_; ++i) label[i] = find(static_cast<uint32_t>(i));
  return label;
}

std::vector<uint32_t> SharedPieceFinder::links() {
  std::vector<uint32_t> pairs;
  for (std::size_t i = 0; i < n_; ++i) {
    const uint32_t label = find(static_cast<uint32_t>(i));
    if (label == i) continue;
    pairs.push_back(static_cast<uint32_t>(i));
    pairs.push_back(label);
  }
  return pairs;
}

GraphPieces pieces_of(PieceFinder& finder) {
  GraphPieces pieces;
  // Each root's count of points, then the counts in ascending order.
  std::vector<std::size_t> per_root(finder.size(), 0), sizes;
  // find() shortens paths as it goes, which is why the finder is taken by non-const reference.
  for (std::size_t i = 0; i < finder.size(); ++i) ++per_root[finder.find(i)];
  for (std::size_t i = 0; i < finder.size(); ++i)
    if (per_root[i] > 0) sizes.push_back(per_root[i]);
  pieces.count = sizes.size();
  std::sort(sizes.begin(), sizes.end());
  // The count was taken before this cut: sizes 3, 3, 10, 8094 give count 4 but keep only 3, 3, 10.
  sizes.resize(std::min(sizes.size(), GraphPieces::kShown));
  pieces.smallest = sizes;
  return pieces;
}

GraphPieces q_pieces(std::size_t n, const std::vector<uint32_t>& I,
                     const std::vector<uint32_t>& J, const std::vector<double>& S) {
  PieceFinder finder(n);
  for (std::size_t k = 0; k < I.size() && k < J.size() && k < S.size(); ++k) {
    // The zero test must come before the subtraction below, where an unsigned 0 - 1 would wrap to
    // a huge index.
    if (I[k] == J[k] || S[k] == 0 || I[k] == 0 || J[k] == 0 || I[k] > n || J[k] > n) continue;
    finder.join(I[k] - 1, J[k] - 1);
  }
  return pieces_of(finder);
}

GraphPieces neighbourhood_pieces(const std::vector<std::vector<double>>& vertices,
                                 unsigned threads, double* reach) {
  if (reach != nullptr) *reach = 0;
  const std::size_t n = vertices.size();
  // Joining everything to point 0 yields one piece; with n = 0 the loop does nothing and the count
  // is 0.
  if (!check_points(vertices).ok()) {
    PieceFinder one(n);
    for (std::size_t i = 1; i < n; ++i) one.join(0, i);
    return pieces_of(one);
  }
  threads = threads > 0 ? threads : 1;
  std::vector<double> flat = column_major_coordinates(vertices);
  PCloud cloud(flat.data(), static_cast<unsigned>(n), 3, threads);
  std::vector<double>().swap(flat);
  CloudSearch search(cloud.points, pool_threads(threads));
  KernelWidth width;
  if (!kernel_width(average_of_spacing_terms(spacing_terms(
                        search, OperatorConstants::kSpacingNeighbours, 0, n)),
                    width)
           .ok()) {
    PieceFinder one(n);
    for (std::size_t i = 1; i < n; ++i) one.join(0, i);
    return pieces_of(one);
  }
  if (reach != nullptr) *reach = width.h * width.rho;
  // The searches in blocks on the threads, the joins in block order.
  constexpr std::size_t kBlock = 256;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // Results live in window slots reused modulo window, so a block's slot must be joined before
  // block + window overwrites it.
  const std::size_t window = 4 * static_cast<std::size_t>(threads);
  HeatKernelRows first(search, width.h, width.rho);
  std::vector<std::unique_ptr<HeatKernelRows>> walkers(threads);
  std::vector<std::vector<uint32_t>> found(window), starts(window);
  PieceFinder finder(n);
  run_blocks(
      blocks, threads, window,
      [&](std::size_t block, unsigned worker) {
        // Each worker gets its own copy on first use, because query() writes into the object's
        // buffers; the copies share the search and the coordinates.
        if (!walkers[worker]) walkers[worker] = std::make_unique<HeatKernelRows>(first);
        HeatKernelRows& rows = *walkers[worker];
        std::vector<uint32_t>& mine = found[block % window];
        std::vector<uint32_t>& at = starts[block % window];
        mine.clear();
        at.clear();
        for (std::size_t i = block * kBlock; i < std::min(n, (block + 1) * kBlock); ++i) {
          rows.query(static_cast<uint32_t>(i));
          at.push_back(static_cast<uint32_t>(mine.size()));
          const std::vector<uint32_t>& near = rows.neighbours();
          mine.insert(mine.end(), near.begin(), near.end());
        }
        // The closing offset lets the join loop read point k's neighbours as at[k] to at[k + 1],
        // for the last point too.
        at.push_back(static_cast<uint32_t>(mine.size()));
      },
      [&](std::size_t block) {
        const std::vector<uint32_t>& mine = found[block % window];
        const std::vector<uint32_t>& at = starts[block % window];
        // Row k of a block is point block * kBlock + k: block 2, row 5 is point 517. A point's own
        // index among its neighbours is harmless, as join() returns on equal roots.
        for (std::size_t k = 0; k + 1 < at.size(); ++k)
          for (uint32_t m = at[k]; m < at[k + 1]; ++m) finder.join(block * kBlock + k, mine[m]);
        return true;
      });
  return pieces_of(finder);
}

std::string piece_sizes_text(const GraphPieces& pieces) {
  std::string text;
  for (std::size_t k = 0; k < pieces.smallest.size(); ++k) {
    if (k > 0) text += k + 1 == pieces.smallest.size() ? " and " : ", ";
    text += std::to_string(pieces.smallest[k]);
  }
  return text;
}

GraphPieces report_q_pieces(const std::vector<std::vector<double>>& vertices,
                            const std::vector<uint32_t>& I, const std::vector<uint32_t>& J,
                            const std::vector<double>& S, unsigned threads, ConsoleSink& sink) {
  const GraphPieces q = q_pieces(vertices.size(), I, J, S);
  if (q.count <= 1) return q;
  double reach = 0;
  const GraphPieces points = neighbourhood_pieces(vertices, threads, &reach);
  // Equal counts stay silent: a cloud of two distant objects has two pieces in both graphs.
  if (q.count > points.count)
    sink.errf(msg::kQPiecesFormat, q.count, points.count, reach, piece_sizes_text(q).c_str());
  return q;
}

}  // namespace harvo
