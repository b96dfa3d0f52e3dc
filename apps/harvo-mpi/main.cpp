// harvo-mpi MODEL QFILE BFILE: the Q and B files of harvo, byte for byte,
// computed by several processes (mpirun -np R harvo-mpi ...; without mpirun
// it runs as one process). MODEL is read as harvo reads it (PLY/OFF/OBJ/XYZ
// by its extension, anything else as an M model). harvo-mpi --help prints
// the usage and harvo-mpi --version its version (exit 0).
//
// Rank 0 reads the model and broadcasts the coordinates; every process
// builds the same search structures over all points (once, for the spacing
// and the rows) and owns the index range r*n/R ... (r+1)*n/R - 1. The
// operator's steps are harvo's own (operator/operator_core.h: the finite
// check, the width, the area repair, the scaled pair, the diagonal); what is
// this program's is the gathering: every sum harvo takes over all points is
// taken here in index order too, after gathering the per-point terms, so
// the spacing, the kernel width, the repaired areas and every Q value have
// harvo's bits. Q is written with MPI-IO: the off-diagonal lines of all
// processes in rank order, then their diagonal lines in rank order, each
// part at the offset given by an exclusive prefix sum of the part sizes.
// Both files are written under temporary names in their folders and renamed
// together at the end, after every byte is on disk (StagedOutputs on rank
// 0), so after a failure or a kill each path holds its earlier file or the
// complete new one.
//
// harvo-mpi --adaptive [--normals] MODEL QFILE BFILE: harvo --adaptive's
// (--normals: harvo --adaptive --normals's) files
// (operator/adaptive_operator.h), computed by rank 0 alone on its --threads
// threads; the other processes wait (its pairs are not split among the
// processes yet).
#include <mpi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/stop_signals.h"
#include "harvo_version.h"
#include "io/pcdwrapper.h"
#include "base/console_sink.h"
#include "io/point_formats.h"
#include "io/staged_output.h"
#include "operator/adaptive_operator.h"
#include "io/vertex_normals.h"
#include "operator/heat_kernel_rows.h"
#include "operator/messages.h"
#include "operator/operator_core.h"
#include "base/parallel_blocks.h"
#include "operator/sampling_report.h"
#include "operator/slot_runs.h"
#include "operator/visit_order.h"
#include "io/area_text.h"
#include "io/writers.h"
#include "cloud/point_cloud.h"
#include "part_writer.h"
#include "progress.h"
#include "rank_status.h"

namespace harvo {
namespace {

// Number of decimal digits of v > 0.
inline int digits(uint64_t v) {
  int d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// Bytes of the line "i j v\n" (1-based i, j) when v is in [0, 1): its
// fixed-point text is then "0." and twenty decimals.
inline uint64_t small_line_bytes(uint64_t i, uint64_t j) {
  return digits(i) + 1 + digits(j) + 1 + 22 + 1;
}

// Broadcasts a vector of doubles from rank 0 in pieces that fit an int count.
void broadcast(std::vector<double>& values, MPI_Comm comm) {
  const std::size_t piece = std::size_t(1) << 26;
  for (std::size_t at = 0; at < values.size(); at += piece) {
    const int count = static_cast<int>(std::min(piece, values.size() - at));
    MPI_Bcast(values.data() + at, count, MPI_DOUBLE, 0, comm);
  }
}

// Peak resident memory of this process, in bytes.
double peak_memory() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024.0;
}

// The run on this process; returns the exit status.
// Rows per block of work on the threads.
const uint64_t kRowBlock = 128;
// Parts of a process's range whose areas are computed, and their console
// lines handed on, one after the other (see Run::areas).
const std::size_t kAreaParts = 16;

// Per-thread walkers over the rows: copies of one HeatKernelRows with
// scratch of their own, made on first use by each worker.
class Walkers {
 public:
  Walkers(const harvo::HeatKernelRows& base, unsigned threads) : base_(base), own_(threads) {}
  harvo::HeatKernelRows& operator[](unsigned worker) {
    if (!own_[worker]) own_[worker] = std::make_unique<harvo::HeatKernelRows>(base_);
    return *own_[worker];
  }

 private:
  const harvo::HeatKernelRows& base_;
  std::vector<std::unique_ptr<harvo::HeatKernelRows>> own_;
};

// A worker's row (its columns and weights), on cache lines of its own;
// make() rebuilds it from the slots the areas pass kept for it.
struct alignas(harvo::kOwnLine) KeptRow {
  std::vector<uint32_t> slots, columns;
  std::vector<double> weights;
  void make(harvo::HeatKernelRows& rows, const harvo::KeptSlots& kept, uint64_t i) {
    kept.slots(static_cast<std::size_t>(i), slots);
    rows.query(static_cast<uint32_t>(i), slots.data(), slots.size());
    columns.clear();
    weights.clear();
    rows.row(static_cast<uint32_t>(i), columns, weights);
  }
};

// Runs body(i, worker) for the rows lo ... hi-1 in blocks on `threads`
// threads; after(block end) in block order (the rows up to `end` done),
// with the block's storage slot (block % window(threads)).
std::size_t window(unsigned threads) { return 4 * static_cast<std::size_t>(threads); }
void for_rows(uint64_t lo, uint64_t hi, unsigned threads,
              const std::function<void(uint64_t i, std::size_t slot, unsigned worker)>& body,
              const std::function<void(uint64_t end, std::size_t slot)>& after) {
  const std::size_t blocks = static_cast<std::size_t>((hi - lo + kRowBlock - 1) / kRowBlock);
  harvo::run_blocks(
      blocks, threads, window(threads),
      [&](std::size_t block, unsigned worker) {
        const uint64_t end = std::min<uint64_t>(hi, lo + (block + 1) * kRowBlock);
        for (uint64_t i = lo + block * kRowBlock; i < end; ++i)
          body(i, block % window(threads), worker);
      },
      [&](std::size_t block) {
        after(std::min<uint64_t>(hi, lo + (block + 1) * kRowBlock), block % window(threads));
        return true;
      });
}

class Run {
 public:
  Run(int rank, int size, bool adaptive, bool normals, unsigned threads)
      : rank_(rank), size_(size), adaptive_(adaptive), use_normals_(normals), threads_(threads) {}
  int main(const char* model, const char* qpath, const char* bpath);

