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
//
// The same passes can cover a part of the rows only (OperatorPart): a
// program that shares the points among processes (harvo-mpi) gives each
// process the search structures over all points and a range of rows, and
// gathers through the part's callbacks what the whole run takes over all
// points (the spacing terms, the areas before their repair), in index
// order, so that every value has the bits of the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/console_sink.h"
#include "operator/operator_core.h"
#include "operator/slot_runs.h"

namespace harvo {

// What a StreamedOperator computing the rows begin ... end-1 of n points
// needs from the program that runs the other parts, and what it tells it.
// The program derives from it; the calls come from the thread that called
// the operator's method, one at a time, except rows_done (from whichever
// worker hands a block on, still one at a time).
// What the rows will hold, known before they are made (after the spacing
// and the width): a cloud whose average spacing is set by a few far points
// (a stray point far from the scan) gets a width that joins every point to
// every other, and a Q that no disk holds.
struct RowsOutlook {
  std::size_t points = 0;
  double average_spacing = 0;  // the mean of the spacing terms (sets the width)
  double median_spacing = 0;   // their median
  // Points whose spacing term is above kFarSpacing times the median.
  std::size_t far_points = 0;
  // Off-diagonal entries of Q, estimated from the neighbourhoods of up to
  // kSampledRows rows spread evenly over the index range.
  double estimated_entries = 0;
  // True when the width is set by a few far points: the average spacing
  // above kSetByFarPoints times the median, with far points present.
  bool width_set_by_far_points() const;
  static constexpr double kSetByFarPoints = 4.0;
  static constexpr double kFarSpacing = 10.0;
  static constexpr std::size_t kSampledRows = 1000;
};

class OperatorPart {
 public:
  // The part's rows; `run_lines` takes the lines about the whole run (the
  // width, the generator's start lines, the boundary lines), which one of
  // the parts prints.
  OperatorPart(std::size_t begin, std::size_t end, ConsoleSink& run_lines)
      : begin_(begin), end_(end), run_lines_(run_lines) {}
  virtual ~OperatorPart() = default;
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  ConsoleSink& run_lines() const { return run_lines_; }

  // What gather() puts together.
  enum class Gathered { kSpacingTerms, kAreas };
  // Every part's values (`own`: those of this part's rows, end - begin of
  // them) into `all` (sized n on the call) in index order, on every part. False when
  // the run cannot go on (another part failed): the step stops with
  // StatusCode::kStopped.
  virtual bool gather(Gathered what, const std::vector<double>& own, std::vector<double>& all) = 0;

  // The passes over the part's rows (kAreas in areas(); kRows, the rows
  // made again, in write_q, triplets and sorted_rows): pass_begin, then
  // rows_done(done) after each block in order (`done` of the part's rows
  // finished), then pass_end after the last block or when the pass stopped
  // (not when an exception leaves it).
  enum class Pass { kAreas, kRows };
  virtual void pass_begin(Pass) {}
  virtual void rows_done(std::size_t) {}
  virtual void pass_end(Pass) {}

  // In write_q, after the part's off-diagonal lines and before its
  // diagonal lines, with the bytes those will take. False stops the
  // writing (write_q returns false).
  virtual bool diagonal_lines(uint64_t) { return true; }

  // Whether the areas pass measures the part's Q lines for
  // off_diagonal_bytes (a part written in a binary format has no lines).
  virtual bool measures_lines() const { return true; }

 private:
  std::size_t begin_, end_;
  ConsoleSink& run_lines_;
};

class StreamedOperator {
 public:
  // The operator of `vertices` (x, y, z each; they must outlive this object)
  // on `threads` threads (0 counts as 1).
  StreamedOperator(const std::vector<std::vector<double>>& vertices, unsigned threads);
  // The rows part.begin() ... part.end()-1 of the points given by their
  // coordinates column-major (all x, then all y, then all z; checked by the
  // caller: at least kMinimumPoints, finite, in range), on `threads`
  // threads. The cloud and the search structures over all points are built
  // here (the coordinates are released then); `part` must outlive this
  // object. std::bad_alloc propagates.
  StreamedOperator(std::vector<double>&& column_major, OperatorPart& part, unsigned threads);
  ~StreamedOperator();
  StreamedOperator(const StreamedOperator&) = delete;
  StreamedOperator& operator=(const StreamedOperator&) = delete;

