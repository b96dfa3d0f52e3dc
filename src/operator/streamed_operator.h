// The operator of operator_core.h computed on threads and streamed: the Q
// lines go to a file as they are made instead of being held as triplets, so
// the memory is O(n) (the points, the search structures, B, the row sums
// and each row's search result, some tens of bytes). Q and B, and every console line with its
// stream and order, are those of build_operator followed by save_IJS, whatever the number of
// threads.
//
// Two passes over the points, each in blocks on the threads:
//   areas   the rows' areas, the points visited in the search's member
//           order (neighbours in the cache) within parts of the index range;
//           each point's console lines are kept with its index and a part's
//           lines handed on in index order; each row's search result is kept
//           (run-coded slots); then the area repair;
//   lines   each row again in index order, from the kept search result
//           (neighbourhood and weights, no second search), scaled with the
//           repaired areas and formatted on the threads; one writer writes
//           the blocks in order, then the diagonal lines from the row sums.
// The average spacing runs on the threads too, in member order (its terms
// gathered in index order, so the sum has the same bits).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/console_sink.h"
#include "operator/operator_core.h"
#include "operator/slot_runs.h"

namespace harvo {

class StreamedOperator {
 public:
  // The operator of `vertices` (x, y, z each; they must outlive this object)
  // on `threads` threads (0 counts as 1).
  StreamedOperator(const std::vector<std::vector<double>>& vertices, unsigned threads);
  ~StreamedOperator();
  StreamedOperator(const StreamedOperator&) = delete;
  StreamedOperator& operator=(const StreamedOperator&) = delete;

  // build_operator's steps up to the repaired areas, with its console lines
  // to `sink` in its order and on its streams (the per-point progress, the
  // rows' messages, the boundary lines) and its statuses: too few points
  // (nothing printed), a coordinate not finite or out of range, a bad
  // spacing, no positive area (one err line each). Allocation failures
  // propagate as std::bad_alloc.
  Status areas(ConsoleSink& sink, AssemblyTimes* times = nullptr);

  // The repaired areas (after areas() succeeded), one per point.
  const std::vector<double>& B() const { return B_; }
  // After areas(): the kernel width, the spacing terms (one per point) and
  // each row's count of other points at squared distance below h^2, as
  // sampling_figure_from_counts takes them (operator/sampling_report.h).
  const KernelWidth& width() const { return width_; }
  const std::vector<double>& spacing_terms() const { return spacing_terms_; }
  const std::vector<unsigned>& close_counts() const { return close_; }

  // Writes Q's lines to the open descriptor fd: the off-diagonal lines of all
  // rows in index order (1-based "%d %d %4.20f\n", save_IJS's bytes), then
  // one diagonal line per row. Whole lines leave in blocks of whole rows.
  // Needs areas() first. Prints nothing. False, with errno set, when a
  // write fails (nothing further is written); std::bad_alloc propagates.
  bool write_q(int fd, AssemblyTimes* times = nullptr);

  // The same rows as 1-based triplets appended to I, J, S (those of
  // build_operator: the off-diagonal entries in row order, then the
  // diagonal), the rows computed on the threads. Needs areas() first.
  // Prints nothing; std::bad_alloc propagates.
  void triplets(std::vector<uint32_t>& I, std::vector<uint32_t>& J, std::vector<double>& S);

  // The number of entries of each row of Q (its off-diagonal entries and
  // the diagonal), from what areas() found. Needs areas() first.
  std::vector<uint64_t> row_sizes() const;

  // Every row of Q with its columns in ascending order: put(i, columns,
  // values, count) for each row i (0-based columns; the off-diagonal
  // entries and the diagonal, the values of triplets()), called on the
  // threads that made the rows, in no particular order, several at once;
  // count is row_sizes()[i]. Needs areas() first. Prints nothing;
  // std::bad_alloc propagates, as does an exception from put.
  typedef std::function<void(std::size_t i, const uint32_t* columns, const double* values,
                             std::size_t count)>
      RowPut;
  void sorted_rows(const RowPut& put);

  // Row i of Q again, from what areas() kept: its off-diagonal entries
  // (0-based columns in query order, the values of triplets()) into columns
  // and values (cleared first). Needs areas() first; one call at a time.
  // Prints nothing.
  void row(std::size_t i, std::vector<uint32_t>& columns, std::vector<double>& values);

  unsigned threads() const { return threads_; }

 private:
  const std::vector<std::vector<double>>& vertices_;
  unsigned threads_;
  std::unique_ptr<PCloud> cloud_;
  std::unique_ptr<CloudSearch> search_;
  KernelWidth width_;
  std::unique_ptr<HeatKernelRows> rows_;
  std::vector<double> B_;
  std::vector<double> spacing_terms_;
  std::vector<unsigned> close_;
  std::vector<double> row_sum_;  // each row's off-diagonal sum, during a row pass
  // What the areas pass's searches found, for the row passes: each point's
  // slots (CloudSearch), run-coded.
  KeptSlots found_;
  // B in the search's member order (CloudSearch::slot_member), for the rows.
  std::vector<double> member_B_;
  std::unique_ptr<HeatKernelRows> lone_rows_;  // row()'s walker
  std::vector<uint32_t> lone_slots_, lone_members_;
  std::vector<double> lone_weights_;

  // The second pass: every row's neighbours and scaled values, in blocks on
  // the threads. take(slot, i, columns, values) runs on the thread that made
  // row i (slot: the block's storage place, block % window, not in use by
  // another block until emit(slot) returned); emit(slot) runs in block
  // order, false stops the pass (returned). Fills row_sum_.
  typedef std::function<void(std::size_t slot, std::size_t i, const std::vector<uint32_t>& columns,
                             const std::vector<double>& values)>
      RowTaker;
  bool row_pass(const RowTaker& take, const std::function<bool(std::size_t slot)>& emit);
};

}  // namespace harvo