 private:
  bool distinct_paths(const char* model);
  bool read(const char* model);
  void take_range();
  bool spacing();
  bool open_results();
  bool areas();
  bool adaptive_files();
  bool q_sizes();
  bool q_lines();
  bool finish_files();
  void remove_temporaries();
  void report_times_and_memory();

  std::string no_result() const {
    return formatted("harvo-mpi: no result computed; %s and %s are left as they were\n", qpath_,
                  bpath_);
  }
  std::string out_of_memory(const char* stage) const {
    return formatted(
        "harvo-mpi: out of memory with %llu points while %s (rank %d of %d); no result "
        "file was written\n",
        static_cast<unsigned long long>(n_), stage, rank_, size_);
  }

  const MPI_Comm comm_ = MPI_COMM_WORLD;
  int rank_, size_;
  const bool adaptive_;
  std::vector<std::vector<double>> vertices_;  // rank 0's, --adaptive only
  const bool use_normals_;                     // --normals (with --adaptive)
  std::vector<double> normals_;                // rank 0's, --normals only
  unsigned threads_;                           // per process
  const char* qpath_ = nullptr;
  const char* bpath_ = nullptr;
  RankStatus status_;

  uint64_t n_ = 0;
  std::vector<double> flat_;  // column-major x..., y..., z... until the cloud is built
  std::unique_ptr<PCloud> cloud_;
  std::unique_ptr<harvo::CloudSearch> search_;  // for the spacing and the rows
  uint64_t lo_ = 0, hi_ = 0;                    // own range [lo_, hi_)
  std::vector<int> counts_, displs_;
  harvo::KernelWidth width_;
  std::unique_ptr<harvo::HeatKernelRows> rows_;
  std::vector<double> B_;              // all areas (raw, then repaired)
  std::vector<double> spacing_terms_;  // rank 0's: every point's, for the sampling figure
  std::vector<double> own_;  // own range: largest weight of a row, its row sum, its diagonal
  harvo::KeptSlots found_;   // own range: each row's search result, from the areas pass
  uint64_t own_bytes_ = 0;   // bytes of the own off-diagonal lines
  unsigned long long measured_again_ = 0;  // rows whose lines were measured exactly
  MPI_Offset off_at_ = 0, total_off_ = 0;