  // build_operator's steps up to the repaired areas, with its console lines
  // to `sink` in its order and on its streams (the per-point progress, the
  // rows' messages, the boundary lines) and its statuses: too few points
  // (nothing printed), a coordinate not finite or out of range, a bad
  // spacing, no positive area (one err line each). Allocation failures
  // propagate as std::bad_alloc.
  // A part: the spacing terms and the raw areas gathered through the part
  // (kStopped when it says stop); the rows' messages of the part's rows to
  // `sink` in index order, the lines about the whole run to
  // part.run_lines(), without the assembly's reservation lines, banner and
  // per-point counter; a failure prints nothing (its status has the line).
  // Each row's bytes of Q lines are measured too (off_diagonal_bytes).
  Status areas(ConsoleSink& sink, AssemblyTimes* times = nullptr);

  // Called by areas() once the width is known, before the console lines of
  // the rows and the rows themselves, with their outlook; a status that is
  // not kOk stops areas() with it (its line sent to the sink as areas()
  // sends a failure's). Deterministic: the same outlook for every number of
  // threads, and for a part the outlook of all rows, the same on every part
  // (each is called at the same step, after the spacing terms are
  // gathered, so the parts may agree there).
  typedef std::function<Status(const RowsOutlook&)> BeforeRows;
  void set_before_rows(BeforeRows check) { before_rows_ = std::move(check); }

  // The repaired areas (after areas() succeeded), one per point.
  const std::vector<double>& B() const { return B_; }
  // After areas(): the kernel width, the spacing terms (one per point) and
  // each row's count of other points at squared distance below h^2, as
  // sampling_figure_from_counts takes them (operator/sampling_report.h);
  // for a part, the counts of its rows only.
  const KernelWidth& width() const { return width_; }
  const std::vector<double>& spacing_terms() const { return spacing_terms_; }
  const std::vector<unsigned>& close_counts() const { return close_; }
  // After areas(): each row's back-facing share (HeatKernelRows::
  // back_facing_share with SamplingConstants::kBackFacingSine), as
  // sampling_figure_from_counts takes them; for a part, its rows' only.
  const std::vector<float>& back_facing_shares() const { return back_facing_; }
  // After areas(): each row's rim offset (HeatKernelRows::back_facing_share
  // with SamplingConstants' rim test: 0 off the rim), as
  // sampling_figure_from_counts takes them; for a part, its rows' only.
  const std::vector<float>& rim_offsets() const { return rim_; }
  // After areas() of a whole run (empty for a part): each point's piece of
  // the graph of the pairs closer than h (squared distance below h^2, as
  // the counts), labelled by its smallest point index.
  const std::vector<uint32_t>& close_pieces() const { return close_pieces_; }
  // After areas() of a part (empty for a whole run): the pieces of its
  // rows' pairs closer than h as SharedPieceFinder::links gives them; the
  // links of all parts joined give close_pieces() of the whole run.
  const std::vector<uint32_t>& close_piece_links() const { return close_links_; }

  // Writes Q's lines to the open descriptor fd: the off-diagonal lines of all
  // rows in index order (1-based "%d %d %4.20f\n", save_IJS's bytes), then
  // one diagonal line per row. Whole lines leave in blocks of whole rows.
  // Needs areas() first. Prints nothing. False, with errno set, when a
  // write fails (nothing further is written); std::bad_alloc propagates.
  bool write_q(int fd, AssemblyTimes* times = nullptr);

