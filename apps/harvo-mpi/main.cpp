// harvo-mpi MODEL QFILE BFILE: the Q and B files of harvo, byte for byte,
// computed by several processes (mpirun -np R harvo-mpi ...; without mpirun
// it runs as one process). MODEL is read as harvo reads it
// (api/read_model.h). harvo-mpi --help prints the usage and harvo-mpi
// --version its version (exit 0); the common options are those of
// api/command_line.h.
//
// Rank 0 reads the model and broadcasts the coordinates; every process
// builds the same search structures over all points and computes the rows
// r*n/R ... (r+1)*n/R - 1 with the default operator's streamed passes
// (operator/streamed_operator.h, one OperatorPart per process). What is this
// program's is the glue: the per-point terms of every sum harvo takes over
// all points (the spacing terms, the raw areas) are gathered in index order
// on every process (MPI_Allgatherv), so the width, the repaired areas and
// every Q value have harvo's bits; Q is written with MPI-IO, the
// off-diagonal lines of all processes in rank order, then their diagonal
// lines in rank order, each part at the offset given by an exclusive prefix
// sum of the part sizes. Both files are written under temporary names in
// their folders and renamed together at the end, after every byte is on
// disk (StagedOutputs on rank 0), so after a failure or a kill each path
// holds its earlier file or the complete new one.
//
// harvo-mpi --adaptive [--normals] MODEL QFILE BFILE: harvo --adaptive's
// (--normals: harvo --adaptive --normals's) files (api/compute_operator.h),
// computed by rank 0 alone on its --threads threads; the other processes
// wait (its pairs are not split among the processes yet).
//
// --quiet: no console text of the run on any process; a failure's lines
// still go to standard error (rank 0) with the exit status.
//
// harvo-mpi --eigs K OUTPREFIX [--solver direct|iterative] [--ply] [--png]
// MODEL: the same rows, without the Q file, into a distributed eigensolver
// (eigs_run.h).
#include <fcntl.h>
#include <mpi.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/command_line.h"
#include "api/compute_operator.h"
#include "api/result_files.h"
#include "api/read_model.h"
#include "api/rows_outlook.h"
#include "base/console_sink.h"
#include "base/parallel_blocks.h"
#include "base/printable_path.h"
#include "base/stop_signals.h"
#include "binary_parts.h"
#include "eigs_run.h"
#include "harvo_version.h"
#include "io/area_text.h"
#include "io/staged_output.h"
#include "io/vertex_normals.h"
#include "io/writers.h"
#include "operator/graph_pieces.h"
#include "operator/messages.h"
#include "operator/operator_core.h"
#include "operator/sampling_report.h"
#include "operator/streamed_operator.h"
#include "part_writer.h"
#include "progress.h"
#include "rank_status.h"

namespace harvo {
namespace {

// Values per message: few enough for an int count.
const std::size_t kPiece = std::size_t(1) << 26;

// Broadcasts a vector (of values of `type`, sized alike on every process)
// from rank 0 in pieces that fit an int count.
template <typename T>
void broadcast(std::vector<T>& values, MPI_Datatype type, MPI_Comm comm) {
  for (std::size_t at = 0; at < values.size(); at += kPiece) {
    const int count = static_cast<int>(std::min(kPiece, values.size() - at));
    MPI_Bcast(values.data() + at, count, type, 0, comm);
  }
}

void broadcast(std::vector<double>& values, MPI_Comm comm) { broadcast(values, MPI_DOUBLE, comm); }

// Each process's `mine` (values of `type`) to rank 0, which hands them to
// take() one process at a time in rank order, its own first; in pieces
// that fit an int count. Rank 0 holds one process's values at a time.
template <typename T>
void to_rank_0(const std::vector<T>& mine, MPI_Datatype type, MPI_Comm comm,
               const std::function<void(const std::vector<T>&)>& take) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  if (rank != 0) {
    unsigned long long count = mine.size();
    MPI_Send(&count, 1, MPI_UNSIGNED_LONG_LONG, 0, 0, comm);
    for (std::size_t at = 0; at < mine.size(); at += kPiece)
      MPI_Send(mine.data() + at, static_cast<int>(std::min(kPiece, mine.size() - at)), type, 0, 0,
               comm);
    return;
  }
  take(mine);
  std::vector<T> theirs;
  for (int r = 1; r < size; ++r) {
    unsigned long long count = 0;
    MPI_Recv(&count, 1, MPI_UNSIGNED_LONG_LONG, r, 0, comm, MPI_STATUS_IGNORE);
    theirs.resize(count);
    for (std::size_t at = 0; at < theirs.size(); at += kPiece)
      MPI_Recv(theirs.data() + at, static_cast<int>(std::min(kPiece, theirs.size() - at)), type, r,
               0, comm, MPI_STATUS_IGNORE);
    take(theirs);
  }
}

// The same, appended to `all` on rank 0.
template <typename T>
void append_on_rank_0(const std::vector<T>& mine, MPI_Datatype type, MPI_Comm comm,
                      std::vector<T>& all) {
  to_rank_0<T>(mine, type, comm,
               [&](const std::vector<T>& part) { all.insert(all.end(), part.begin(), part.end()); });
}

// Peak resident memory of this process, in bytes.
double peak_memory() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024.0;
}

// What the command line asked for.
struct Request {
  bool adaptive = false, normals = false, quiet = false;
  unsigned threads = 1;  // per process
  ResultFormat format = ResultFormat::kText;  // npz: B inside Q, bpath "-"
  const char* model = nullptr;
  const char* qpath = nullptr;
  const char* bpath = nullptr;
  bool eigs = false;  // --eigs K OUTPREFIX
  EigsOptions eigs_options;
};