  StagedOutputs results_;  // rank 0's
  std::string qtmp_;       // the path every process writes Q to
  MPI_File qfile_ = MPI_FILE_NULL;
  double t_read_ = 0, t_spacing_ = 0, t_areas_ = 0, t_lines_ = 0;
  double t_areas_all_ = 0, t_lines_all_ = 0, t_finish_ = 0;
};

bool Run::read(const char* model) {
  if (rank_ == 0) {
    try {
      pcdwrapper wrapper;
      // PLY/OFF/OBJ/XYZ by the extension, as harvo reads them: a broken
      // file is refused with one line; anything else is an M model.
      std::string refused;
      if (!harvo::is_point_format(model))
        wrapper.readMFile(model, harvo::stdio_sink(), threads_);
      else if (!harvo::read_points(model, wrapper.vertices, refused))
        refused = "harvo-mpi: " + refused + "\n";
      n_ = wrapper.vertices.size();
      if (refused.empty()) std::printf(msg::kVerticesReadFormat, static_cast<int>(n_));
      const MFileReport report =
          refused.empty() ? report_mfile_read(model, wrapper) : MFileReport();
      if (report.kind == MFileReport::kSomeSkipped) {
        std::fflush(stdout);
        std::fprintf(stderr, "harvo-mpi: %s\n", report.text.c_str());
      }
      if (!refused.empty()) {
        status_.fail(refused);
      } else if (n_ == 0) {
        std::puts(msg::kReadingError);
        status_.fail("harvo-mpi: " + report.text + "\n");
      } else if (!harvo::check_point_count(n_).ok()) {
        status_.fail(formatted("harvo-mpi: %s has %llu vertices; at least 11 are needed\n", model,
                            static_cast<unsigned long long>(n_)) +
                     no_result());
      } else if (n_ >= (uint64_t(1) << 31)) {
        status_.fail(formatted("harvo-mpi: %s has %llu vertices; at most 2147483647 are supported\n",
                            model, static_cast<unsigned long long>(n_)) +
                     no_result());
      } else {
        harvo::Status checked = harvo::check_finite(wrapper.vertices);
        if (checked.ok()) checked = harvo::check_coordinate_range(wrapper.vertices);
        if (!checked.ok()) status_.fail(checked.message + "\n" + no_result());
      }
      // --normals: one unit normal per vertex, or no result at all.
      if (!status_.failed() && use_normals_) {
        std::string error;
        if (!harvo::read_model_normals(model, wrapper.vertices, normals_, error)) {
          std::fflush(stdout);
          status_.fail("harvo-mpi: " + error + "\n" + no_result());
        }
      }
      if (!status_.failed() && adaptive_) vertices_ = wrapper.vertices;
      if (!status_.failed()) {
        flat_.resize(3 * n_);
        for (uint64_t k = 0; k < n_; ++k)
          for (int c = 0; c < 3; ++c) flat_[c * n_ + k] = wrapper.vertices[k][c];
      }
    } catch (const std::bad_alloc&) {
      status_.fail(out_of_memory("reading the model"));
    }
    std::fflush(stdout);
  }
  if (!status_.agree(comm_)) return false;

  MPI_Bcast(&n_, 1, MPI_UINT64_T, 0, comm_);
  try {
    flat_.resize(3 * n_);
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("receiving the coordinates"));
  }
  if (!status_.agree(comm_)) return false;
  broadcast(flat_, comm_);
  try {
    cloud_ = std::make_unique<PCloud>(flat_.data(), static_cast<unsigned>(n_), 3, threads_);
    std::vector<double>().swap(flat_);
    search_ = std::make_unique<harvo::CloudSearch>(cloud_->points, harvo::pool_threads(threads_));
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("building the cloud and its search tree"));
  }
  return status_.agree(comm_);
}

void Run::take_range() {
  lo_ = n_ * rank_ / size_;
  hi_ = n_ * (rank_ + 1) / size_;
  counts_.resize(size_);
  displs_.resize(size_);
  for (int r = 0; r < size_; ++r) {
    displs_[r] = static_cast<int>(n_ * r / size_);
    counts_[r] = static_cast<int>(n_ * (r + 1) / size_) - displs_[r];
  }
}

bool Run::spacing() {
  const double start = MPI_Wtime();
  std::vector<double> terms, all;
  try {
    // In blocks on the threads, gathered in index order.
    terms.resize(hi_ - lo_);
    const uint64_t piece = 2048;
    harvo::run_blocks(
        static_cast<std::size_t>((hi_ - lo_ + piece - 1) / piece), threads_, window(threads_),
        [&](std::size_t block, unsigned) {
          const uint64_t begin = lo_ + block * piece, end = std::min(hi_, begin + piece);
          const std::vector<double> part =
              harvo::spacing_terms(*search_, OperatorConstants::kSpacingNeighbours, begin, end);
          std::copy(part.begin(), part.end(), terms.begin() + (begin - lo_));
        },
        [](std::size_t) { return true; });
    if (rank_ == 0) all.resize(n_);
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("measuring the spacing"));
  }
  if (!status_.agree(comm_)) return false;
  MPI_Gatherv(terms.data(), static_cast<int>(terms.size()), MPI_DOUBLE, all.data(), counts_.data(),
              displs_.data(), MPI_DOUBLE, 0, comm_);
  double avg = 0;
  if (rank_ == 0) avg = harvo::average_of_spacing_terms(all);  // in index order
  if (rank_ == 0) spacing_terms_ = std::move(all);
  MPI_Bcast(&avg, 1, MPI_DOUBLE, 0, comm_);
  const harvo::Status width = harvo::kernel_width(avg, width_);
  if (rank_ == 0 && !width.ok()) status_.fail(width.message + "\n" + no_result());
  t_spacing_ = MPI_Wtime() - start;
  return status_.agree(comm_);
}

// Two of the three paths naming one file would lose it: refused (on rank 0,
// before the model is read).
bool Run::distinct_paths(const char* model) {
  if (rank_ == 0) {
    const char* const own_path = msg::kOwnPath;
    if (same_result_file(qpath_, bpath_))
      status_.fail(formatted("harvo-mpi: the Q file %s and the B file %s are the same file%s\n",
                          qpath_, bpath_, own_path));
    else if (same_result_file(qpath_, model))
      status_.fail(
          formatted("harvo-mpi: the Q file %s is the model file %s%s\n", qpath_, model, own_path));
    else if (same_result_file(bpath_, model))
      status_.fail(
          formatted("harvo-mpi: the B file %s is the model file %s%s\n", bpath_, model, own_path));
  }
  return status_.agree(comm_);
}

