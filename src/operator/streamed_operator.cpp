// The threaded, streamed operator (see streamed_operator.h).
#include "operator/streamed_operator.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "io/staged_output.h"
#include "operator/messages.h"
#include "base/parallel_blocks.h"
#include "operator/slot_runs.h"
#include "operator/visit_order.h"
#include "io/writers.h"

namespace harvo {

namespace {

typedef std::chrono::steady_clock Clock;

// Points per block: small enough that the threads share the work evenly,
// large enough that handing a block on costs nothing beside it.
const std::size_t kSpacingBlock = 2048;
const std::size_t kAreaBlock = 128;
// Parts of the index range whose areas are computed, and their console
// lines handed on, one after the other (see areas()).
const std::size_t kAreaParts = 16;
const std::size_t kLineBlock = 128;
const std::size_t kDiagonalBlock = 16384;
// Bytes of Q between two requests to start writing them to the disk.
const off_t kWriteBack = off_t(64) << 20;
// Room for one triplet line (two indices and the longest fixed-point double).
const std::size_t kLongestLine = 400;

std::size_t block_count(std::size_t n, std::size_t block) { return (n + block - 1) / block; }

// Blocks computed ahead of the writer per thread: enough to keep the threads
// busy while one block is written, few enough to bound the memory held.
std::size_t window_for(unsigned threads) { return 4 * static_cast<std::size_t>(threads); }

// A growing text buffer that triplet_line writes into.
struct alignas(kOwnLine) LineBuffer {
  std::vector<char> bytes;
  std::size_t used = 0;
  void add(int i, int j, double v) {
    if (bytes.size() - used < kLongestLine)
      bytes.resize(std::max(2 * bytes.size(), used + kLongestLine));
    char* const begin = bytes.data();
    used = triplet_line(begin + used, begin + bytes.size(), i, j, v) - begin;
  }
};

// Asks the system to start writing a file's bytes to the disk up to a
// given offset (sync_file_range, without waiting), from a thread of its own
// when one can be started, else in the caller's.
class WriteBack {
 public:
  explicit WriteBack(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~WriteBack() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  void up_to(off_t end) {
    if (!thread_.joinable()) {
      hand(end);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wanted_ = end;
    }
    changed_.notify_one();
  }

 private:
  void hand(off_t end) {
    if (end > handed_) ::sync_file_range(fd_, handed_, end - handed_, SYNC_FILE_RANGE_WRITE);
    handed_ = end;
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return done_ || wanted_ > handed_; });
      if (wanted_ <= handed_) return;  // done, nothing left
      const off_t end = wanted_;
      lock.unlock();
      hand(end);
      lock.lock();
    }
  }
  int fd_;
  off_t handed_ = 0, wanted_ = 0;  // handed_: only the thread that hands
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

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

Status StreamedOperator::areas(ConsoleSink& sink, AssemblyTimes* times) {
  Clock::time_point start = Clock::now();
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
    cloud_ = std::make_unique<PCloud>(flat.data(), static_cast<unsigned>(n), 3, threads_);
  }
  search_ = std::make_unique<CloudSearch>(cloud_->points, pool_threads(threads_));
  if (times != nullptr)
    times->search += std::chrono::duration<double>(Clock::now() - start).count();