// The run on this process; main() returns the exit status.
class Run {
 public:
  Run(int rank, int size, const Request& request)
      : rank_(rank),
        size_(size),
        request_(request),
        threads_(request.threads),
        qpath_(request.qpath),
        bpath_(request.bpath),
        console_(request.quiet ? static_cast<ConsoleSink&>(silent_) : stdio_sink()) {}
  int main();

 private:
  // This process's rows of the operator; the operator's calls go to Run.
  class Part final : public OperatorPart {
   public:
    Part(Run& run, std::size_t begin, std::size_t end, ConsoleSink& run_lines)
        : OperatorPart(begin, end, run_lines), run_(run) {}
    bool gather(Gathered what, const std::vector<double>& own, std::vector<double>& all) override {
      return run_.gather(what, own, all);
    }
    void pass_begin(Pass pass) override { run_.pass_begin(pass); }
    void rows_done(std::size_t done) override { run_.progress_->tick(done); }
    void pass_end(Pass) override { run_.pass_end(); }
    bool diagonal_lines(uint64_t bytes) override { return run_.diagonal_lines(bytes); }
    bool measures_lines() const override { return !run_.binary(); }

   private:
    Run& run_;
  };

  bool distinct_paths();
  bool read();
  bool share();
  bool open_results();
  bool areas();
  bool weak_parts(SamplingFigure& figure, const std::vector<unsigned>& all_close);
  bool adaptive_files();
  bool q_sizes();
  bool reserve_q();
  Status rows_outlook(const RowsOutlook& outlook);
  bool q_lines();
  bool binary_q();
  bool finish_files();
  void remove_temporaries();
  void report_times_and_memory();
  // The operator's calls (Part).
  bool gather(OperatorPart::Gathered what, const std::vector<double>& own,
              std::vector<double>& all);
  void pass_begin(OperatorPart::Pass pass);
  void pass_end();
  bool diagonal_lines(uint64_t bytes);

  std::string no_result() const {
    if (request_.eigs)
      return formatted("harvo-mpi: no result computed; the files of %s are left as they were\n",
                       request_.eigs_options.prefix);
    return formatted("harvo-mpi: no result computed; %s and %s are left as they were\n", qpath_,
                     bpath_);
  }
  std::string out_of_memory(const char* stage) const {
    return formatted(
        "harvo-mpi: out of memory with %llu points while %s (rank %d of %d); no result "
        "file was written\n",
        static_cast<unsigned long long>(n_), stage, rank_, size_);
  }
  // After std::bad_alloc left the operator: the walk in progress (if any)
  // ends on this process too, and the failure names `stage_`.
  void operator_out_of_memory() {
    pass_end();
    status_.fail(out_of_memory(stage_));
  }
  // harvo's one line: "could not write the Q file ..." (result 0) or "...
  // the B file ..." (1), the reason, and what became of both files.
  std::string cannot_write(int result, const std::string& reason, bool q_new = false) const {
    return formatted("harvo-mpi: could not write the %s file %s: %s; %s\n", result == 0 ? "Q" : "B",
                     printable_path(result == 0 ? qpath_ : bpath_).c_str(), reason.c_str(),
                     left(q_new).c_str());
  }
  // What became of the results: "Q and B are left as they were", "Q is new
  // but B is left as it was", or, when B is inside Q's file (npz), "Q is left
  // as it was".
  std::string left(bool q_new) const {
    const std::string q = printable_path(qpath_);
    if (!own_b()) return q + " is left as it was";
    const std::string b = printable_path(bpath_);
    return q_new ? q + " is new but " + b + " is left as it was"
                 : q + " and " + b + " are left as they were";
  }
  std::string cannot_write_q(const std::string& reason) const { return cannot_write(0, reason); }
  // Rank 0: the temporaries beside the results; false (a failure recorded)
  // when a folder refuses them.
  bool make_temporaries();
  // Rank 0, after Q was written to its temporary: harvo's lines, B to its
  // temporary, and both renamed into place; a failure recorded otherwise.
  // `b_written`: B's file (mtx) was written with Q.
  void write_b_and_rename(const std::vector<double>& B, bool b_written = false);

  bool binary() const { return request_.format != ResultFormat::kText; }
  // Whether B has a file of its own (text, mtx), not inside Q (npz).
  bool own_b() const { return !format_holds_b(request_.format); }

  const MPI_Comm comm_ = MPI_COMM_WORLD;
  const int rank_, size_;
  const Request request_;
  const unsigned threads_;
  const char* const qpath_;
  const char* const bpath_;
  SilentSink silent_;
  ConsoleSink& console_;  // this process's console (silent with --quiet)
  RankStatus status_;

  uint64_t n_ = 0;
  std::vector<std::vector<double>> vertices_;  // rank 0's, --adaptive only
  std::vector<double> normals_;                // rank 0's, --normals only
  std::vector<double> flat_;          // column-major x..., y..., z... until the operator has them
  EigsRun* eigs_ = nullptr;           // --eigs: told the points' order for the solve
  std::vector<int> counts_, displs_;  // each process's rows
  std::unique_ptr<Part> part_;
  std::unique_ptr<StreamedOperator> op_;
  const char* stage_ = "";              // what the operator is doing, for an out-of-memory line
  std::unique_ptr<Progress> progress_;  // the walk in progress
  bool areas_pass_ = false;             // it is the areas pass
  bool stopped_ = false;                // the agreement before the diagonal lines failed
  double walk_ = 0;                     // the seconds of the last walk
  uint64_t own_bytes_ = 0;              // bytes of the own off-diagonal lines
  uint64_t measured_again_ = 0;         // rows whose lines were measured exactly
  MPI_Offset off_at_ = 0, total_off_ = 0;