bool Run::open_results() {
  // Rank 0 makes the temporaries beside the results; every process opens
  // Q's by the name rank 0 hands round.
  if (rank_ == 0) {
    std::string reason;
    if (results_.add(qpath_, reason) < 0)
      status_.fail(
          formatted("harvo-mpi: could not write the Q file %s: %s\n", qpath_, reason.c_str()) +
          no_result());
    else if (results_.add(bpath_, reason) < 0)
      status_.fail(
          formatted("harvo-mpi: could not write the B file %s: %s\n", bpath_, reason.c_str()) +
          no_result());
    else
      qtmp_ = results_.write_path(0);
  }
  if (!status_.agree(comm_)) return false;
  int length = static_cast<int>(qtmp_.size());
  MPI_Bcast(&length, 1, MPI_INT, 0, comm_);
  std::vector<char> shared(qtmp_.begin(), qtmp_.end());
  shared.resize(length);
  MPI_Bcast(shared.data(), length, MPI_CHAR, 0, comm_);
  qtmp_.assign(shared.begin(), shared.end());

  const int opened = MPI_File_open(comm_, qtmp_.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &qfile_);
  if (opened != MPI_SUCCESS) {
    qfile_ = MPI_FILE_NULL;
    char text[MPI_MAX_ERROR_STRING];
    int size = 0;
    MPI_Error_string(opened, text, &size);
    status_.fail(formatted("harvo-mpi: could not write the Q file %s: %s\n", qpath_, text) +
                 no_result());
  }
  return status_.agree(comm_);
}

bool Run::areas() {
  try {
    rows_ = std::make_unique<harvo::HeatKernelRows>(*search_, width_.h, width_.rho);
    own_.assign(hi_ - lo_, 0.0);
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("building the search tree"));
  }
  if (!status_.agree(comm_)) return false;
  // Every rank prints the messages of its own rows, as before.
  harvo::ConsoleSink& console = harvo::stdio_sink();
  if (rank_ == 0) {
    console.outf(harvo::msg::kWidthFormat, width_.h, width_.rho);
    harvo::report_rows_start(*rows_, console);
    std::fflush(stdout);
  }

  // Areas of the own range. The bytes of each row's lines are counted here
  // as if every value were below 1 (then "0." and twenty decimals); the
  // row's largest weight tells later whether that holds.
  // The rows' counts of other points closer than h go to the sampling figure.
  std::vector<double> area(hi_ - lo_);
  std::vector<unsigned> close(hi_ - lo_, 0);
  const std::vector<VPCloud>& points = search_->points();
  const double h2 = width_.h * width_.h;
  Progress progress(comm_, "cell areas", n_, hi_ - lo_);
  try {
    // On the threads, the own rows visited in the search's member order
    // within parts of the range (neighbours of one row mostly those of the
    // row before, in the cache); each part's console lines are handed on in
    // index order when its last block is done.
    const harvo::VisitOrder order = harvo::visit_in_parts(
        search_->slot_member(), static_cast<std::size_t>(lo_), static_cast<std::size_t>(hi_),
        kAreaParts, static_cast<std::size_t>(kRowBlock));
    const std::size_t blocks = order.blocks();
    // Each row's search result is kept for the later passes (no second
    // search there).
    found_.reset(static_cast<std::size_t>(lo_), static_cast<std::size_t>(hi_ - lo_), blocks);
    Walkers walkers(*rows_, threads_);
    std::vector<harvo::PointNotes> notes(blocks);
    std::vector<uint64_t> bytes(blocks, 0);
    std::vector<KeptRow> scratch(threads_);  // the rows' columns and weights
    std::size_t part_first_block = 0;
    // Every block's results have their place already: the threads may run
    // any number of blocks ahead of the lines handed on.
    harvo::run_blocks(
        blocks, threads_, blocks,
        [&](std::size_t block, unsigned worker) {
          harvo::HeatKernelRows& rows = walkers[worker];
          // Filled here and moved into place at the end: the blocks of the
          // threads lie side by side in `notes` and `bytes`.
          harvo::PointNotes noted;
          uint64_t block_bytes = 0;
          for (std::size_t k = order.begin[block]; k < order.begin[block + 1]; ++k) {
            const uint32_t i = order.visit[k];
            rows.query(i);
            found_.keep(block, i, rows.found_slots());
            noted.emplace_back(i, harvo::RecordingSink());
            area[i - lo_] = rows.area(i, noted.back().second);
            if (noted.back().second.empty()) noted.pop_back();
            std::vector<uint32_t>& columns_of = scratch[worker].columns;
            std::vector<double>& weights_of = scratch[worker].weights;
            columns_of.clear();
            weights_of.clear();
            rows.row(i, columns_of, weights_of);
            double largest = 0.0;
            const double p[3] = {points[i].point[0], points[i].point[1], points[i].point[2]};
            for (std::size_t c = 0; c < columns_of.size(); ++c) {
              block_bytes += small_line_bytes(uint64_t(i) + 1, uint64_t(columns_of[c]) + 1);
              largest = std::max(largest, weights_of[c]);
              const VPCloud& other = points[columns_of[c]];
              const double q[3] = {other.point[0], other.point[1], other.point[2]};
              if (harvo::closer_than(p, q, h2)) ++close[i - lo_];
            }
            own_[i - lo_] = largest;
          }
          found_.close(block);
          notes[block] = std::move(noted);
          bytes[block] = block_bytes;
        },
        [&](std::size_t block) {
          own_bytes_ += bytes[block];
          progress.tick(order.begin[block + 1]);
          if (!order.closes_part[block]) return true;
          harvo::replay_in_index_order(notes, part_first_block, block, console);
          part_first_block = block + 1;
          return true;
        });
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("computing the cell areas"));
  }
  std::fflush(stdout);
  t_areas_ = progress.finish();
  if (!status_.agree(comm_)) return false;

  try {
    B_.resize(n_);
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("gathering the areas"));
  }
  if (!status_.agree(comm_)) return false;
  MPI_Allgatherv(area.data(), static_cast<int>(area.size()), MPI_DOUBLE, B_.data(), counts_.data(),
                 displs_.data(), MPI_DOUBLE, comm_);

  std::vector<unsigned> all_close(rank_ == 0 ? n_ : 0);
  MPI_Gatherv(close.data(), static_cast<int>(close.size()), MPI_UNSIGNED, all_close.data(),
              counts_.data(), displs_.data(), MPI_UNSIGNED, 0, comm_);

  // Area repair as cal_sym_pcd_qb does it (boundary lines on rank 0 only).
  const harvo::Status repaired = harvo::repair_areas(B_, rank_ == 0 ? &console : nullptr);
  if (!repaired.ok()) status_.fail(rank_ == 0 ? repaired.message + "\n" + no_result() : "");
  if (!status_.agree(comm_)) return false;
  // The B file's twenty decimals must keep every area, as harvo checks (B is
  // the same on every process, so they all decide alike).
  const harvo::AreaTextLoss loss = harvo::area_text_loss(B_);
  const std::string text_error = harvo::area_text_error(loss, n_, "harvo-mpi");
  if (!text_error.empty()) status_.fail(rank_ == 0 ? text_error + "\n" + no_result() : "");
  if (!status_.agree(comm_)) return false;
  const std::string text_warning = harvo::area_text_warning(loss, n_, "harvo-mpi");
  if (rank_ == 0 && !text_warning.empty()) {
    std::fflush(stdout);
    console.err(text_warning + "\n");
  }
  // On an uneven cloud, harvo's one warning line.
  if (rank_ == 0) {
    std::fflush(stdout);
    harvo::report_sampling(
        harvo::sampling_figure_from_counts(all_close, B_, width_.h, spacing_terms_), console);
    std::vector<double>().swap(spacing_terms_);
  }
  return true;
}

