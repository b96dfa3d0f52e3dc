// The threaded, streamed operator (see streamed_operator.h).
#include "laplace/streamed_operator.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "io/staged_output.h"
#include "laplace/messages.h"
#include "laplace/parallel_blocks.h"
#include "laplace/slot_runs.h"
#include "linalg/writers.h"

namespace harvo {

namespace {

typedef std::chrono::steady_clock Clock;

// Points per block: small enough that the threads share the work evenly,
// large enough that handing a block on costs nothing beside it.
const std::size_t kSpacingBlock = 2048;
// Also fixes the layout of the stored slots: found_ has one byte string per kAreaBlock points, and
// row_pass locates a row by dividing by this constant. kLineBlock may differ from it.
const std::size_t kAreaBlock = 128;
const std::size_t kLineBlock = 128;
const std::size_t kDiagonalBlock = 16384;
// Bytes of Q between two requests to start writing them to the disk.
const off_t kWriteBack = off_t(64) << 20;
// Room for one triplet line (two indices and the longest fixed-point double).
const std::size_t kLongestLine = 400;

// Rounds up so that a partial last block counts: 300 points in blocks of 128 give 427 / 128 = 3.
// No points give no blocks.
std::size_t block_count(std::size_t n, std::size_t block) { return (n + block - 1) / block; }

// Blocks computed ahead of the writer per thread: enough to keep the threads
// busy while one block is written, few enough to bound the memory held.
std::size_t window_for(unsigned threads) { return 4 * static_cast<std::size_t>(threads); }

// A growing text buffer that triplet_line writes into.
struct LineBuffer {
  std::vector<char> bytes;
  std::size_t used = 0;
  // Makes room for a longest line before formatting, since triplet_line writes straight into the
  // array. The size at least doubles on growth, starting at 400 bytes. The position is kept as an
  // offset because a resize may move the bytes.
  void add(int i, int j, double v) {
    if (bytes.size() - used < kLongestLine)
      bytes.resize(std::max(2 * bytes.size(), used + kLongestLine));
    char* const begin = bytes.data();
    used = triplet_line(begin + used, begin + bytes.size(), i, j, v) - begin;
  }
};

// Sums over the walkers, so the stage figures are thread seconds and can exceed the elapsed time
// of the generator stage.
void add_times(GeneratorTimes& to, const GeneratorTimes& t) {
  to.query += t.query;
  to.tangent += t.tangent;
  to.projection += t.projection;
  to.area += t.area;
  to.weights += t.weights;
}

}  // namespace

StreamedOperator::StreamedOperator(const std::vector<std::vector<double>>& vertices,
                                   unsigned threads)
    : vertices_(vertices), threads_(threads > 0 ? threads : 1) {}

StreamedOperator::~StreamedOperator() {}

// Computes the width and the areas, and leaves behind what row_pass needs: rows_, B_, member_B_
// and the encoded neighbour slots in found_ and ends_. It must therefore succeed before write_q or
// triplets is called.
Status StreamedOperator::areas(ConsoleSink& sink, AssemblyTimes* times) {
  Clock::time_point start = Clock::now();
  // Adds the time since the previous lap to one stage and restarts the clock, so consecutive laps
  // leave no gap between them.
  auto lap = [&](double AssemblyTimes::*slot) {
    if (times == nullptr) return;
    const Clock::time_point now = Clock::now();
    times->*slot += std::chrono::duration<double>(now - start).count();
    start = now;
  };
  auto fail = [&](Status status) {
    sink.err(status.message + "\n");
    return status;
  };

  const std::size_t n = vertices_.size();
  Status status = check_points(vertices_);
  if (!status.ok())  // too few points: the callers say it in their own words
    return status.code == StatusCode::kTooFewPoints ? status : fail(status);

  {
    std::vector<double> flat = column_major_coordinates(vertices_);
    cloud_ = std::make_unique<PCloud>(flat.data(), static_cast<unsigned>(n), 3);
  }
  search_ = std::make_unique<CloudSearch>(cloud_->points, pool_threads(threads_));
  // start is not moved here, so the spacing lap below includes the time of building the search as
  // well.
  if (times != nullptr)
    times->search += std::chrono::duration<double>(Clock::now() - start).count();

  // The spacing terms in blocks on the threads, summed in index order.
  std::vector<double> terms(n);
  // Each block fills its own range of terms, so the workers need no lock. The end passed for the
  // last block can lie beyond n.
  run_blocks(
      block_count(n, kSpacingBlock), threads_, window_for(threads_),
      [&](std::size_t block, unsigned) {
        const std::size_t begin = block * kSpacingBlock;
        const std::vector<double> part = harvo::spacing_terms(
            *search_, OperatorConstants::kSpacingNeighbours, begin, begin + kSpacingBlock);
        std::copy(part.begin(), part.end(), terms.begin() + begin);
      },
      [](std::size_t) { return true; });
  status = kernel_width(average_of_spacing_terms(terms), width_);
  spacing_terms_ = std::move(terms);
  lap(&AssemblyTimes::spacing);
  if (!status.ok()) return fail(status);

  // The reservation lines of the all-in-memory assembly: nothing is held
  // here, but the console text is the same.
  const unsigned long printed = OperatorConstants::kPrintedReservationPerPoint * n;
  sink.err(msg::kReserveStart);
  sink.errf(msg::kReservedI, printed);
  sink.errf(msg::kReservedJ, printed);
  sink.errf(msg::kReservedS, printed);
  sink.errf(msg::kReservedB, static_cast<unsigned long>(n));
  sink.err(msg::kReserveDone);

  sink.out_line(msg::kGeneratorBanner);
  sink.outf(msg::kWidthFormat, width_.h, width_.rho);
  rows_ = std::make_unique<HeatKernelRows>(*search_, width_.h, width_.rho);
  report_rows_start(*rows_, sink);

  // Everything the workers write to is sized before they start. Each entry then belongs to a
  // single block, and no outer vector is resized during the pass.
  B_.assign(n, 0.0);
  close_.assign(n, 0);
  found_.assign(block_count(n, kAreaBlock), std::vector<uint8_t>());
  ends_.assign(n, 0);
  const double h2 = width_.h * width_.h;
  const std::size_t window = window_for(threads_);
  std::vector<std::unique_ptr<HeatKernelRows>> walkers(threads_);
  std::vector<GeneratorTimes> walker_times(threads_);
  std::vector<RecordingSink> lines(window);
  run_blocks(
      block_count(n, kAreaBlock), threads_, window,
      [&](std::size_t block, unsigned worker) {
        // A query leaves its result inside the object, so each worker copies rows_ on first use
        // instead of sharing it.
        if (!walkers[worker]) {
          walkers[worker] = std::make_unique<HeatKernelRows>(*rows_);
          if (times != nullptr) walkers[worker]->times = &walker_times[worker];
        }
        HeatKernelRows& rows = *walkers[worker];
        // Messages are held per block and replayed by the emit step in block order, so the console
        // text follows the point index whatever the thread timing.
        RecordingSink& text = lines[block % window];
        std::vector<uint8_t>& found = found_[block];
        const std::size_t end = std::min(n, (block + 1) * kAreaBlock);
        for (std::size_t i = block * kAreaBlock; i < end; ++i) {
          text.outf(msg::kProgressFormat, static_cast<int>(i));
          rows.query(static_cast<uint32_t>(i));
          SlotRuns::encode(rows.found_slots(), found);
          // The end of row i within its block's bytes. If the first two rows of a block take 10
          // and 7 bytes, their entries are 10 and 17, and the second row starts at 10.
          ends_[i] = static_cast<uint32_t>(found.size());
          B_[i] = rows.area(static_cast<uint32_t>(i), text);
          // The row's other points closer than h, for the sampling figure.
          close_[i] = static_cast<unsigned>(rows.close_count(static_cast<uint32_t>(i), h2));
        }
        // These bytes stay in memory for the later row passes, so the spare capacity left by
        // growth is given back.
        found.shrink_to_fit();
      },
      [&](std::size_t block) {
        lines[block % window].replay(sink);
        return true;
      });
  sink.out(msg::kProgressEnd);
  if (times != nullptr)
    for (const GeneratorTimes& t : walker_times) add_times(times->stages, t);
  lap(&AssemblyTimes::generator);

  // Must come before member_B_ is filled, as that is a copy of the areas and would otherwise keep
  // the unrepaired values.
  status = repair_areas(B_, &sink);
  if (!status.ok()) return fail(status);
  const std::vector<uint32_t>& member = search_->slot_member();
  member_B_.resize(member.size());
  // Areas laid out by position in slot_member, so that row_pass can look up a neighbour's area by
  // the member position that row() reports.
  for (std::size_t m = 0; m < member.size(); ++m) member_B_[m] = B_[member[m]];
  lap(&AssemblyTimes::finishing);
  return Status();
}

// Rebuilds each row from its stored slots, scales the weights by the areas and passes the row to
// take on a worker thread. Rows of one block arrive in ascending order under one slot number, and
// emit receives that slot, not the block number. The row sums are complete only when the pass has
// ended without a refusal.
bool StreamedOperator::row_pass(const RowTaker& take,
                                const std::function<bool(std::size_t)>& emit) {
  const std::size_t n = B_.size();
  const std::size_t window = window_for(threads_);
  std::vector<std::unique_ptr<HeatKernelRows>> walkers(threads_);
  struct Scratch {
    std::vector<uint32_t> columns, members, slots;
    std::vector<double> weights, values;
  };
  std::vector<Scratch> scratch(threads_);
  row_sum_.assign(n, 0.0);
  return run_blocks(
      block_count(n, kLineBlock), threads_, window,
      [&](std::size_t block, unsigned worker) {
        if (!walkers[worker]) walkers[worker] = std::make_unique<HeatKernelRows>(*rows_);
        HeatKernelRows& rows = *walkers[worker];
        Scratch& mine = scratch[worker];
        const std::size_t slot = block % window;
        const std::size_t end = std::min(n, (block + 1) * kLineBlock);
        for (std::size_t i = block * kLineBlock; i < end; ++i) {
          // The slots the areas pass found for row i.
          const std::size_t at = i / kAreaBlock;
          // A row begins where the previous one ended, except at the start of an area block, where
          // offsets restart. Row 300 lies in block 2 and starts at ends_[299]; row 256 starts at
          // 0.
          const std::size_t from = i % kAreaBlock == 0 ? 0 : ends_[i - 1];
          SlotRuns::decode(found_[at].data() + from, mine.slots);
          rows.query(static_cast<uint32_t>(i), mine.slots.data(), mine.slots.size());
          mine.columns.clear();
          mine.weights.clear();
          mine.members.clear();
          mine.values.clear();
          rows.row(static_cast<uint32_t>(i), mine.columns, mine.weights, mine.members);
          const double Bi = B_[i];
          // Summed by one thread in column order, so the rounding, and with it the diagonal, does
          // not depend on the number of threads.
          double sum = 0.0;
          for (std::size_t k = 0; k < mine.columns.size(); ++k) {
            const double v =
                scaled_pair(mine.weights[k], i, Bi, mine.columns[k], member_B_[mine.members[k]]);
            mine.values.push_back(v);
            sum += v;
          }
          row_sum_[i] = sum;
          take(slot, i, mine.columns, mine.values);
        }
      },
      [&](std::size_t block) { return emit(block % window); });
}

// Writes all off-diagonal lines row by row, then the diagonal lines, which need the row sums of
// the finished pass. Returns false after a failed write, with errno set to its reason.
bool StreamedOperator::write_q(int fd, AssemblyTimes* times) {
  const Clock::time_point start = Clock::now();
  const std::size_t n = B_.size();
  const std::size_t window = window_for(threads_);
  std::vector<LineBuffer> buffers(window);
  int reason = 0;
  // What is written is handed to the disk as the file grows (every
  // kWriteBack bytes, without waiting), so that the final flush of the whole
  // results does not wait for all of it at the end. Not a regular file
  // (a pipe, /dev/null): the requests fail and change nothing.
  off_t written = 0, handed = 0;
  // Called only from emit, one call at a time, so the counters and the reason need no lock of
  // their own.
  auto write_slot = [&](std::size_t slot) {
    LineBuffer& buffer = buffers[slot];
    const bool ok = write_all(fd, buffer.bytes.data(), buffer.used);
    // errno is per thread and this may run on a helper, so the value is carried in a shared
    // variable and set again on the caller's thread at the end.
    if (!ok) reason = errno;
    written += static_cast<off_t>(buffer.used);
    // Only the fill mark is reset; the allocated bytes serve the next block that uses this slot.
    buffer.used = 0;
    if (ok && written - handed >= kWriteBack) {
      ::sync_file_range(fd, handed, written - handed, SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
    return ok;
  };

  bool ok = row_pass(
      [&](std::size_t slot, std::size_t i, const std::vector<uint32_t>& columns,
          const std::vector<double>& values) {
        LineBuffer& buffer = buffers[slot];
        for (std::size_t k = 0; k < columns.size(); ++k)
          buffer.add(static_cast<int>(i + 1), static_cast<int>(columns[k] + 1), values[k]);
      },
      write_slot);
  if (ok) {
    // The same buffers serve again: every block of the row pass has been written by now, so each
    // slot is empty.
    ok = run_blocks(
        block_count(n, kDiagonalBlock), threads_, window,
        [&](std::size_t block, unsigned) {
          LineBuffer& buffer = buffers[block % window];
          buffer.used = 0;
          const std::size_t end = std::min(n, (block + 1) * kDiagonalBlock);
          for (std::size_t m = block * kDiagonalBlock; m < end; ++m)
            buffer.add(static_cast<int>(m + 1), static_cast<int>(m + 1),
                       diagonal_value(row_sum_[m]));
        },
        [&](std::size_t block) { return write_slot(block % window); });
  }
  // Swapping with an empty vector frees the memory, which clear() would not. The next output fills
  // the sums anew through row_pass.
  std::vector<double>().swap(row_sum_);
  if (times != nullptr)
    times->finishing += std::chrono::duration<double>(Clock::now() - start).count();
  errno = reason;
  return ok;
}

// Appends the entries in the order write_q writes them, off-diagonals by row and then the
// diagonal, with 1-based indices. Anything already in the three vectors stays in front.
void StreamedOperator::triplets(std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                                std::vector<double>& S) {
  const std::size_t n = B_.size();
  struct Part {
    std::vector<uint32_t> I, J;
    std::vector<double> S;
  };
  std::vector<Part> parts(window_for(threads_));
  row_pass(
      [&](std::size_t slot, std::size_t i, const std::vector<uint32_t>& columns,
          const std::vector<double>& values) {
        Part& part = parts[slot];
        for (std::size_t k = 0; k < columns.size(); ++k) {
          part.I.push_back(static_cast<uint32_t>(i + 1));
          part.J.push_back(columns[k] + 1);
          part.S.push_back(values[k]);
        }
      },
      [&](std::size_t slot) {
        // Blocks arrive here in order, one at a time, so plain appending gives ascending rows.
        // Clearing the part afterwards is required: the next block in this slot appends to it.
        Part& part = parts[slot];
        I.insert(I.end(), part.I.begin(), part.I.end());
        J.insert(J.end(), part.J.begin(), part.J.end());
        S.insert(S.end(), part.S.begin(), part.S.end());
        part.I.clear();
        part.J.clear();
        part.S.clear();
        return true;
      });
  for (std::size_t m = 0; m < n; ++m) {
    I.push_back(static_cast<uint32_t>(m + 1));
    J.push_back(static_cast<uint32_t>(m + 1));
    S.push_back(diagonal_value(row_sum_[m]));
  }
  std::vector<double>().swap(row_sum_);
}

}  // namespace harvo