  StagedOutputs results_;  // rank 0's
  std::string qtmp_;       // the path every process writes Q to
  MPI_File qfile_ = MPI_FILE_NULL;
  std::unique_ptr<PartWriter> writer_;  // this process's lines of Q
  double t_start_ = 0, t_read_ = 0, t_spacing_ = 0, t_areas_ = 0, t_lines_ = 0;
  double t_areas_all_ = 0, t_lines_all_ = 0, t_finish_ = 0;
};

bool Run::read() {
  if (rank_ == 0) {
    try {
      const char* model = request_.model;
      ModelRead read;
      const Status status = read_model(model, threads_, console_, read);
      n_ = read.vertices.size();
      // A point file is read whole or refused with one line.
      if (!status.ok() && read.point_file) {
        status_.fail("harvo-mpi: " + status.message + "\n");
      } else {
        console_.outf(msg::kVerticesReadFormat, static_cast<int>(n_));
        if (!read.skipped.empty()) {
          std::fflush(stdout);
          console_.errf("harvo-mpi: %s\n", read.skipped.c_str());
        }
        if (!status.ok()) {
          console_.out_line(msg::kReadingError);
          status_.fail("harvo-mpi: " + status.message + "\n");
        } else if (!check_point_count(n_).ok()) {
          status_.fail(formatted("harvo-mpi: %s has %llu vertices; at least 11 are needed\n", model,
                                 static_cast<unsigned long long>(n_)) +
                       no_result());
        } else if (n_ >= (uint64_t(1) << 31)) {
          status_.fail(
              formatted("harvo-mpi: %s has %llu vertices; at most 2147483647 are supported\n",
                        model, static_cast<unsigned long long>(n_)) +
              no_result());
        } else {
          Status checked = check_finite(read.vertices);
          if (checked.ok()) checked = check_coordinate_range(read.vertices);
          if (!checked.ok()) status_.fail(checked.message + "\n" + no_result());
        }
      }
      // --normals: one unit normal per vertex, or no result at all.
      if (!status_.failed() && request_.normals) {
        std::string error;
        if (!read_model_normals(model, read.vertices, normals_, error)) {
          std::fflush(stdout);
          status_.fail("harvo-mpi: " + error + "\n" + no_result());
        }
      }
      if (!status_.failed()) {
        if (request_.adaptive)
          vertices_.swap(read.vertices);
        else
          flat_ = column_major_coordinates(read.vertices);
      }
    } catch (const std::bad_alloc&) {
      status_.fail(out_of_memory("reading the model"));
    }
    std::fflush(stdout);
  }
  return status_.agree(comm_);
}

// The coordinates to every process, and each its part of the operator (the
// cloud and the search structures over all points).
bool Run::share() {
  MPI_Bcast(&n_, 1, MPI_UINT64_T, 0, comm_);
  try {
    flat_.resize(3 * n_);
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("receiving the coordinates"));
  }
  if (!status_.agree(comm_)) return false;
  broadcast(flat_, comm_);
  counts_.resize(size_);
  displs_.resize(size_);
  for (int r = 0; r < size_; ++r) {
    displs_[r] = static_cast<int>(n_ * r / size_);
    counts_[r] = static_cast<int>(n_ * (r + 1) / size_) - displs_[r];
  }
  try {
    // The lines about the whole run come from rank 0.
    part_ = std::make_unique<Part>(*this, displs_[rank_], displs_[rank_] + counts_[rank_],
                                   rank_ == 0 ? console_ : silent_);
    if (eigs_ != nullptr)
      eigs_->set_points(flat_, static_cast<std::size_t>(displs_[rank_]),
                        static_cast<std::size_t>(displs_[rank_] + counts_[rank_]));
    op_ = std::make_unique<StreamedOperator>(std::move(flat_), *part_, threads_);
    op_->set_before_rows([this](const RowsOutlook& outlook) { return rows_outlook(outlook); });
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory("building the cloud and its search tree"));
  }
  return status_.agree(comm_);
}

bool Run::gather(OperatorPart::Gathered what, const std::vector<double>& own,
                 std::vector<double>& all) {
  if (!status_.agree(comm_)) return false;
  MPI_Allgatherv(own.data(), static_cast<int>(own.size()), MPI_DOUBLE, all.data(), counts_.data(),
                 displs_.data(), MPI_DOUBLE, comm_);
  if (what == OperatorPart::Gathered::kSpacingTerms) {
    const double now = MPI_Wtime();
    t_spacing_ = now - t_start_;
    t_start_ = now;
    stage_ = "building the search tree";
  }
  return true;
}

void Run::pass_begin(OperatorPart::Pass pass) {
  std::fflush(stdout);
  areas_pass_ = pass == OperatorPart::Pass::kAreas;
  if (areas_pass_) stage_ = "computing the cell areas";
  progress_ = std::make_unique<Progress>(comm_, areas_pass_ ? "cell areas" : "Q rows", n_,
                                         part_->end() - part_->begin(), !request_.quiet);
}

void Run::pass_end() {
  if (!progress_) return;
  walk_ = progress_->finish();
  progress_.reset();
  std::fflush(stdout);
  if (areas_pass_) stage_ = "gathering the areas";
}

