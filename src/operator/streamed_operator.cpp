// The threaded, streamed operator (see streamed_operator.h).
#include "operator/streamed_operator.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "io/staged_output.h"
#include "operator/graph_pieces.h"
#include "operator/messages.h"
#include "operator/sampling_report.h"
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

// Number of decimal digits of v > 0.
int digits(uint64_t v) {
  int d = 1;
  for (; v >= 10; v /= 10) ++d;
  return d;
}

// Bytes of the line "i j v\n" (1-based i, j) when v is in [0, 1): its
// fixed-point text is then "0." and twenty decimals.
uint64_t small_line_bytes(uint64_t i, uint64_t j) { return digits(i) + 1 + digits(j) + 1 + 22 + 1; }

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
    : vertices_(&vertices), hi_(vertices.size()), threads_(threads > 0 ? threads : 1) {}

StreamedOperator::StreamedOperator(std::vector<double>&& column_major, OperatorPart& part,
                                   unsigned threads)
    : vertices_(nullptr),
      part_(&part),
      lo_(part.begin()),
      hi_(part.end()),
      threads_(threads > 0 ? threads : 1) {
  std::vector<double> coordinates(std::move(column_major));
  build_search(coordinates);
}

StreamedOperator::~StreamedOperator() {}

void StreamedOperator::build_search(std::vector<double>& column_major) {
  const std::size_t n = column_major.size() / 3;
  cloud_ = std::make_unique<PCloud>(column_major.data(), static_cast<unsigned>(n), 3, threads_);
  std::vector<double>().swap(column_major);
  search_ = std::make_unique<CloudSearch>(cloud_->points, pool_threads(threads_));
}

bool RowsOutlook::width_set_by_far_points() const {
  return far_points > 0 && average_spacing > kSetByFarPoints * median_spacing;
}

RowsOutlook StreamedOperator::outlook() const {
  RowsOutlook o;
  const std::size_t n = spacing_terms_.size();
  o.points = n;
  if (n == 0) return o;
  o.average_spacing = width_.spacing;  // the width's spacing, already summed
  std::vector<double> sorted = spacing_terms_;
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
  o.median_spacing = sorted[n / 2];
  for (double t : spacing_terms_)
    if (t > RowsOutlook::kFarSpacing * o.median_spacing) ++o.far_points;
  // Rows spread evenly over the indices: their neighbourhoods within the
  // rows' search radius, one walker, in index order.
  const std::size_t samples = std::min(n, RowsOutlook::kSampledRows);
  HeatKernelRows walker(*search_, width_.h, width_.rho);
  double found = 0;
  for (std::size_t k = 0; k < samples; ++k) {
    const uint32_t i = static_cast<uint32_t>(k * n / samples);
    walker.query(i);
    found += static_cast<double>(walker.neighbour_count() - 1);  // the point itself
  }
  o.estimated_entries = found / static_cast<double>(samples) * static_cast<double>(n);
  return o;
}