bool Run::q_sizes() {
  // A value of row i is (w B[hi]) B[lo] with i one of hi, lo, so it is at
  // most w_max B[i] B_max times (1 + 2^-53)^2 for the two roundings. Rows
  // where that bound (with room to spare) reaches 1 are walked again and
  // their lines measured exactly.
  const double bmax = *std::max_element(B_.begin(), B_.end());
  try {
    Walkers walkers(*rows_, threads_);
    // Per slot: bytes counted as small lines, their exact bytes, rows.
    struct Measured {
      uint64_t small = 0, exact = 0, rows = 0;
    };
    std::vector<harvo::OwnLines<Measured>> measured(window(threads_));
    std::vector<KeptRow> kept_rows(threads_);
    for_rows(
        lo_, hi_, threads_,
        [&](uint64_t i, std::size_t slot, unsigned worker) {
          if (own_[i - lo_] * B_[i] * bmax * (1.0 + 1e-12) < 1.0) return;
          Measured& m = measured[slot].value;
          ++m.rows;
          KeptRow& row = kept_rows[worker];
          row.make(walkers[worker], found_, i);
          char line[512];
          for (std::size_t k = 0; k < row.columns.size(); ++k) {
            const uint64_t j = row.columns[k];
            const double v = harvo::scaled_pair(row.weights[k], B_, i, j);
            m.small += small_line_bytes(i + 1, j + 1);
            m.exact += triplet_line(line, line + sizeof line, static_cast<int>(i + 1),
                                    static_cast<int>(j + 1), v) -
                       line;
          }
        },
        [&](uint64_t, std::size_t slot) {
          Measured& m = measured[slot].value;
          own_bytes_ = own_bytes_ - m.small + m.exact;
          measured_again_ += m.rows;
          m = Measured();
        });
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("measuring the Q lines"));
  }
  if (!status_.agree(comm_)) return false;

  unsigned long long mine = own_bytes_, before = 0, total = 0;
  MPI_Exscan(&mine, &before, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm_);
  if (rank_ == 0) before = 0;  // MPI leaves rank 0's result undefined
  MPI_Allreduce(&mine, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm_);
  off_at_ = static_cast<MPI_Offset>(before);
  total_off_ = static_cast<MPI_Offset>(total);
  return true;
}