// Two of the three paths naming one file would lose it: refused (on rank 0,
// before the model is read).
bool Run::distinct_paths() {
  if (rank_ == 0) {
    const char* const model = request_.model;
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

bool Run::make_temporaries() {
  std::string reason;
  if (results_.add(qpath_, reason) >= 0 && (!own_b() || results_.add(bpath_, reason) >= 0))
    return true;
  status_.fail(cannot_write(static_cast<int>(results_.count()), reason));
  return false;
}

void Run::write_b_and_rename(const std::vector<double>& B, bool b_written) {
  if (!binary()) console_.out_line(msg::kSaveIJSTrue);
  console_.outf(msg::kSavingBFormat, own_b() ? bpath_ : qpath_);
  std::fflush(stdout);
  int failed = -1, replaced = 0;
  std::string reason;
  std::string error;
  const bool mtx_b = request_.format == ResultFormat::kMtx && !b_written;
  if (mtx_b && !write_mtx_b(results_.write_path(1), B, error)) {
    // "cannot write the B file TEMPORARY: REASON": the reason.
    const std::string& temporary = results_.write_path(1);
    const std::size_t at = error.find(temporary);
    status_.fail(cannot_write(
        1, at == std::string::npos ? error : error.substr(at + temporary.size() + 2)));
  } else if (!binary() && !write_value_row(B, results_.write_path(1).c_str())) {
    status_.fail(cannot_write(1, std::strerror(errno)));
  } else if (!results_.commit(failed, reason, replaced)) {
    // failed < 0: a lock file or the commit record, neither Q's nor B's fault
    status_.fail(failed < 0 ? formatted("harvo-mpi: could not put the results in place: %s; %s\n",
                                        reason.c_str(), left(false).c_str())
                            : cannot_write(failed, reason, replaced != 0));
  }
}

bool Run::open_results() {
  // Rank 0 makes the temporaries beside the results; every process opens
  // Q's by the name rank 0 hands round.
  if (rank_ == 0 && make_temporaries()) qtmp_ = results_.write_path(0);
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
    status_.fail(cannot_write_q(text));
  }
  return status_.agree(comm_);
}

// The spacing, the own rows' areas and the repair (the operator's first
// pass), then harvo's checks of the areas and its sampling line.
bool Run::areas() {
  t_start_ = MPI_Wtime();
  stage_ = "measuring the spacing";
  Status computed;
  try {
    // Every process prints the messages of its own rows.
    computed = op_->areas(console_);
  } catch (const std::bad_alloc&) {
    operator_out_of_memory();
  }
  t_areas_ = walk_;
  if (computed.code == StatusCode::kStopped) return false;
  // A bad spacing or no positive area: the same on every process.
  if (!computed.ok()) status_.fail(rank_ == 0 ? computed.message + "\n" + no_result() : "");
  if (!status_.agree(comm_)) return false;

  const std::vector<unsigned>& close = op_->close_counts();
  std::vector<unsigned> all_close(rank_ == 0 ? n_ : 0);
  MPI_Gatherv(close.data(), static_cast<int>(close.size()), MPI_UNSIGNED, all_close.data(),
              counts_.data(), displs_.data(), MPI_UNSIGNED, 0, comm_);
  const std::vector<float>& facing = op_->back_facing_shares();
  std::vector<float> all_facing(rank_ == 0 ? n_ : 0);
  MPI_Gatherv(facing.data(), static_cast<int>(facing.size()), MPI_FLOAT, all_facing.data(),
              counts_.data(), displs_.data(), MPI_FLOAT, 0, comm_);
  const std::vector<float>& rim = op_->rim_offsets();
  std::vector<float> all_rim(rank_ == 0 ? n_ : 0);
  MPI_Gatherv(rim.data(), static_cast<int>(rim.size()), MPI_FLOAT, all_rim.data(),
              counts_.data(), displs_.data(), MPI_FLOAT, 0, comm_);
  const std::vector<double>& B = op_->B();
  // On an uneven cloud, harvo's one warning line; on an open surface with
  // much of it at the rim, its line about that (before the checks of B's
  // text, as harvo).
  SamplingFigure figure;
  if (rank_ == 0)
    figure = sampling_figure_from_counts(all_close, B, op_->width().h, op_->spacing_terms(),
                                         all_facing, all_rim);
  if (!weak_parts(figure, all_close)) return false;
  if (rank_ == 0) {
    std::fflush(stdout);
    report_sampling(figure, console_);
    report_open_surface(figure, console_);
  }
  // The B file's twenty decimals must keep every area, as harvo checks (B is
  // the same on every process, so they all decide alike).
  // (The binary files hold the doubles themselves.)
  const AreaTextLoss loss = binary() ? AreaTextLoss() : area_text_loss(B);
  const std::string text_error = area_text_error(loss, n_, "harvo-mpi");
  if (!text_error.empty()) status_.fail(rank_ == 0 ? text_error + "\n" + no_result() : "");
  if (!status_.agree(comm_)) return false;
  if (rank_ == 0) {
    const std::string text_warning = area_text_warning(loss, n_, "harvo-mpi");
    std::fflush(stdout);
    if (!text_warning.empty()) console_.err(text_warning + "\n");
  }
  t_areas_all_ = MPI_Wtime() - t_start_;
  return true;
}

// The weak patches and pieces into rank 0's figure, as harvo finds them
// (add_weak_patches, add_weak_pieces; only while F is below its threshold):
// each process reads the rows of the candidates among its own rows and
// rank 0 gathers them in index order, so the figure has harvo's bits. The
// patches' candidates (1 byte per point) go to every process; the pieces
// are the processes' links of the pairs closer than h joined on rank 0
// (one process's links at a time, 4 bytes per point for the union-find),
// and their labels go to every process (4 bytes per point) only when some
// point lies outside the largest piece.
bool Run::weak_parts(SamplingFigure& figure, const std::vector<unsigned>& all_close) {
  int wanted = rank_ == 0 && figure.sparse_share < SamplingConstants::kUnevenShare;
  MPI_Bcast(&wanted, 1, MPI_INT, 0, comm_);
  if (!wanted) return true;
  stage_ = "finding the weakly coupled patches";
  const std::vector<double>& B = op_->B();
  const std::size_t lo = part_->begin(), hi = part_->end();
  const QRowSource row = [this](std::size_t i, std::vector<uint32_t>& columns,
                                std::vector<double>& values) { op_->row(i, columns, values); };
  std::vector<uint8_t> sparse;
  try {
    sparse.resize(n_);
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory(stage_));
  }
  if (!status_.agree(comm_)) return false;
  {
    const std::vector<uint8_t> own = sparse_points(op_->close_counts());
    MPI_Allgatherv(own.data(), static_cast<int>(own.size()), MPI_UINT8_T, sparse.data(),
                   counts_.data(), displs_.data(), MPI_UINT8_T, comm_);
  }
  if (std::find(sparse.begin(), sparse.end(), uint8_t(1)) != sparse.end()) {
    const CandidateRows own = weak_patch_rows(sparse, lo, hi, row);
    CandidateRows all;
    append_on_rank_0(own.cut, MPI_DOUBLE, comm_, all.cut);
    append_on_rank_0(own.joined_count, MPI_UINT32_T, comm_, all.joined_count);
    append_on_rank_0(own.joined, MPI_UINT32_T, comm_, all.joined);
    if (rank_ == 0) add_weak_patches(figure, all_close, B, all);
  }
  std::vector<uint8_t>().swap(sparse);

  stage_ = "finding the weakly coupled pieces";
  std::vector<uint32_t> pieces;
  unsigned long long largest = 0;
  int outside = 0;
  try {
    std::unique_ptr<SharedPieceFinder> finder;
    if (rank_ == 0) finder = std::make_unique<SharedPieceFinder>(n_);
    to_rank_0<uint32_t>(op_->close_piece_links(), MPI_UINT32_T, comm_,
                        [&](const std::vector<uint32_t>& links) {
                          for (std::size_t k = 0; k + 1 < links.size(); k += 2)
                            finder->join(links[k], links[k + 1]);
                        });
    if (rank_ == 0) {
      pieces = finder->labels();
      finder.reset();
      largest = largest_piece(pieces, B);
      outside = outside_largest_piece(pieces, largest);
    }
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory(stage_));
  }
  if (!status_.agree(comm_)) return false;
  MPI_Bcast(&outside, 1, MPI_INT, 0, comm_);
  if (!outside) return true;
  MPI_Bcast(&largest, 1, MPI_UNSIGNED_LONG_LONG, 0, comm_);
  try {
    pieces.resize(n_);
  } catch (const std::bad_alloc&) {
    status_.fail(out_of_memory(stage_));
  }
  if (!status_.agree(comm_)) return false;
  broadcast(pieces, MPI_UINT32_T, comm_);
  const CandidateRows own = weak_piece_rows(pieces, largest, lo, hi, row);
  CandidateRows all;
  append_on_rank_0(own.cut, MPI_DOUBLE, comm_, all.cut);
  if (rank_ == 0) add_weak_pieces(figure, pieces, B, largest, all);
  return true;
}