  // The spacing terms in blocks on the threads, the points visited in the
  // search's member order (neighbours of one are mostly those of the one
  // before), then summed in index order.
  std::vector<double> terms(n);
  const std::vector<uint32_t>& member = search_->slot_member();
  run_blocks(
      // Nothing is handed on: no bound on the blocks ahead.
      block_count(n, kSpacingBlock), threads_, block_count(n, kSpacingBlock),
      [&](std::size_t block, unsigned) {
        const std::size_t begin = block * kSpacingBlock;
        const std::size_t count = std::min(n, begin + kSpacingBlock) - begin;
        const std::vector<double> part = spacing_terms_of(
            *search_, OperatorConstants::kSpacingNeighbours, member.data() + begin, count);
        for (std::size_t c = 0; c < count; ++c) terms[member[begin + c]] = part[c];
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

  B_.assign(n, 0.0);
  close_.assign(n, 0);
  const double h2 = width_.h * width_.h;

  // The points are visited in the search's member order (slot by slot, the
  // tree's leaves), so that one point's neighbours and search path are
  // mostly those of the point before, in the cache; the console lines are
  // handed on in index order all the same. The index range is cut into
  // parts of `part` points; each part's points are visited in member order,
  // and when its last block is done its lines go out: the progress line
  // moves part by part.
  const VisitOrder order = visit_in_parts(search_->slot_member(), 0, n, kAreaParts, kAreaBlock);
  const std::vector<uint32_t>& visit = order.visit;
  const std::vector<std::size_t>& begin = order.begin;
  const std::size_t blocks = order.blocks();
  found_.reset(0, n, blocks);
  // The lines of each point that has any, per block, with its index.
  std::vector<PointNotes> notes(blocks);
  std::vector<std::unique_ptr<HeatKernelRows>> walkers(threads_);
  std::vector<OwnLines<GeneratorTimes>> walker_times(threads_);
  std::size_t part_first_block = 0;
  // Every block's results have their place already (found_, notes): the
  // threads may run any number of blocks ahead of the lines handed on, so
  // that a slow block (a thread the system set aside) holds none back.
  run_blocks(
      blocks, threads_, blocks,
      [&](std::size_t block, unsigned worker) {
        if (!walkers[worker]) {
          walkers[worker] = std::make_unique<HeatKernelRows>(*rows_);
          if (times != nullptr) walkers[worker]->times = &walker_times[worker].value;
        }
        HeatKernelRows& rows = *walkers[worker];
        // Filled here and moved into place at the end: the blocks of the
        // threads lie side by side in `notes`.
        PointNotes noted;
        for (std::size_t k = begin[block]; k < begin[block + 1]; ++k) {
          const uint32_t i = visit[k];
          rows.query(i);
          found_.keep(block, i, rows.found_slots());
          noted.emplace_back(i, RecordingSink());
          B_[i] = rows.area(i, noted.back().second);
          if (noted.back().second.empty()) noted.pop_back();
          // The row's other points closer than h, for the sampling figure.
          close_[i] = static_cast<unsigned>(rows.close_count(i, h2));
        }
        found_.close(block);
        notes[block] = std::move(noted);
      },
      [&](std::size_t block) {
        if (!order.closes_part[block]) return true;
        // The part's lines in index order: each point's counter, then its
        // own lines.
        const std::size_t first = visit[begin[part_first_block]] / order.part * order.part;
        replay_in_index_order(notes, part_first_block, block, sink, first,
                              std::min(n, first + order.part),
                              [](ConsoleSink& to, std::size_t i) {
                                to.outf(msg::kProgressFormat, static_cast<int>(i));
                              });
        part_first_block = block + 1;
        return true;
      });
  sink.out(msg::kProgressEnd);
  if (times != nullptr)
    for (const OwnLines<GeneratorTimes>& w : walker_times) add_times(times->stages, w.value);
  lap(&AssemblyTimes::generator);

  status = repair_areas(B_, &sink);
  if (!status.ok()) return fail(status);
  member_B_.resize(member.size());
  for (std::size_t m = 0; m < member.size(); ++m) member_B_[m] = B_[member[m]];
  lap(&AssemblyTimes::finishing);
  return Status();
}

bool StreamedOperator::row_pass(const RowTaker& take,
                                const std::function<bool(std::size_t)>& emit) {
  const std::size_t n = B_.size();
  const std::size_t window = window_for(threads_);
  std::vector<std::unique_ptr<HeatKernelRows>> walkers(threads_);
  struct alignas(kOwnLine) Scratch {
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
          found_.slots(i, mine.slots);
          rows.query(static_cast<uint32_t>(i), mine.slots.data(), mine.slots.size());
          mine.columns.clear();
          mine.weights.clear();
          mine.members.clear();
          mine.values.clear();
          rows.row(static_cast<uint32_t>(i), mine.columns, mine.weights, mine.members);
          const double Bi = B_[i];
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

void StreamedOperator::row(std::size_t i, std::vector<uint32_t>& columns,
                           std::vector<double>& values) {
  if (!lone_rows_) lone_rows_ = std::make_unique<HeatKernelRows>(*rows_);
  found_.slots(i, lone_slots_);
  lone_rows_->query(static_cast<uint32_t>(i), lone_slots_.data(), lone_slots_.size());
  columns.clear();
  values.clear();
  lone_weights_.clear();
  lone_members_.clear();
  lone_rows_->row(static_cast<uint32_t>(i), columns, lone_weights_, lone_members_);
  for (std::size_t k = 0; k < columns.size(); ++k)
    values.push_back(
        scaled_pair(lone_weights_[k], i, B_[i], columns[k], member_B_[lone_members_[k]]));
}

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
  // The requests go from a thread of their own: starting the writing of
  // 64 MiB takes the caller a while, and the one writer is what the pass
  // waits for.
  WriteBack handing(fd);
  off_t written = 0, handed = 0;
  auto write_slot = [&](std::size_t slot) {
    LineBuffer& buffer = buffers[slot];
    const bool ok = write_all(fd, buffer.bytes.data(), buffer.used);
    if (!ok) reason = errno;
    written += static_cast<off_t>(buffer.used);
    buffer.used = 0;
    if (ok && written - handed >= kWriteBack) {
      handing.up_to(written);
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
  std::vector<double>().swap(row_sum_);
  if (times != nullptr)
    times->finishing += std::chrono::duration<double>(Clock::now() - start).count();
  errno = reason;
  return ok;
}

void StreamedOperator::triplets(std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                                std::vector<double>& S) {
  const std::size_t n = B_.size();
  struct alignas(kOwnLine) Part {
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

std::vector<uint64_t> StreamedOperator::row_sizes() const {
  const std::size_t n = B_.size();
  std::vector<uint64_t> sizes(n, 0);
  const std::vector<uint32_t>& slot_start = search_->slot_start();
  const std::vector<uint32_t>& member = search_->slot_member();
  run_blocks(
      block_count(n, kSpacingBlock), threads_, window_for(threads_),
      [&](std::size_t block, unsigned) {
        std::vector<uint32_t> mine;
        const std::size_t end = std::min(n, (block + 1) * kSpacingBlock);
        for (std::size_t i = block * kSpacingBlock; i < end; ++i) {
          found_.slots(i, mine);
          uint64_t others = 0;
          for (uint32_t s : mine)
            for (uint32_t m = slot_start[s]; m < slot_start[s + 1]; ++m)
              if (member[m] != i) ++others;
          sizes[i] = others + 1;  // and the diagonal
        }
      },
      [](std::size_t) { return true; });
  return sizes;
}

void StreamedOperator::sorted_rows(const RowPut& put) {
  struct alignas(kOwnLine) Row {
    std::vector<std::pair<uint32_t, double>> entries;
    std::vector<uint32_t> columns;
    std::vector<double> values;
  };
  std::vector<Row> rows(window_for(threads_));  // one per block being made
  row_pass(
      [&](std::size_t slot, std::size_t i, const std::vector<uint32_t>& columns,
          const std::vector<double>& values) {
        Row& row = rows[slot];
        // The triplets' order (the off-diagonal entries, then the diagonal),
        // sorted by column stably: no column occurs twice in a row.
        row.entries.clear();
        for (std::size_t k = 0; k < columns.size(); ++k)
          row.entries.emplace_back(columns[k], values[k]);
        row.entries.emplace_back(static_cast<uint32_t>(i), diagonal_value(row_sum_[i]));
        std::stable_sort(row.entries.begin(), row.entries.end(),
                         [](const std::pair<uint32_t, double>& a,
                            const std::pair<uint32_t, double>& b) { return a.first < b.first; });
        row.columns.clear();
        row.values.clear();
        for (const auto& e : row.entries) {
          row.columns.push_back(e.first);
          row.values.push_back(e.second);
        }
        put(i, row.columns.data(), row.values.data(), row.columns.size());
      },
      [](std::size_t) { return true; });
  std::vector<double>().swap(row_sum_);
}

}  // namespace harvo