  // The same lines, of the operator's rows (a part's: the off-diagonal
  // lines of its rows, part.diagonal_lines(), then its diagonal lines),
  // handed to put(text, size) in order, in pieces of whole lines. False
  // when put returned false (nothing further is handed on).
  typedef std::function<bool(const char* text, std::size_t size)> LinePut;
  bool write_q(const LinePut& put, AssemblyTimes* times = nullptr);

  // A part, after areas(): the bytes its off-diagonal lines take in
  // write_q, exactly. The bytes were counted in the areas pass as if every
  // value were below 1 ("0." and twenty decimals); the rows where a value
  // may reach 1 are made again here, on the threads, and their lines
  // measured. `measured_again` gets the number of those rows.
  uint64_t off_diagonal_bytes(uint64_t& measured_again);

  // For a part, the methods below cover its rows: row_sizes()[k] is row
  // part.begin() + k's, and the triplets are those of its rows.
  // The same rows as 1-based triplets appended to I, J, S (those of
  // build_operator: the off-diagonal entries in row order, then the
  // diagonal), the rows computed on the threads. Needs areas() first.
  // Prints nothing; std::bad_alloc propagates.
  void triplets(std::vector<uint32_t>& I, std::vector<uint32_t>& J, std::vector<double>& S);

  // The number of entries of each row of Q (its off-diagonal entries and
  // the diagonal), counted by areas(). Needs areas() first.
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

  // The same rows in blocks of consecutive rows: put(first, end, columns,
  // values, count) with the entries of rows first ... end-1 one after the
  // other (each row's as sorted_rows gives it), called on the threads that
  // made the blocks, in no particular order, several at once (a part: its
  // rows). False when a put returned false (the pass stops soon after; the
  // blocks already being made may still be handed on). Needs areas() first.
  typedef std::function<bool(std::size_t first, std::size_t end, const uint32_t* columns,
                             const double* values, std::size_t count)>
      RowBlockPut;
  bool sorted_row_blocks(const RowBlockPut& put);

  // Row i of Q again, from what areas() kept: its off-diagonal entries
  // (0-based columns in query order, the values of triplets()) into columns
  // and values (cleared first). Needs areas() first; one call at a time.
  // Prints nothing.
  void row(std::size_t i, std::vector<uint32_t>& columns, std::vector<double>& values);

  unsigned threads() const { return threads_; }
  // The first row the operator makes (part.begin() for a part, else 0).
  std::size_t first_row() const { return lo_; }

 private:
  const std::vector<std::vector<double>>* vertices_;  // null for a part
  OperatorPart* part_ = nullptr;
  BeforeRows before_rows_;
  RowsOutlook outlook() const;
  std::size_t lo_ = 0, hi_ = 0;  // the rows: [lo_, hi_)
  unsigned threads_;
  std::unique_ptr<PCloud> cloud_;
  std::unique_ptr<CloudSearch> search_;
  KernelWidth width_;
  std::unique_ptr<HeatKernelRows> rows_;
  std::vector<double> B_;
  std::vector<double> spacing_terms_;
  std::vector<unsigned> close_;
  std::vector<float> back_facing_;
  std::vector<float> rim_;
  std::vector<uint32_t> close_pieces_;
  std::vector<uint32_t> close_links_;
  std::vector<uint32_t> row_size_;  // each row's entries (row_sizes), counted in the areas pass
  std::vector<double> row_sum_;  // each row's off-diagonal sum, during a row pass
  // A part's rows: the bytes of their lines as if every value were below 1,
  // and each row's largest weight (areas pass).
  uint64_t small_bytes_ = 0;
  std::vector<double> largest_;
  // What the areas pass's searches found, for the row passes: each point's
  // slots (CloudSearch), run-coded.
  KeptSlots found_;
  // B in the search's member order (CloudSearch::slot_member), for the rows.
  std::vector<double> member_B_;
  std::unique_ptr<HeatKernelRows> lone_rows_;  // row()'s walker
  std::vector<uint32_t> lone_slots_, lone_members_;
  std::vector<double> lone_weights_;

  // The cloud and the search structures from column-major coordinates.
  void build_search(std::vector<double>& column_major);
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