// The bytes of each process's off-diagonal lines, and so the offsets.
bool Run::q_sizes() {
  try {
    own_bytes_ = op_->off_diagonal_bytes(measured_again_);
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

// Before the rows, as harvo: rank 0 says when a few far points set the width
// and refuses a Q that would not fit in its folder (api/rows_outlook.h);
// every process learns the verdict before any row is made.
Status Run::rows_outlook(const RowsOutlook& outlook) {
  if (rank_ == 0) {
    OutlookVoice voice;
    voice.program = "harvo-mpi";
    std::fflush(stdout);
    if (qpath_ == nullptr) {
      // --eigs: no Q file, and Q's rows spread over the processes' memory,
      // which rank 0 cannot see: the far-point line alone.
      console_.err(far_points_line(outlook,
                                   estimated_q_memory(outlook, QInMemory::kCompressedRows), voice));
    } else {
      const Status checked = check_rows_outlook(outlook, qpath_, binary(), console_, voice);
      if (!checked.ok()) status_.fail(checked.message + "\n" + no_result());
    }
  }
  if (status_.agree(comm_)) return Status();
  return Status{StatusCode::kStopped, std::string()};
}

// Rank 0, before any line is written: the blocks of Q's lines reserved in
// its temporary (the off-diagonal lines' bytes, measured, and the least the
// diagonal lines take: "i i 0." and twenty decimals), so that a disk too
// small for Q is told now in harvo's one line, not in the middle of the
// writing by each process's MPI file layer. Nothing is reserved where the
// file system cannot (or Q is no regular file); the file's size stays 0.
bool Run::reserve_q() {
  if (rank_ == 0) {
    uint64_t least = static_cast<uint64_t>(total_off_);
    for (uint64_t i = 1, digits = 1, next = 10; i <= n_; ++i) {
      if (i == next) {
        ++digits;
        next *= 10;
      }
      least += 2 * digits + 25;
    }
    const int fd = ::open(qtmp_.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      int reserved;
      do reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(least));
      while (reserved != 0 && errno == EINTR);
      if (reserved != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        status_.fail(cannot_write_q(std::strerror(errno)));
    }
    if (fd >= 0) ::close(fd);
  }
  return status_.agree(comm_);
}

// The own rows' Q lines (the operator's second pass), written at the
// offsets.
bool Run::q_lines() {
  if (rank_ == 0) {
    console_.outf(msg::kSavingQFormat, qpath_);
    std::fflush(stdout);
  }
  stage_ = "writing the Q lines";
  try {
    writer_ = std::make_unique<PartWriter>(qfile_, off_at_);
    const bool written = op_->write_q([this](const char* text, std::size_t size) {
      writer_->text(text, size);
      return writer_->ok();
    });
    // The diagonal lines' writer, or the first one when the writing stopped.
    if (written ? !writer_->flush() : !writer_->ok())
      status_.fail(cannot_write_q(writer_->error()));
  } catch (const std::bad_alloc&) {
    operator_out_of_memory();
  }
  t_lines_ = walk_;
  writer_.reset();
  // Stopped before the diagonal lines: all processes agreed to stop there
  // (the process whose writing failed earlier agrees here).
  if (stopped_) return false;
  return status_.agree(comm_);
}

// Q (and, in npz, B) in a binary format, each process's part in place
// (binary_parts.h).
bool Run::binary_q() {
  if (rank_ == 0) {
    console_.outf(msg::kSavingQFormat, qpath_);
    std::fflush(stdout);
  }
  stage_ = "making the Q rows";
  BinaryParts parts;
  parts.comm = comm_;
  parts.file = qfile_;
  parts.threads = threads_;
  parts.status = &status_;
  parts.cannot_write_q = [this](const std::string& reason) { return cannot_write_q(reason); };
  parts.ran_out = [this](const char* stage) {
    stage_ = stage;
    operator_out_of_memory();
  };
  const double t = MPI_Wtime();
  const bool written = write_binary_parts(request_.format, *op_, parts);
  t_lines_ = MPI_Wtime() - t;
  return written;
}

// Between the own off-diagonal lines and the own diagonal lines (all
// processes' off-diagonal lines come first).
bool Run::diagonal_lines(uint64_t bytes) {
  if (!writer_->flush())
    status_.fail(cannot_write_q(writer_->error()));
  else if (writer_->bytes() != own_bytes_)
    status_.fail(
        formatted("harvo-mpi: rank %d wrote %llu bytes of Q lines where %llu were "
                  "measured; the Q file would be wrong\n",
                  rank_, static_cast<unsigned long long>(writer_->bytes()),
                  static_cast<unsigned long long>(own_bytes_)));
  if (!status_.agree(comm_)) {
    stopped_ = true;
    return false;
  }
  unsigned long long mine = bytes, before = 0;
  MPI_Exscan(&mine, &before, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm_);
  if (rank_ == 0) before = 0;
  writer_ = std::make_unique<PartWriter>(qfile_, total_off_ + static_cast<MPI_Offset>(before));
  return true;
}

bool Run::finish_files() {
  // Every process's part on disk before rank 0 renames.
  if (MPI_File_sync(qfile_) != MPI_SUCCESS || MPI_File_close(&qfile_) != MPI_SUCCESS)
    status_.fail(cannot_write_q("the parts of the processes did not all reach the disk"));
  if (qfile_ != MPI_FILE_NULL) MPI_File_close(&qfile_);
  qfile_ = MPI_FILE_NULL;
  if (!status_.agree(comm_)) return false;
  if (rank_ == 0) write_b_and_rename(op_->B());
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
  unsigned long long again = 0, own_again = measured_again_;
  MPI_Reduce(&own_again, &again, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, 0, comm_);
  if (rank_ == 0) {
    console_.outf(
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
    try {
      OperatorChoice choice;
      choice.adaptive = true;
      choice.normals = request_.normals ? &normals_ : nullptr;
      choice.threads = threads_;
      ComputedOperator op(vertices_, choice);
      if (make_temporaries()) {
        const Status built = op.compute(console_);
        std::fflush(stdout);
        // With --quiet the operator's line was not printed.
        if (!built.ok())
          status_.fail((request_.quiet && !built.message.empty() ? built.message + "\n" : "") +
                       no_result());
      }
      if (!status_.failed()) {
        console_.outf(msg::kSavingQFormat, qpath_);
        std::fflush(stdout);
        if (binary()) {
          BinaryWriteOptions write;
          write.threads = threads_;
          std::string error;
          if (write_operator_results(op, request_.format, results_.write_path(0),
                                     own_b() ? results_.write_path(1) : "", write, error)) {
            write_b_and_rename(op.B(), true);
          } else {
            // The line names the temporaries: the user's paths instead.
            for (int k = 0; k < results_.count(); ++k) {
              const std::string& temporary = results_.write_path(k);
              const std::size_t at = error.find(temporary);
              if (at != std::string::npos)
                error.replace(at, temporary.size(), k == 0 ? qpath_ : bpath_);
            }
            status_.fail("harvo-mpi: " + error + "; " + left(false) + "\n");
          }
        } else if (op.write_q(results_.write_path(0).c_str(), console_)) {
          write_b_and_rename(op.B());
        } else {
          const int q_error = errno;
          console_.out_line(msg::kSaveIJSFalse);
          status_.fail(cannot_write_q(std::strerror(q_error)));
        }
      }
    } catch (const std::bad_alloc&) {
      status_.fail(out_of_memory("computing the adaptive operator"));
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

int Run::main() {
  if (request_.eigs) {
    EigsRun eigs(comm_, request_.eigs_options, request_.model, status_, console_);
    eigs_ = &eigs;
    if (!eigs.prepare()) return 1;
    if (read() && share() && areas() && eigs.solve(op_, n_, counts_, displs_)) return 0;
    eigs.abort();
    return 1;
  }
  if (!distinct_paths()) return 2;
  double t = MPI_Wtime();
  if (!read()) return 1;
  if (request_.adaptive) {
    if (adaptive_files()) return 0;
    remove_temporaries();
    return 1;
  }
  if (!share()) return 1;
  t_read_ = MPI_Wtime() - t;
  bool ok = open_results() && areas();
  t = MPI_Wtime();
  ok = ok && (binary() ? binary_q() : q_sizes() && reserve_q() && q_lines());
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
  const unsigned cpus = available_cpus();
  // Processes bound to CPUs of their own see only those; processes that
  // share the machine's CPUs share them.
  const unsigned machine = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  if (cpus * static_cast<unsigned>(here) <= machine) return cpus;
  return std::max(1u, cpus / static_cast<unsigned>(here));
}

const char kHelp[] =
    "Usage: [mpirun -np R] harvo-mpi [options] MODEL QFILE BFILE\n"
    "       [mpirun -np R] harvo-mpi [options] MODEL QFILE.npz [-]\n"
    "Writes harvo's Q and B files of MODEL (M, or PLY/OFF/OBJ/XYZ by its\n"
    "extension) byte for byte as harvo does, the rows shared among R MPI\n"
    "processes. As root, mpirun needs --allow-run-as-root.\n"
    "\n"
    "Options (before or after the paths):\n"
    "  -h, --help      print this text and exit\n"
    "      --version   print harvo-mpi's version and exit\n"
    "  -q, --quiet     print nothing while running (no process prints its\n"
    "                  lines, rank 0 no progress); a failure still prints\n"
    "                  its line(s) on standard error and the exit status\n"
    "                  says it\n"
    "      --adaptive  harvo's operator for unevenly sampled clouds\n"
    "      --normals   with --adaptive: the model's normals, as harvo\n"
    "                  --adaptive --normals uses them\n"
    "      --threads N N threads in each process (default: the CPUs a\n"
    "                  process may run on, shared among the processes of\n"
    "                  its machine); the files are the same for every N\n"
    "      --format F  text (the default), npz or mtx, as harvo writes them\n"
    "                  (also chosen by QFILE's extension .npz, .mtx); npz\n"
    "                  holds B too: give - as BFILE or leave it out. mat and\n"
    "                  --compress are harvo's only\n"
    "      --          every later argument is a path\n"
    "\n"
    "[mpirun -np R] harvo-mpi --eigs K OUTPREFIX [options] MODEL\n"
    "Writes the K eigenpairs of Q v = lambda B v nearest 0 as harvo-eigs does\n"
    "(OUTPREFIX.eigenvalues.txt, OUTPREFIX.eigenvectors.txt), solved by PETSc\n"
    "and SLEPc over the processes, without a Q file:\n"
    "      --solver S  direct (MUMPS's Cholesky factor) or iterative (multigrid,\n"
    "                  memory in proportion to Q); default: chosen from the\n"
    "                  factor's estimated size and the free memory; lobpcg\n"
    "                  and krylov-schur name the iterative method\n"
    "      --ply, --png  also OUTPREFIX.J.ply / .png, J = 1..min(K-1, 8): MODEL\n"
    "                  coloured by eigenvector J\n";

// The results' format (--format, --compress, QFILE's extension: shared with
// harvo through api/command_line.h), checked with the paths. MAT's sparse
// Q is stored by columns, which every process's rows reach into, and the
// deflated npz entries have sizes known only after all rows are made:
// both are refused, each with a line saying what to write instead.
bool binary_choice(const ResultOptions& result, const std::vector<const char*>& paths, int rank,
                   Request& request) {
  const std::vector<std::string> names(paths.begin(), paths.end());
  std::string b_path, error;
  ResultFormat format = ResultFormat::kText;
  if (!result_choice(result, names, format, b_path, error)) {
    // harvo's refusal of the paths or of --compress, in `error`
  } else if (format == ResultFormat::kMat) {
    error = "harvo-mpi does not write MAT files (their Q is stored by columns, to which every "
            "process's rows contribute): write --format npz or mtx, or the .mat with harvo";
  } else if (result.compress) {
    error = "harvo-mpi writes the npz entries stored, each process's part in place, so "
            "--compress is not taken (deflated parts have sizes known only at the end): leave "
            "it out, or write a deflated npz with harvo --compress";
  } else {
    request.format = format;
    return true;
  }
  if (rank == 0) std::fprintf(stderr, "harvo-mpi: %s\n", error.c_str());
  return false;
}

// The command line: the common options (api/command_line.h) anywhere, then
// --adaptive, --normals and the paths. The exit status of a refused command
// line (2), of --help or --version (0), or -1 to run `request`.
int parse(int argc, char** argv, int rank, Request& request) {
  CommonOptions common;
  ResultOptions result;
  std::vector<const char*> paths;
  std::string unknown, error;
  for (int k = 1; k < argc; ++k) {
    const char* a = argv[k];
    const CommonArgument taken = take_common_option(argc, argv, k, common, error);
    if (taken == CommonArgument::kError) {
      if (rank == 0) std::fprintf(stderr, "harvo-mpi: %s\n", error.c_str());
      return 2;
    }
    if (taken == CommonArgument::kTaken) continue;
    if (!common.only_paths) {
      const CommonArgument format = take_result_option(argc, argv, k, result, error);
      if (format == CommonArgument::kError) {
        if (rank == 0) std::fprintf(stderr, "harvo-mpi: %s\n", error.c_str());
        return 2;
      }
      if (format == CommonArgument::kTaken) continue;
    }
    if (common.only_paths || a[0] != '-' || a[1] == '\0')
      paths.push_back(a);
    else if (std::strcmp(a, "--adaptive") == 0)
      request.adaptive = true;
    else if (std::strcmp(a, "--normals") == 0)
      request.normals = true;
    else if (std::strcmp(a, "--eigs") == 0 || std::strcmp(a, "--solver") == 0) {
      const bool eigs = a[2] == 'e';
      if (k + (eigs ? 2 : 1) >= argc) {
        if (rank == 0)
          std::fprintf(stderr, "harvo-mpi: %s\n",
                       eigs ? "--eigs needs K and OUTPREFIX" : "--solver needs direct or iterative");
        return 2;
      }
      if (eigs) {
        char* after = nullptr;
        errno = 0;
        const long long K = std::strtoll(argv[k + 1], &after, 10);
        if (after == argv[k + 1] || *after != '\0' || errno != 0 || K < 1) {
          if (rank == 0)
            std::fprintf(stderr, "harvo-mpi: --eigs: K must be a whole number of at least 1, got \"%s\"\n",
                         argv[k + 1]);
          return 2;
        }
        request.eigs = true;
        request.eigs_options.K = K;
        request.eigs_options.prefix = argv[k + 2];
        k += 2;
      } else {
        request.eigs_options.solver = argv[++k];
        const std::string& name = request.eigs_options.solver;
        if (name != "direct" && name != "iterative" && name != "lobpcg" && name != "krylov-schur") {
          if (rank == 0)
            std::fprintf(stderr,
                         "harvo-mpi: --solver needs direct, iterative, lobpcg or krylov-schur, "
                         "got \"%s\"\n",
                         argv[k]);
          return 2;
        }
      }
    } else if (std::strcmp(a, "--ply") == 0)
      request.eigs_options.ply = true;
    else if (std::strcmp(a, "--png") == 0)
      request.eigs_options.png = true;
    else if (unknown.empty())
      unknown = a;
  }
  if (common.help || common.version) {
    if (rank == 0) std::fputs(common.help ? kHelp : "harvo-mpi " HARVO_VERSION "\n", stdout);
    return 0;
  }
  if (!unknown.empty()) {
    if (rank == 0)
      std::fprintf(stderr, "harvo-mpi: unknown option %s (harvo-mpi --help lists the options)\n",
                   unknown.c_str());
    return 2;
  }
  if (request.normals && !request.adaptive) {
    if (rank == 0)
      std::fprintf(stderr,
                   "harvo-mpi: --normals works only with --adaptive (the default operator takes "
                   "no normals)\n");
    return 2;
  }
  const bool eigs_only = !request.eigs_options.solver.empty() || request.eigs_options.ply ||
                         request.eigs_options.png;
  if (request.eigs || eigs_only) {
    const char* wrong = !request.eigs ? "--solver, --ply and --png work only with --eigs"
                        : request.adaptive ? "--eigs works with the default operator only"
                        : !result.format.empty() || result.compress
                            ? "--format and --compress are for Q and B files, not --eigs"
                        : paths.size() != 1 ? "with --eigs K OUTPREFIX, expected one path: the model"
                                            : nullptr;
    if (wrong != nullptr) {
      if (rank == 0) std::fprintf(stderr, "harvo-mpi: %s\n", wrong);
      return 2;
    }
    request.quiet = common.quiet;
    request.eigs_options.quiet = common.quiet;
    request.threads = common.threads > 0 ? common.threads : default_threads();
    request.model = paths[0];
    return -1;
  }
  // npz holds B: QFILE alone is enough.
  const bool holds_b =
      paths.size() == 2 && format_holds_b(chosen_result_format(result, paths[1]));
  if (paths.size() < 3 && !holds_b) {
    if (rank == 0) {
      std::printf(msg::kNotEnoughParametersFormat, static_cast<int>(paths.size()) + 1);
      std::printf("Usage: harvo-mpi MModel(input) QFile(output) BFile(output)");
      std::fflush(stdout);
      std::fprintf(stderr,
                   "\nharvo-mpi: expected three paths: the M model to read, "
                   "the Q file and the B file to write\n");
    }
    return 2;
  }
  if (!binary_choice(result, paths, rank, request)) return 2;
  request.quiet = common.quiet;
  request.threads = common.threads > 0 ? common.threads : default_threads();
  request.model = paths[0];
  request.qpath = paths[1];
  request.bpath = paths.size() > 2 ? paths[2] : "-";
  return -1;
}

}  // namespace
}  // namespace harvo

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
  harvo::Request request;
  int status = harvo::parse(argc, argv, rank, request);
  if (status < 0) {
    if (provided < MPI_THREAD_SERIALIZED) request.threads = 1;
    harvo::Run run(rank, size, request);
    status = run.main();
  }
  if (status != 0) {
    // The failure has been said; mpirun may now stop the other processes
    // with SIGTERM, which must not add a line of its own.
    harvo::stop_handlers_quiet();
    harvo::test_signal_at("said");
  }
  std::fflush(stdout);
  MPI_Finalize();
  return status;
}