bool Run::q_lines() {
  if (rank_ == 0) {
    std::printf(msg::kSavingQFormat, qpath_);
    std::fflush(stdout);
  }
  Progress progress(comm_, "Q rows", n_, hi_ - lo_);
  uint64_t off_bytes = 0;
  try {
    PartWriter out(qfile_, off_at_);
    Walkers walkers(*rows_, threads_);
    // Each block's lines are formatted on its thread and written in order.
    std::vector<std::vector<char>> text(window(threads_));
    std::vector<std::size_t> used(window(threads_), 0);
    std::vector<KeptRow> kept_rows(threads_);
    for_rows(
        lo_, hi_, threads_,
        [&](uint64_t i, std::size_t slot, unsigned worker) {
          KeptRow& row = kept_rows[worker];
          row.make(walkers[worker], found_, i);
          // Scaling and row sum in cal_sym_pcd_qb's order: the row's values
          // added up in query order.
          double row_sum = 0.0;
          std::vector<char>& buffer = text[slot];
          // The length in a local: the slots' lengths lie side by side.
          std::size_t length = used[slot];
          for (std::size_t k = 0; k < row.columns.size(); ++k) {
            const uint64_t j = row.columns[k];
            const double v = harvo::scaled_pair(row.weights[k], B_, i, j);
            row_sum += v;
            if (buffer.size() - length < 400) buffer.resize(2 * buffer.size() + 4096);
            length = triplet_line(buffer.data() + length, buffer.data() + buffer.size(),
                                  static_cast<int>(i + 1), static_cast<int>(j + 1), v) -
                     buffer.data();
          }
          used[slot] = length;
          own_[i - lo_] = row_sum;
        },
        [&](uint64_t end, std::size_t slot) {
          if (out.ok()) out.text(text[slot].data(), used[slot]);
          used[slot] = 0;
          progress.tick(end - lo_);
        });
    out.flush();
    off_bytes = out.bytes();
    if (!out.ok())
      status_.fail(
          formatted("harvo-mpi: could not write the Q file %s: %s\n", qpath_, out.error().c_str()));
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("writing the Q lines"));
  }
  t_lines_ = progress.finish();
  found_ = harvo::KeptSlots();
  if (!status_.failed() && off_bytes != own_bytes_)
    status_.fail(
        formatted("harvo-mpi: rank %d wrote %llu bytes of Q lines where %llu were "
               "measured; the Q file would be wrong\n",
               rank_, static_cast<unsigned long long>(off_bytes),
               static_cast<unsigned long long>(own_bytes_)));
  if (!status_.agree(comm_)) return false;

  // Diagonal lines, after all off-diagonal lines.
  for (double& v : own_) v = harvo::diagonal_value(v);
  unsigned long long mine = 0, before = 0;
  char line[512];
  for (uint64_t i = lo_; i < hi_; ++i)
    mine += triplet_line(line, line + sizeof line, static_cast<int>(i + 1), static_cast<int>(i + 1),
                         own_[i - lo_]) -
            line;
  MPI_Exscan(&mine, &before, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm_);
  if (rank_ == 0) before = 0;
  try {
    PartWriter out(qfile_, total_off_ + static_cast<MPI_Offset>(before));
    for (uint64_t i = lo_; i < hi_; ++i)
      out.line(static_cast<int>(i + 1), static_cast<int>(i + 1), own_[i - lo_]);
    if (!out.flush())
      status_.fail(
          formatted("harvo-mpi: could not write the Q file %s: %s\n", qpath_, out.error().c_str()));
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("writing the Q lines"));
  }
  return status_.agree(comm_);
}

bool Run::finish_files() {
  // Every process's part on disk before rank 0 renames.
  if (MPI_File_sync(qfile_) != MPI_SUCCESS || MPI_File_close(&qfile_) != MPI_SUCCESS)
    status_.fail(
        formatted("harvo-mpi: could not write the Q file %s: the parts of the processes "
               "did not all reach the disk\n",
               qpath_));
  if (qfile_ != MPI_FILE_NULL) MPI_File_close(&qfile_);
  qfile_ = MPI_FILE_NULL;
  if (!status_.agree(comm_)) return false;
  if (rank_ == 0) {
    std::puts(msg::kSaveIJSTrue);
    std::printf(msg::kSavingBFormat, bpath_);
    std::fflush(stdout);
    int failed = -1, replaced = 0;
    std::string reason;
    if (!writeDoubleArray(B_, results_.write_path(1).c_str())) {
      status_.fail(
          formatted("harvo-mpi: could not write the B file %s: %s\n", bpath_, std::strerror(errno)));
    } else if (!results_.commit(failed, reason, replaced)) {
      status_.fail(
          (failed < 0 ? formatted("harvo-mpi: could not put the results in place: %s\n", reason.c_str())
                      : formatted("harvo-mpi: could not write the %s file %s: %s\n", failed == 0 ? "Q" : "B",
                                  failed == 0 ? qpath_ : bpath_, reason.c_str())) +
          (replaced == 0
               ? formatted("harvo-mpi: %s and %s are left as they were\n", qpath_, bpath_)
               : formatted("harvo-mpi: %s is new but %s is left as it was\n", qpath_, bpath_)));
    }
  }
  return status_.agree(comm_);
}

void Run::remove_temporaries() {
  if (qfile_ != MPI_FILE_NULL) MPI_File_close(&qfile_);
  qfile_ = MPI_FILE_NULL;
  if (rank_ == 0) results_.abort();
}