Status StreamedOperator::areas(ConsoleSink& sink, AssemblyTimes* times) {
  Clock::time_point start = Clock::now();
  auto lap = [&](double AssemblyTimes::*slot) {
    if (times == nullptr) return;
    const Clock::time_point now = Clock::now();
    times->*slot += std::chrono::duration<double>(now - start).count();
    start = now;
  };
  // A part's failure is told by its status alone; the whole run's also as
  // an err line.
  auto fail = [&](Status status) {
    if (part_ == nullptr) sink.err(status.message + "\n");
    return status;
  };
  const Status stopped{StatusCode::kStopped, std::string()};
  // The lines about the whole run.
  ConsoleSink& run_lines = part_ != nullptr ? part_->run_lines() : sink;

  Status status;
  if (part_ == nullptr) {
    status = check_points(*vertices_);
    if (!status.ok())  // too few points: the callers say it in their own words
      return status.code == StatusCode::kTooFewPoints ? status : fail(status);
    std::vector<double> flat = column_major_coordinates(*vertices_);
    build_search(flat);
    if (times != nullptr)
      times->search += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const std::size_t n = search_->points().size();
  const std::size_t rows = hi_ - lo_;

  // The spacing terms in blocks on the threads, the points visited in the
  // search's member order (neighbours of one are mostly those of the one
  // before), then put in index order (a part's gathered with the others').
  std::vector<double> terms(rows);
  const std::vector<uint32_t>& member = search_->slot_member();
  {
    const std::vector<uint32_t> visit = visit_in_parts(member, lo_, hi_, 1, kSpacingBlock).visit;
    run_blocks(
        // Nothing is handed on: no bound on the blocks ahead.
        block_count(rows, kSpacingBlock), threads_, block_count(rows, kSpacingBlock),
        [&](std::size_t block, unsigned) {
          const std::size_t begin = block * kSpacingBlock;
          const std::size_t count = std::min(rows, begin + kSpacingBlock) - begin;
          const std::vector<double> part = spacing_terms_of(
              *search_, OperatorConstants::kSpacingNeighbours, visit.data() + begin, count);
          for (std::size_t c = 0; c < count; ++c) terms[visit[begin + c] - lo_] = part[c];
        },
        [](std::size_t) { return true; });
  }
  if (part_ == nullptr) {
    spacing_terms_ = std::move(terms);
  } else {
    std::vector<double> all(n);
    if (!part_->gather(OperatorPart::Gathered::kSpacingTerms, terms, all)) return stopped;
    spacing_terms_ = std::move(all);
  }
  status = kernel_width(average_of_spacing_terms(spacing_terms_), width_);
  lap(&AssemblyTimes::spacing);
  if (!status.ok()) return fail(status);
  if (before_rows_) {
    status = before_rows_(outlook());
    if (!status.ok()) return fail(status);
  }

  if (part_ == nullptr) {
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
  }
  run_lines.outf(msg::kWidthFormat, width_.h, width_.rho);
  rows_ = std::make_unique<HeatKernelRows>(*search_, width_.h, width_.rho);
  report_rows_start(*rows_, run_lines);

  // The raw areas of the rows (a part's gathered into B_ afterwards).
  std::vector<double> area(rows, 0.0);
  close_.assign(rows, 0);
  back_facing_.assign(rows, 0.0f);
  rim_.assign(rows, 0.0f);
  const HeatKernelRows::RimTest rim_test{SamplingConstants::kRimOffset,
                                         SamplingConstants::kRimSector};
  row_size_.assign(rows, 0);
  const double h2 = width_.h * width_.h;
  // A part measures its lines: their bytes as if every value were below 1,
  // and each row's largest weight (off_diagonal_bytes).
  const bool measure = part_ != nullptr && part_->measures_lines();
  if (measure) largest_.assign(rows, 0.0);
  small_bytes_ = 0;

  // The points are visited in the search's member order (slot by slot, the
  // tree's leaves), so that one point's neighbours and search path are
  // mostly those of the point before, in the cache; the console lines are
  // handed on in index order all the same. The index range is cut into
  // parts of `part` points; each part's points are visited in member order,
  // and when its last block is done its lines go out: the progress line
  // moves part by part.
  const VisitOrder order = visit_in_parts(member, lo_, hi_, kAreaParts, kAreaBlock);
  const std::vector<uint32_t>& visit = order.visit;
  const std::vector<std::size_t>& begin = order.begin;
  const std::size_t blocks = order.blocks();
  found_.reset(lo_, rows, blocks);
  // The lines of each point that has any, per block, with its index.
  std::vector<PointNotes> notes(blocks);
  std::vector<uint64_t> bytes(measure ? blocks : 0, 0);
  struct alignas(kOwnLine) Walker {
    std::unique_ptr<HeatKernelRows> rows;
    OwnLines<GeneratorTimes> times;
    std::vector<uint32_t> columns;
    std::vector<double> weights;
    std::vector<uint32_t> close;
  };
  std::vector<Walker> walkers(threads_);
  // The pieces of the pairs closer than h (of a part: of its rows' pairs).
  auto close_pieces = std::make_unique<SharedPieceFinder>(n);
  std::size_t part_first_block = 0;
  if (part_ != nullptr) part_->pass_begin(OperatorPart::Pass::kAreas);
  // Every block's results have their place already (found_, notes): the
  // threads may run any number of blocks ahead of the lines handed on, so
  // that a slow block (a thread the system set aside) holds none back.
  run_blocks(
      blocks, threads_, blocks,
      [&](std::size_t block, unsigned worker) {
        Walker& walker = walkers[worker];
        if (!walker.rows) {
          walker.rows = std::make_unique<HeatKernelRows>(*rows_);
          if (times != nullptr) walker.rows->times = &walker.times.value;
        }
        HeatKernelRows& rows = *walker.rows;
        // Filled here and moved into place at the end: the blocks of the
        // threads lie side by side in `notes`.
        PointNotes noted;
        uint64_t block_bytes = 0;
        for (std::size_t k = begin[block]; k < begin[block + 1]; ++k) {
          const uint32_t i = visit[k];
          rows.query(i);
          found_.keep(block, i, rows.found_slots());
          // The row's entries: the other points of its slots and the diagonal.
          uint32_t others = 0;
          for (uint32_t j : rows.neighbours()) others += j != i;
          row_size_[i - lo_] = others + 1;
          noted.emplace_back(i, RecordingSink());
          area[i - lo_] = rows.area(i, noted.back().second);
          if (noted.back().second.empty()) noted.pop_back();
          // The row's other points closer than h, for the sampling figure.
          walker.close.clear();
          close_[i - lo_] = static_cast<unsigned>(
              rows.close_count(i, h2, &walker.close));
          for (uint32_t j : walker.close) close_pieces->join(i, j);
          double rim = 0.0;
          back_facing_[i - lo_] = static_cast<float>(
              rows.back_facing_share(i, SamplingConstants::kBackFacingSine, rim_test, &rim));
          rim_[i - lo_] = static_cast<float>(rim);
          if (!measure) continue;
          walker.columns.clear();
          walker.weights.clear();
          rows.row(i, walker.columns, walker.weights);
          double largest = 0.0;
          for (std::size_t c = 0; c < walker.columns.size(); ++c) {
            block_bytes += small_line_bytes(uint64_t(i) + 1, uint64_t(walker.columns[c]) + 1);
            largest = std::max(largest, walker.weights[c]);
          }
          largest_[i - lo_] = largest;
        }
        found_.close(block);
        notes[block] = std::move(noted);
        if (measure) bytes[block] = block_bytes;
      },
      [&](std::size_t block) {
        if (part_ != nullptr) {
          if (measure) small_bytes_ += bytes[block];
          part_->rows_done(begin[block + 1]);
          if (order.closes_part[block]) replay_in_index_order(notes, part_first_block, block, sink);
        } else if (order.closes_part[block]) {
          // The part's lines in index order: each point's counter, then its
          // own lines.
          const std::size_t first = visit[begin[part_first_block]] / order.part * order.part;
          replay_in_index_order(notes, part_first_block, block, sink, first,
                                std::min(n, first + order.part),
                                [](ConsoleSink& to, std::size_t i) {
                                  to.outf(msg::kProgressFormat, static_cast<int>(i));
                                });
        }
        if (order.closes_part[block]) part_first_block = block + 1;
        return true;
      });
  if (times != nullptr)
    for (const Walker& w : walkers) add_times(times->stages, w.times.value);
  if (part_ == nullptr) {
    sink.out(msg::kProgressEnd);
    close_pieces_ = close_pieces->labels();
    close_pieces.reset();
    B_ = std::move(area);
  } else {
    part_->pass_end(OperatorPart::Pass::kAreas);
    close_links_ = close_pieces->links();
    close_pieces.reset();
    B_.assign(n, 0.0);
    if (!part_->gather(OperatorPart::Gathered::kAreas, area, B_)) return stopped;
  }
  lap(&AssemblyTimes::generator);

  status = repair_areas(B_, &run_lines);
  if (!status.ok()) return fail(status);
  member_B_.resize(member.size());
  for (std::size_t m = 0; m < member.size(); ++m) member_B_[m] = B_[member[m]];
  lap(&AssemblyTimes::finishing);
  return Status();
}

bool StreamedOperator::row_pass(const RowTaker& take,
                                const std::function<bool(std::size_t)>& emit) {
  const std::size_t rows = hi_ - lo_;
  const std::size_t window = window_for(threads_);
  std::vector<std::unique_ptr<HeatKernelRows>> walkers(threads_);
  struct alignas(kOwnLine) Scratch {
    std::vector<uint32_t> columns, members, slots;
    std::vector<double> weights, values;
  };
  std::vector<Scratch> scratch(threads_);
  row_sum_.assign(rows, 0.0);
  if (part_ != nullptr) part_->pass_begin(OperatorPart::Pass::kRows);
  const bool ok = run_blocks(
      block_count(rows, kLineBlock), threads_, window,
      [&](std::size_t block, unsigned worker) {
        if (!walkers[worker]) walkers[worker] = std::make_unique<HeatKernelRows>(*rows_);
        HeatKernelRows& walker = *walkers[worker];
        Scratch& mine = scratch[worker];
        const std::size_t slot = block % window;
        const std::size_t end = lo_ + std::min(rows, (block + 1) * kLineBlock);
        for (std::size_t i = lo_ + block * kLineBlock; i < end; ++i) {
          // The slots the areas pass found for row i.
          found_.slots(i, mine.slots);
          walker.query(static_cast<uint32_t>(i), mine.slots.data(), mine.slots.size());
          mine.columns.clear();
          mine.weights.clear();
          mine.members.clear();
          mine.values.clear();
          walker.row(static_cast<uint32_t>(i), mine.columns, mine.weights, mine.members);
          const double Bi = B_[i];
          double sum = 0.0;
          for (std::size_t k = 0; k < mine.columns.size(); ++k) {
            const double v =
                scaled_pair(mine.weights[k], i, Bi, mine.columns[k], member_B_[mine.members[k]]);
            mine.values.push_back(v);
            sum += v;
          }
          row_sum_[i - lo_] = sum;
          take(slot, i, mine.columns, mine.values);
        }
      },
      [&](std::size_t block) {
        if (part_ != nullptr) part_->rows_done(std::min(rows, (block + 1) * kLineBlock));
        return emit(block % window);
      });
  if (part_ != nullptr) part_->pass_end(OperatorPart::Pass::kRows);
  return ok;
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
  const bool ok = write_q(
      [&](const char* text, std::size_t size) {
        if (!write_all(fd, text, size)) {
          reason = errno;
          return false;
        }
        written += static_cast<off_t>(size);
        if (written - handed >= kWriteBack) {
          handing.up_to(written);
          handed = written;
        }
        return true;
      },
      times);
  errno = reason;
  return ok;
}

bool StreamedOperator::write_q(const LinePut& put, AssemblyTimes* times) {
  const Clock::time_point start = Clock::now();
  const std::size_t rows = hi_ - lo_;
  const std::size_t window = window_for(threads_);
  std::vector<LineBuffer> buffers(window);
  auto put_slot = [&](std::size_t slot) {
    LineBuffer& buffer = buffers[slot];
    const bool ok = put(buffer.bytes.data(), buffer.used);
    buffer.used = 0;
    return ok;
  };

  bool ok = row_pass(
      [&](std::size_t slot, std::size_t i, const std::vector<uint32_t>& columns,
          const std::vector<double>& values) {
        LineBuffer& buffer = buffers[slot];
        for (std::size_t k = 0; k < columns.size(); ++k)
          buffer.add(static_cast<int>(i + 1), static_cast<int>(columns[k] + 1), values[k]);
      },
      put_slot);
  // The diagonal lines of the rows lo_ + block * kDiagonalBlock ..., block
  // by block.
  auto diagonal_block = [&](std::size_t block, LineBuffer& buffer) {
    buffer.used = 0;
    const std::size_t end = lo_ + std::min(rows, (block + 1) * kDiagonalBlock);
    for (std::size_t i = lo_ + block * kDiagonalBlock; i < end; ++i)
      buffer.add(static_cast<int>(i + 1), static_cast<int>(i + 1),
                 diagonal_value(row_sum_[i - lo_]));
  };
  const std::size_t diagonal_blocks = block_count(rows, kDiagonalBlock);
  if (ok && part_ != nullptr) {
    // The part's diagonal lines are measured first (formatted on the
    // threads, then dropped).
    std::vector<uint64_t> bytes(diagonal_blocks, 0);
    run_blocks(
        diagonal_blocks, threads_, window,
        [&](std::size_t block, unsigned worker) {
          LineBuffer& buffer = buffers[worker];
          diagonal_block(block, buffer);
          bytes[block] = buffer.used;
          buffer.used = 0;
        },
        [](std::size_t) { return true; });
    uint64_t total = 0;
    for (uint64_t b : bytes) total += b;
    ok = part_->diagonal_lines(total);
  }
  if (ok) {
    ok = run_blocks(
        diagonal_blocks, threads_, window,
        [&](std::size_t block, unsigned) { diagonal_block(block, buffers[block % window]); },
        [&](std::size_t block) { return put_slot(block % window); });
  }
  std::vector<double>().swap(row_sum_);
  if (times != nullptr)
    times->finishing += std::chrono::duration<double>(Clock::now() - start).count();
  return ok;
}

uint64_t StreamedOperator::off_diagonal_bytes(uint64_t& measured_again) {
  // A value of row i is (w B[hi]) B[lo] with i one of hi, lo, so it is at
  // most w_max B[i] B_max times (1 + 2^-53)^2 for the two roundings. Rows
  // where that bound (with room to spare) reaches 1 are made again and
  // their lines measured exactly.
  const std::size_t rows = hi_ - lo_;
  const double bmax = B_.empty() ? 0.0 : *std::max_element(B_.begin(), B_.end());
  struct alignas(kOwnLine) Measured {
    uint64_t small = 0, exact = 0, rows = 0;
    std::unique_ptr<HeatKernelRows> walker;
    std::vector<uint32_t> slots, columns;
    std::vector<double> weights;
  };
  std::vector<Measured> measured(threads_);
  run_blocks(
      block_count(rows, kLineBlock), threads_, window_for(threads_),
      [&](std::size_t block, unsigned worker) {
        Measured& m = measured[worker];
        char line[kLongestLine];
        const std::size_t end = lo_ + std::min(rows, (block + 1) * kLineBlock);
        for (std::size_t i = lo_ + block * kLineBlock; i < end; ++i) {
          if (largest_[i - lo_] * B_[i] * bmax * (1.0 + 1e-12) < 1.0) continue;
          if (!m.walker) m.walker = std::make_unique<HeatKernelRows>(*rows_);
          ++m.rows;
          found_.slots(i, m.slots);
          m.walker->query(static_cast<uint32_t>(i), m.slots.data(), m.slots.size());
          m.columns.clear();
          m.weights.clear();
          m.walker->row(static_cast<uint32_t>(i), m.columns, m.weights);
          for (std::size_t k = 0; k < m.columns.size(); ++k) {
            const uint64_t j = m.columns[k];
            const double v = scaled_pair(m.weights[k], B_, i, j);
            m.small += small_line_bytes(i + 1, j + 1);
            m.exact += triplet_line(line, line + sizeof line, static_cast<int>(i + 1),
                                    static_cast<int>(j + 1), v) -
                       line;
          }
        }
      },
      [](std::size_t) { return true; });
  uint64_t bytes = small_bytes_;
  measured_again = 0;
  for (const Measured& m : measured) {
    bytes = bytes - m.small + m.exact;
    measured_again += m.rows;
  }
  return bytes;
}

void StreamedOperator::triplets(std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                                std::vector<double>& S) {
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
  for (std::size_t m = lo_; m < hi_; ++m) {
    I.push_back(static_cast<uint32_t>(m + 1));
    J.push_back(static_cast<uint32_t>(m + 1));
    S.push_back(diagonal_value(row_sum_[m - lo_]));
  }
  std::vector<double>().swap(row_sum_);
}

std::vector<uint64_t> StreamedOperator::row_sizes() const {
  return std::vector<uint64_t>(row_size_.begin(), row_size_.end());
}

namespace {

// Row i's entries (its off-diagonal ones in query order, then the diagonal
// d) with their columns ascending, appended to `columns` and `values`: the
// order of a stable sort by column of the triplets' order. Sorted as 64-bit
// keys (column, position), which no two entries share.
void sort_row(std::size_t i, const std::vector<uint32_t>& in_columns,
              const std::vector<double>& in_values, double d, std::vector<uint64_t>& keys,
              std::vector<uint32_t>& columns, std::vector<double>& values) {
  const std::size_t m = in_columns.size();
  keys.resize(m + 1);
  for (std::size_t k = 0; k < m; ++k) keys[k] = (uint64_t(in_columns[k]) << 32) | k;
  keys[m] = (uint64_t(i) << 32) | m;
  std::sort(keys.begin(), keys.end());
  const std::size_t at = columns.size();
  columns.resize(at + m + 1);
  values.resize(at + m + 1);
  uint32_t* c = columns.data() + at;
  double* v = values.data() + at;
  for (std::size_t k = 0; k <= m; ++k) {
    const uint32_t position = static_cast<uint32_t>(keys[k]);
    c[k] = static_cast<uint32_t>(keys[k] >> 32);
    v[k] = position == m ? d : in_values[position];
  }
}

}  // namespace

void StreamedOperator::sorted_rows(const RowPut& put) {
  struct alignas(kOwnLine) Row {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> columns;
    std::vector<double> values;
  };
  std::vector<Row> rows(window_for(threads_));  // one per block being made
  row_pass(
      [&](std::size_t slot, std::size_t i, const std::vector<uint32_t>& columns,
          const std::vector<double>& values) {
        Row& row = rows[slot];
        row.columns.clear();
        row.values.clear();
        sort_row(i, columns, values, diagonal_value(row_sum_[i - lo_]), row.keys, row.columns,
                 row.values);
        put(i, row.columns.data(), row.values.data(), row.columns.size());
      },
      [](std::size_t) { return true; });
  std::vector<double>().swap(row_sum_);
}

bool StreamedOperator::sorted_row_blocks(const RowBlockPut& put) {
  struct alignas(kOwnLine) Block {
    std::size_t first = 0;
    std::vector<uint64_t> keys;
    std::vector<uint32_t> columns;
    std::vector<double> values;
  };
  std::vector<Block> blocks(window_for(threads_));
  std::atomic<bool> stopped(false);
  const bool ok = row_pass(
      [&](std::size_t slot, std::size_t i, const std::vector<uint32_t>& columns,
          const std::vector<double>& values) {
        Block& block = blocks[slot];
        const std::size_t row = i - lo_;
        if (row % kLineBlock == 0) {  // the block's first row
          block.first = i;
          block.columns.clear();
          block.values.clear();
        }
        sort_row(i, columns, values, diagonal_value(row_sum_[row]), block.keys, block.columns,
                 block.values);
        // The block's last row: the block goes on from this thread.
        if ((row + 1) % kLineBlock == 0 || i + 1 == hi_) {
          if (!stopped && !put(block.first, i + 1, block.columns.data(), block.values.data(),
                               block.columns.size()))
            stopped = true;
        }
      },
      [&](std::size_t) { return !stopped; });
  std::vector<double>().swap(row_sum_);
  return ok && !stopped;
}

}  // namespace harvo