void Run::report_times_and_memory() {
  double mine = peak_memory(), low = 0, high = 0;
  MPI_Reduce(&mine, &low, 1, MPI_DOUBLE, MPI_MIN, 0, comm_);
  MPI_Reduce(&mine, &high, 1, MPI_DOUBLE, MPI_MAX, 0, comm_);
  unsigned long long again = 0;
  MPI_Reduce(&measured_again_, &again, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, 0, comm_);
  if (rank_ == 0) {
    std::printf(
        "harvo-mpi: %d process%s x %u thread%s; read and share %.2f s, spacing %.2f s, cell areas "
        "%.2f s (walk %.2f s), Q lines %.2f s (walk %.2f s, %llu rows measured again), B "
        "and renames %.2f s; peak memory per process %.1f to %.1f MiB\n",
        size_, size_ == 1 ? "" : "es", threads_, threads_ == 1 ? "" : "s", t_read_, t_spacing_,
        t_areas_all_, t_areas_, t_lines_all_, t_lines_, again, t_finish_, low / 1048576.0,
        high / 1048576.0);
    std::fflush(stdout);
  }
}

// --adaptive: rank 0 computes and writes both files as harvo --adaptive
// does (same lines, same bytes); the others wait for its outcome.
bool Run::adaptive_files() {
  if (rank_ == 0) {
    std::string reason;
    std::vector<uint32_t> I, J;
    std::vector<double> S, B;
    try {
      if (results_.add(qpath_, reason) < 0 || results_.add(bpath_, reason) < 0) {
        const bool q = results_.count() == 0;
        status_.fail(formatted("harvo-mpi: could not write the %s file %s: %s\n", q ? "Q" : "B",
                            q ? qpath_ : bpath_, reason.c_str()) +
                     no_result());
      } else {
        const harvo::Status built = harvo::build_adaptive_operator(
            vertices_, I, J, S, B, harvo::stdio_sink(), nullptr, threads_,
            use_normals_ ? &normals_ : nullptr);
        std::vector<std::vector<double>>().swap(vertices_);
        std::fflush(stdout);
        if (!built.ok()) status_.fail(no_result());
      }
    } catch (const std::bad_alloc&) {
      status_.fail(out_of_memory("computing the adaptive operator"));
    }
    if (!status_.failed()) {
      int failed = -1, replaced = 0;
      std::string error;
      std::printf(msg::kSavingQFormat, qpath_);
      std::fflush(stdout);
      if (!save_IJS(results_.write_path(0).c_str(), I, J, S, harvo::stdio_sink())) {
        std::puts(msg::kSaveIJSFalse);
        error =
            formatted("harvo-mpi: could not write the Q file %s: %s\n", qpath_, std::strerror(errno));
      } else {
        std::puts(msg::kSaveIJSTrue);
        std::printf(msg::kSavingBFormat, bpath_);
        std::fflush(stdout);
        if (!writeDoubleArray(B, results_.write_path(1).c_str()))
          error = formatted("harvo-mpi: could not write the B file %s: %s\n", bpath_,
                         std::strerror(errno));
        else if (!results_.commit(failed, reason, replaced))
          error = (failed < 0 ? formatted("harvo-mpi: could not put the results in place: %s\n", reason.c_str())
                      : formatted("harvo-mpi: could not write the %s file %s: %s\n", failed == 0 ? "Q" : "B",
                                  failed == 0 ? qpath_ : bpath_, reason.c_str()));
      }
      if (!error.empty())
        status_.fail(
            error +
            (replaced == 0
                 ? formatted("harvo-mpi: %s and %s are left as they were\n", qpath_, bpath_)
                 : formatted("harvo-mpi: %s is new but %s is left as it was\n", qpath_, bpath_)));
    }
    std::fflush(stdout);
  }
  // The others wait without spinning a core each: a non-blocking barrier
  // polled every 20 ms, then the usual agreement.
  MPI_Request done;
  MPI_Ibarrier(comm_, &done);
  int finished = 0;
  MPI_Test(&done, &finished, MPI_STATUS_IGNORE);
  while (!finished) {
    usleep(20000);
    MPI_Test(&done, &finished, MPI_STATUS_IGNORE);
  }
  return status_.agree(comm_);
}

int Run::main(const char* model, const char* qpath, const char* bpath) {
  qpath_ = qpath;
  bpath_ = bpath;
  if (!distinct_paths(model)) return 2;
  const double start = MPI_Wtime();
  if (!read(model)) return 1;
  t_read_ = MPI_Wtime() - start;
  if (adaptive_) {
    if (adaptive_files()) return 0;
    remove_temporaries();
    return 1;
  }
  take_range();
  bool ok = spacing() && open_results();
  double t = MPI_Wtime();
  ok = ok && areas();
  t_areas_all_ = MPI_Wtime() - t;
  t = MPI_Wtime();
  ok = ok && q_sizes() && q_lines();
  t_lines_all_ = MPI_Wtime() - t;
  t = MPI_Wtime();
  ok = ok && finish_files();
  t_finish_ = MPI_Wtime() - t;
  if (!ok) {
    remove_temporaries();
    return 1;
  }
  report_times_and_memory();
  return 0;
}

}  // namespace
}  // namespace harvo

// Takes "--threads N" / "--threads=N" out of argv (the other arguments keep
// their order); threads stays 0 when it is not given. False with the reason
// in `error` for a value that is not a whole number from 1 to 4096.
bool take_threads_option(int& argc, char** argv, unsigned& threads, std::string& error) {
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    const char* value = nullptr;
    if (std::strcmp(argv[k], "--threads") == 0) {
      if (k + 1 >= argc) {
        error = "--threads needs a number of threads (1 or more)";
        return false;
      }
      value = argv[++k];
    } else if (std::strncmp(argv[k], "--threads=", 10) == 0) {
      value = argv[k] + 10;
    } else {
      argv[kept++] = argv[k];
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 || number < 1 || number > 4096) {
      error = std::string("--threads needs a whole number from 1 to 4096, not '") + value + "'";
      return false;
    }
    threads = static_cast<unsigned>(number);
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

// Threads per process when --threads is not given: the CPUs this process
// may use, shared among the processes of its machine that may use them too
// (at least one each).
unsigned default_threads() {
  MPI_Comm local;
  int here = 1;
  if (MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local) ==
      MPI_SUCCESS) {
    MPI_Comm_size(local, &here);
    MPI_Comm_free(&local);
  }
  const unsigned cpus = harvo::available_cpus();
  // Processes bound to CPUs of their own see only those; processes that
  // share the machine's CPUs share them.
  const unsigned machine = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  if (cpus * static_cast<unsigned>(here) <= machine) return cpus;
  return std::max(1u, cpus / static_cast<unsigned>(here));
}

int main(int argc, char** argv) {
  // The threads of a process call MPI one at a time (the ordered hand-over
  // of blocks), never at once.
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  // A stop signal: rank 0 says so in one line.
  harvo::install_stop_handlers(rank == 0 ? "harvo-mpi" : nullptr);
  // --adaptive (anywhere): the operator for uneven sampling; --normals
  // (with it): the model's normals.
  bool adaptive = false, normals = false;
  std::vector<char*> args;
  for (int k = 0; k < argc; ++k) {
    if (k > 0 && std::strcmp(argv[k], "--adaptive") == 0)
      adaptive = true;
    else if (k > 0 && std::strcmp(argv[k], "--normals") == 0)
      normals = true;
    else
      args.push_back(argv[k]);
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);  // argv[argc], as the system's
  argv = args.data();
  unsigned threads = 0;
  std::string bad_threads;
  if (!take_threads_option(argc, argv, threads, bad_threads)) {
    if (rank == 0) std::fprintf(stderr, "harvo-mpi: %s\n", bad_threads.c_str());
    MPI_Finalize();
    return 2;
  }
  if (threads == 0) threads = default_threads();
  if (provided < MPI_THREAD_SERIALIZED) threads = 1;
  int status = 0;
  // -h/--help and --version anywhere among the arguments; "--" makes every
  // later argument a path; any other "-..." argument is refused.
  std::string request, unknown;
  {
    int kept = 1;
    bool only_paths = false;
    for (int k = 1; k < argc; ++k) {
      const char* a = argv[k];
      if (only_paths || a[0] != '-' || a[1] == '\0') {
        argv[kept++] = argv[k];
      } else if (std::strcmp(a, "--") == 0) {
        only_paths = true;
      } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
        if (request.empty()) request = "--help";
      } else if (std::strcmp(a, "--version") == 0) {
        if (request.empty()) request = "--version";
      } else if (unknown.empty()) {
        unknown = a;
      }
    }
    argc = kept;
    argv[argc] = nullptr;
  }
  if (!request.empty()) {
    if (rank == 0) {
      if (request == "--version")
        std::puts("harvo-mpi " HARVO_VERSION);
      else
        std::printf(
            "Usage: [mpirun -np R] harvo-mpi [options] MODEL QFILE BFILE\n"
            "Writes harvo's Q and B files of MODEL (M, or PLY/OFF/OBJ/XYZ by its\n"
            "extension) byte for byte as harvo does, the rows shared among R MPI\n"
            "processes. As root, mpirun needs --allow-run-as-root.\n"
            "\n"
            "Options (before or after the paths):\n"
            "  -h, --help      print this text and exit\n"
            "      --version   print harvo-mpi's version and exit\n"
            "      --adaptive  harvo's operator for unevenly sampled clouds\n"
            "      --normals   with --adaptive: the model's normals, as harvo\n"
            "                  --adaptive --normals uses them\n"
            "      --threads N N threads in each process (default: the CPUs a\n"
            "                  process may run on, shared among the processes of\n"
            "                  its machine); the files are the same for every N\n"
            "      --          every later argument is a path\n");
    }
  } else if (!unknown.empty()) {
    if (rank == 0)
      std::fprintf(stderr, "harvo-mpi: unknown option %s (harvo-mpi --help lists the options)\n",
                   unknown.c_str());
    status = 2;
  } else if (normals && !adaptive) {
    if (rank == 0)
      std::fprintf(stderr,
                   "harvo-mpi: --normals works only with --adaptive (the default operator takes "
                   "no normals)\n");
    status = 2;
  } else if (argc < 4) {
    if (rank == 0) {
      std::printf(harvo::msg::kNotEnoughParametersFormat, argc);
      std::printf("Usage: harvo-mpi MModel(input) QFile(output) BFile(output)");
      std::fflush(stdout);
      std::fprintf(stderr,
                   "\nharvo-mpi: expected three paths: the M model to read, "
                   "the Q file and the B file to write\n");
    }
    status = 2;
  } else {
    harvo::Run run(rank, size, adaptive, normals, threads);
    status = run.main(argv[1], argv[2], argv[3]);
  }
  std::fflush(stdout);
  MPI_Finalize();
  return status;
}
