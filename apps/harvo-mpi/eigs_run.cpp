// harvo-mpi --eigs: the operator's rows to the distributed eigensolver and
// the results to harvo-eigs's files.
#include "eigs_run.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "api/read_model.h"
#include "eigs_solve.h"
#include "io/staged_output.h"
#include "spectrum/eigs_io.h"
#include "spectrum/eigs_solver.h"
#include "spectrum/ply_writer.h"
#include "spectrum/png_writer.h"

namespace harvo {
namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The memory this machine has free for new work (MemAvailable), in bytes.
double available_memory() {
  // A missing file or a MemAvailable line that is never found gives 0. The test in solve, need
  // below half of the free memory, then cannot hold, and the iterative solver is taken.
  std::ifstream in("/proc/meminfo");
  std::string name;
  double kib = 0;
  while (in >> name >> kib) {
    if (name == "MemAvailable:") return kib * 1024.0;
    // Skips the rest of the line, such as the unit "kB", which would otherwise be read as the next
    // name and stop the loop at a failed number.
    in.ignore(256, '\n');
  }
  return 0;
}

// Linux gives ru_maxrss in KiB, hence the factor 1024 to bytes.
double peak_memory() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024.0;
}

// One line, whatever the text holds.
std::string one_line(std::string text) {
  // Applied to a message before its closing newline is added, so that a file name or a library's
  // error text with line breaks still prints as a single line.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

// What the calls share: set_points fills order and points, prepare fills outputs, staged and
// pictures, and solve uses them all. The model text, the status and the console are held by
// pointer or reference, so they must outlive this object; the options are copied.
struct EigsRun::State {
  std::vector<int32_t> order;  // each point's index in the solve (set_points)
  // The coordinates of this process's rows in the solve's numbering,
  // column-major (set_points).
  std::vector<double> points;
  MPI_Comm comm;
  int rank = 0, size = 1;
  EigsOptions options;
  const char* model;
  RankStatus& status;
  ConsoleSink& console;
  // Whether mpi_eigs::start succeeded on this process; the destructor calls mpi_eigs::finish only
  // then.
  bool started = false;
  // Rank 0 alone adds to it, in the order of `outputs`, and solve asks for its write paths by
  // those same positions.
  StagedOutputs staged;
  // Eigenvalues at 0, eigenvectors at 1, then the PLY files, then the PNG files, as far as each
  // kind was asked for. solve counts on this order.
  std::vector<std::string> outputs;
  int pictures = 0;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

  State(MPI_Comm c, const EigsOptions& o, const char* m, RankStatus& s, ConsoleSink& out)
      : comm(c), options(o), model(m), status(s), console(out) {
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
  }
  // Only rank 0 prints, so a call from every process gives one line. Flushing stdout first keeps
  // earlier output ahead of this text.
  void err(const std::string& text) {
    if (rank == 0 && !options.quiet) {
      std::fflush(stdout);
      console.err(text);
    }
  }
  // Closes the messages of failures that happen before the staged outputs are committed.
  std::string kept() const {
    return formatted("harvo-mpi: no result written; the files of %s are left as they were\n",
                     options.prefix);
  }
};

namespace {

// Sends `out` to rank `to` while receiving `in` from rank `from`, in pieces
// of at most 2^27 bytes (MPI counts are ints).
void exchange(MPI_Comm comm, int to, int from, const std::vector<char>& out,
              std::vector<char>& in) {
  // The receiver cannot know the size of what comes, so the byte counts go first under tag 21 and
  // the data follows under tag 22.
  long long count = static_cast<long long>(out.size()), coming = 0;
  MPI_Sendrecv(&count, 1, MPI_LONG_LONG, to, 21, &coming, 1, MPI_LONG_LONG, from, 21, comm,
               MPI_STATUS_IGNORE);
  in.resize(static_cast<std::size_t>(coming));
  // Each side posts as many pieces as it sends or receives (a partner may
  // have none to send while this one has some).
  const long long piece = 1LL << 27;
  // Nothing here blocks before the final wait, so a ring in which all processes send at once
  // cannot deadlock. MPI matches messages of one sender, tag and communicator in the order they
  // were posted, so the pieces land in place. For example, 300 MiB travels as 128, 128 and 44 MiB.
  // Both buffers must stay untouched until MPI_Waitall returns.
  std::vector<MPI_Request> requests;
  for (long long done = 0; done < coming; done += piece) {
    requests.emplace_back();
    MPI_Irecv(in.data() + done, static_cast<int>(std::min(piece, coming - done)), MPI_BYTE, from,
              22, comm, &requests.back());
  }
  for (long long done = 0; done < count; done += piece) {
    requests.emplace_back();
    MPI_Isend(out.data() + done, static_cast<int>(std::min(piece, count - done)), MPI_BYTE, to, 22,
              comm, &requests.back());
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

// One round in which every process hands each other one its part, a
// partner at a time (step s: to rank + s, from rank - s; step 0 is this
// process's own part): pack(to, send) fills the empty `send` with what goes
// to `to`, unpack(receive) reads what came.
template <class Pack, class Unpack>
void each_partner(MPI_Comm comm, int rank, int size, Pack pack, Unpack unpack) {
  std::vector<char> send, receive;
  for (int step = 0; step < size; ++step) {
    // With 4 processes, rank 1 at step 1 sends to 2 and receives from 0. Adding `size` before
    // subtracting keeps the dividend from going negative: rank 0 at step 1 receives from (0 + 4 -
    // 1) % 4 = 3.
    const int to = (rank + step) % size, from = (rank + size - step) % size;
    send.clear();
    pack(to, send);
    if (step == 0)
      receive.swap(send);
    else
      exchange(comm, to, from, send, receive);
    unpack(receive);
  }
}

// Appends the raw bytes without padding or conversion. T must be trivially copyable, and the
// reader must call get with the same types in the same order.
template <typename T>
void put(std::vector<char>& buffer, const T& value) {
  const char* bytes = reinterpret_cast<const char*>(&value);
  buffer.insert(buffer.end(), bytes, bytes + sizeof(T));
}

// Reads one value and moves `at` past it. The packed values have no alignment, hence memcpy
// instead of a cast pointer.
template <typename T>
T get(const char*& at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  at += sizeof(T);
  return value;
}

// The rows (and B) of the old numbering's ranges renumbered by `order`
// (old index -> new), each process then holding the same ranges of the new
// numbering: the rows go to their new owners one partner at a time, the
// headers (new row, entries, B) first, then the entries.
void renumber(MPI_Comm comm, const std::vector<int32_t>& order, const std::vector<int>& counts,
              const std::vector<int>& displs, mpi_eigs::LocalRows& rows, std::vector<double>& B) {
  // Two rounds are needed: the first brings each new row's length, from which the storage is laid
  // out, and the second fills it. `order` must be a permutation of all rows and the same on every
  // process, and rows.begin must be this process's entry of `displs`.
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  const std::size_t begin = rows.begin, m = rows.end - rows.begin;
  // The owner is the last process whose range starts at or before j. With displs 0, 4, 8 and j =
  // 5, upper_bound stops at position 2 and the owner is 1. Where an empty range shares its start
  // with the next one, the later process is found, which is the one that holds the row.
  auto owner = [&](int32_t j) {
    return static_cast<int>(std::upper_bound(displs.begin(), displs.end(), j) - displs.begin()) - 1;
  };
  std::vector<int> target(m);
  for (std::size_t r = 0; r < m; ++r) target[r] = owner(order[begin + r]);
  mpi_eigs::LocalRows out;
  out.n = rows.n;
  out.begin = static_cast<std::size_t>(displs[rank]);
  out.end = out.begin + static_cast<std::size_t>(counts[rank]);
  const std::size_t m_new = out.end - out.begin;
  std::vector<double> B_new(m_new);
  std::vector<int64_t> sizes(m_new, 0);
  // Headers.
  each_partner(
      comm, rank, size,
      [&](int to, std::vector<char>& send) {
        for (std::size_t r = 0; r < m; ++r)
          if (target[r] == to) {
            // One header is 4 + 8 + 8 = 20 bytes; the unpacking below reads the fields in this
            // order.
            put<int32_t>(send, order[begin + r]);
            put<int64_t>(send, rows.row_start[r + 1] - rows.row_start[r]);
            put<double>(send, B[r]);
          }
      },
      [&](const std::vector<char>& receive) {
        // Headers may arrive in any order because each names its new row. As `order` is a
        // permutation, each slot of `sizes` and `B_new` is filled exactly once.
        for (const char* at = receive.data(); at < receive.data() + receive.size();) {
          const std::size_t row = static_cast<std::size_t>(get<int32_t>(at)) - out.begin;
          sizes[row] = get<int64_t>(at);
          B_new[row] = get<double>(at);
        }
      });
  // Frees the old part of B before the entries are allocated; B now follows the new numbering.
  std::vector<double>().swap(B);
  B.swap(B_new);
  out.row_start.assign(m_new + 1, 0);
  // Running sums: sizes 3, 0, 2 give row starts 0, 3, 3, 5, so an empty row has equal start and
  // end.
  for (std::size_t r = 0; r < m_new; ++r) out.row_start[r + 1] = out.row_start[r] + sizes[r];
  std::vector<int64_t>().swap(sizes);
  out.columns.resize(static_cast<std::size_t>(out.row_start.back()));
  out.values.resize(out.columns.size());
  // Entries: per row its new index, then its columns renumbered and values.
  std::vector<std::pair<int32_t, double>> row;
  each_partner(
      comm, rank, size,
      [&](int to, std::vector<char>& send) {
        for (std::size_t r = 0; r < m; ++r)
          if (target[r] == to) {
            // No length is sent here, since the receiver already has it in out.row_start from the
            // first round.
            put<int32_t>(send, order[begin + r]);
            for (int64_t e = rows.row_start[r]; e < rows.row_start[r + 1]; ++e) {
              // Columns may belong to rows of any process, which is why each process needs the
              // whole of `order` and not only its own range.
              put<int32_t>(send, order[static_cast<std::size_t>(rows.columns[e])]);
              put<double>(send, rows.values[e]);
            }
          }
      },
      [&](const std::vector<char>& receive) {
        for (const char* at = receive.data(); at < receive.data() + receive.size();) {
          const std::size_t r = static_cast<std::size_t>(get<int32_t>(at)) - out.begin;
          row.clear();
          for (int64_t e = out.row_start[r]; e < out.row_start[r + 1]; ++e) {
            const int32_t column = get<int32_t>(at);
            row.push_back({column, get<double>(at)});
          }
          // Renumbering breaks the ascending order of the columns: columns 2 and 5 with order[2] =
          // 9 and order[5] = 1 arrive as 9, 1 and must be stored as 1, 9, each with its value.
          std::sort(row.begin(), row.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
          int64_t e = out.row_start[r];
          for (const auto& entry : row) {
            out.columns[static_cast<std::size_t>(e)] = entry.first;
            out.values[static_cast<std::size_t>(e)] = entry.second;
            ++e;
          }
        }
      });
  // The old rows are packed from until the last step, so old and new are both in memory up to
  // here.
  rows = std::move(out);
}

}  // namespace

// Takes all x, then all y, then all z, for the whole model. Each process works out the full
// numbering by itself, so all must be given the same points; begin and end are its own range of
// rows. Must come before solve, which keeps the model's order if no numbering of n points is
// there.
void EigsRun::set_points(const std::vector<double>& column_major, std::size_t begin,
                         std::size_t end) {
  State& s = *state_;
  const std::size_t n = column_major.size() / 3;
  // Z-order: 21 bits of each coordinate in the bounding box, interleaved.
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Without points the box is set to 0, so nothing is read from an empty vector.
    lo[a] = hi[a] = n > 0 ? column_major[a * n] : 0;
    for (std::size_t i = 0; i < n; ++i) {
      lo[a] = std::min(lo[a], column_major[a * n + i]);
      hi[a] = std::max(hi[a], column_major[a * n + i]);
    }
  }
  // One span for the three axes, the longest side, keeps the cells cubic. The tiny floor avoids 0
  // / 0 when all points coincide.
  const double span = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-300});
  // Each step doubles the number of groups and moves them apart, until two zero bits follow each
  // bit. For example, 3 (bits 0 and 1) becomes 9 (bits 0 and 3).
  auto spread = [](uint64_t v) {  // 21 bits to every third of 63
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffULL;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
  };
  std::vector<std::pair<uint64_t, int32_t>> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t code = 0;
    for (int a = 0; a < 3; ++a) {
      const double t = (column_major[a * n + i] - lo[a]) / span;
      // 2097151 is 2^21 - 1, so t = 1 falls in the last cell and t = 0.5 in cell 1048575. The
      // clamp holds rounding within 21 bits. Shifting by the axis puts x, y and z on separate
      // bits, 63 in all.
      code |= spread(static_cast<uint64_t>(std::min(1.0, std::max(0.0, t)) * 2097151.0)) << a;
    }
    keys[i] = {code, static_cast<int32_t>(i)};
  }
  // Points in the same cell are ordered by their index in the model. That makes all keys distinct,
  // so every process gets the same order although std::sort is not stable.
  std::sort(keys.begin(), keys.end());
  s.order.assign(n, 0);
  // Inverts the sorted list: if the points come out as 2, 0, 1, then `order` is 1, 2, 0.
  for (std::size_t k = 0; k < n; ++k) s.order[static_cast<std::size_t>(keys[k].second)] =
      static_cast<int32_t>(k);
  // Rows begin to end now mean positions along the curve, so these coordinates belong to the rows
  // this process holds after renumber, not to those it starts with.
  const std::size_t m = end - begin;
  s.points.assign(3 * m, 0.0);
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t i = static_cast<std::size_t>(keys[k].second);
    for (int a = 0; a < 3; ++a) s.points[a * m + (k - begin)] = column_major[a * n + i];
  }
}

EigsRun::EigsRun(MPI_Comm comm, const EigsOptions& options, const char* model, RankStatus& status,
                 ConsoleSink& console)
    : state_(std::make_unique<State>(comm, options, model, status, console)) {}

EigsRun::~EigsRun() {
  if (state_->started) mpi_eigs::finish();
}

// Only rank 0 has staged outputs to drop; on the other processes this does nothing.
void EigsRun::abort() {
  if (state_->rank == 0) state_->staged.abort();
}

// Collective, and needed before solve. Name clashes and unwritable outputs are found here, before
// the costly work begins.
bool EigsRun::prepare() {
  State& s = *state_;
  std::string error;
  s.started = mpi_eigs::start(error);
  if (!s.started) s.status.fail("harvo-mpi: " + error + "\n");
  if (!s.status.agree(s.comm)) return false;
  const std::string prefix = s.options.prefix;
  s.outputs = {prefix + ".eigenvalues.txt", prefix + ".eigenvectors.txt"};
  std::vector<std::string> roles = {"the eigenvalue file", "the eigenvector file"};
  // Pictures start at eigenvector 1, so K values leave K - 1 of them, at most 8: K = 1 gives none,
  // K = 5 gives 4, K = 20 gives 8.
  s.pictures = static_cast<int>(std::max(0LL, std::min(s.options.K - 1, 8LL)));
  for (const char* kind : {"ply", "png"}) {
    // The second letter tells the kinds apart, 'l' in "ply" and 'n' in "png".
    if (!(kind[1] == 'l' ? s.options.ply : s.options.png)) continue;
    for (int j = 1; j <= s.pictures; ++j) {
      s.outputs.push_back(prefix + "." + std::to_string(j) + "." + kind);
      roles.push_back(std::string("the ") + (kind[1] == 'l' ? "PLY" : "PNG") + " file");
    }
  }
  if (s.rank == 0) {
    // Compares each output with the model and with each later output, and stops at the first clash
    // so that a single message is recorded.
    for (std::size_t a = 0; a < s.outputs.size() && !s.status.failed(); ++a) {
      if (same_result_file(s.outputs[a], s.model))
        s.status.fail(one_line("harvo-mpi: " + roles[a] + " " + s.outputs[a] +
                               " would overwrite the model " + s.model) +
                      "\n");
      for (std::size_t b = a + 1; b < s.outputs.size() && !s.status.failed(); ++b)
        if (same_result_file(s.outputs[a], s.outputs[b]))
          s.status.fail(one_line("harvo-mpi: " + roles[a] + " " + s.outputs[a] + " and " +
                                 roles[b] + " " + s.outputs[b] + " are the same file") +
                        "\n");
    }
    for (std::size_t a = 0; a < s.outputs.size() && !s.status.failed(); ++a) {
      std::string reason;
      // A negative result means the output could not be staged, and `reason` says why.
      if (s.staged.add(s.outputs[a], reason) < 0)
        s.status.fail(one_line("harvo-mpi: cannot write " + s.outputs[a] + ": " + reason) + "\n" +
                      s.kept());
    }
  }
  return s.status.agree(s.comm);
}

// Collective. Each stage that can fail on one process alone ends in an agreement before the next
// exchange; otherwise the others would wait for a process that has left. On failure the staged
// outputs are dropped and false is returned.
bool EigsRun::solve(std::unique_ptr<StreamedOperator>& op, uint64_t n,
                    const std::vector<int>& counts, const std::vector<int>& displs) {
  State& s = *state_;
  // Capped at 2^30 so that the conversion to int cannot overflow; the check against n below uses
  // the uncapped value.
  const int K = static_cast<int>(std::min<long long>(s.options.K, 1LL << 30));
  if (s.options.K >= static_cast<long long>(n)) {
    s.status.fail(formatted("harvo-mpi: K = %lld must be less than the number of points, %llu\n",
                            s.options.K, static_cast<unsigned long long>(n)) +
                  s.kept());
    s.status.agree(s.comm);
    abort();
    return false;
  }
  const std::size_t begin = static_cast<std::size_t>(displs[s.rank]);
  const std::size_t end = begin + static_cast<std::size_t>(counts[s.rank]);
  mpi_eigs::LocalRows rows;
  std::vector<double> B_local, B_all;
  try {
    // The rows with their columns ascending, straight into one block.
    const std::vector<uint64_t> sizes = op->row_sizes();
    rows.n = n;
    rows.begin = begin;
    rows.end = end;
    rows.row_start.assign(sizes.size() + 1, 0);
    for (std::size_t k = 0; k < sizes.size(); ++k)
      rows.row_start[k + 1] = rows.row_start[k] + static_cast<int64_t>(sizes[k]);
    rows.columns.resize(static_cast<std::size_t>(rows.row_start.back()));
    rows.values.resize(rows.columns.size());
    // The callback gets the row's index in the whole Q, hence i - begin. Each row goes to its own
    // slice, so the order in which rows come does not matter.
    op->sorted_rows([&](std::size_t i, const uint32_t* columns, const double* values,
                        std::size_t count) {
      const std::size_t at = static_cast<std::size_t>(rows.row_start[i - begin]);
      std::copy(columns, columns + count, rows.columns.begin() + static_cast<std::ptrdiff_t>(at));
      std::copy(values, values + count, rows.values.begin() + static_cast<std::ptrdiff_t>(at));
    });
    // B covers all n points on each process. What is needed of it is copied here, before op is
    // released.
    const std::vector<double>& B = op->B();
    B_local.assign(B.begin() + static_cast<std::ptrdiff_t>(begin),
                   B.begin() + static_cast<std::ptrdiff_t>(end));
    // Stays in the model's order, which matches the eigenvectors once they are put back in that
    // order below.
    if (s.rank == 0) B_all = B;  // the pictures' discs and the concentration lines
    if (s.rank == 0) {
      std::string error;
      if (!eigs::check_weight_ratio(B, "the areas of the model " + std::string(s.model), error))
        s.status.fail("harvo-mpi: " + error + "\n" + s.kept());
    }
    op.reset();  // the search structures are not needed any more
  } catch (const std::bad_alloc&) {
    s.status.fail(formatted("harvo-mpi: out of memory while taking the rows of Q (rank %d of %d)\n",
                            s.rank, s.size) +
                  s.kept());
  }
  // Running out of memory may strike a single process, so all must agree before the exchanges of
  // renumber.
  if (!s.status.agree(s.comm)) {
    abort();
    return false;
  }
  // The solve's numbering: the points along the Z-order curve.
  const bool renumbered = s.order.size() == n;
  try {
    if (renumbered) renumber(s.comm, s.order, counts, displs, rows, B_local);
  } catch (const std::bad_alloc&) {
    s.status.fail(formatted("harvo-mpi: out of memory while renumbering the rows of Q (rank %d "
                            "of %d)\n",
                            s.rank, s.size) +
                  s.kept());
  }
  if (!s.status.agree(s.comm)) {
    abort();
    return false;
  }

  // The mode: direct when its factor fits in half of what every machine has
  // free, iterative otherwise.
  unsigned long long mine = rows.columns.size(), entries = 0;
  MPI_Allreduce(&mine, &entries, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, s.comm);
  mpi_eigs::Request request;
  request.K = K;
  request.progress = !s.options.quiet;
  // The coordinates are in the curve's numbering, so they are passed only when the rows follow it
  // too.
  if (renumbered) request.points = &s.points;
  if (s.options.solver.empty()) {
    MPI_Comm local;
    int here = 1;
    // Counts the processes that share this machine's memory; if the split fails, the count stays
    // 1.
    if (MPI_Comm_split_type(s.comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local) ==
        MPI_SUCCESS) {
      MPI_Comm_size(local, &here);
      MPI_Comm_free(&local);
    }
    const double factor = mpi_eigs::direct_factor_bytes(static_cast<double>(n),
                                                        static_cast<double>(entries));
    // Takes the factor as spread evenly over the processes. With 8 processes, 4 of them here, a
    // factor of 40 GiB needs 20 GiB on this machine, which must then have more than 40 GiB free.
    const double need = factor * here / s.size, free_here = available_memory();
    int fits = need < 0.5 * free_here, all_fit = 0;
    // The minimum of the 0 or 1 flags: one machine without room turns every process to the
    // iterative solver, since all must make the same choice.
    MPI_Allreduce(&fits, &all_fit, 1, MPI_INT, MPI_MIN, s.comm);
    double least = 0;
    MPI_Allreduce(&free_here, &least, 1, MPI_DOUBLE, MPI_MIN, s.comm);
    request.solver = all_fit ? mpi_eigs::Solver::kDirect : mpi_eigs::Solver::kIterative;
    s.err(formatted(
        "harvo-mpi: eigs: the %s solver: the direct factor would take about %.1f GiB (%.1f GiB "
        "on a machine), %s half of the %.1f GiB free (--solver direct|iterative chooses)\n",
        all_fit ? "direct" : "iterative", factor / 1073741824.0, need / 1073741824.0,
        all_fit ? "within" : "above", least / 1073741824.0));
  } else {
    // Any name other than "direct" means iterative; the two tests below then pick the method if it
    // was named.
    request.solver = s.options.solver == "direct" ? mpi_eigs::Solver::kDirect
                                                  : mpi_eigs::Solver::kIterative;
  }
  if (s.options.solver == "krylov-schur") request.method = mpi_eigs::IterativeMethod::kKrylovSchur;
  if (s.options.solver == "lobpcg") request.method = mpi_eigs::IterativeMethod::kLobpcg;
  // Tells mpi_eigs::solve to fail on the rank given in the environment. Unset, no rank does; text
  // that is not a number counts as 0 for atoi.
  const char* fail_rank = std::getenv("HARVO_TEST_EIGS_FAIL_RANK");
  const bool fail_here = fail_rank != nullptr && std::atoi(fail_rank) == s.rank;

  const auto t1 = std::chrono::steady_clock::now();
  mpi_eigs::Result result;
  std::string error;
  // The rows and B_local are handed over and must not be used afterwards.
  if (!mpi_eigs::solve(s.comm, std::move(rows), std::move(B_local), request, result, error,
                       fail_here)) {
    s.status.fail("harvo-mpi: " + one_line(error) + "\n" + s.kept());
    s.status.agree(s.comm);
    abort();
    return false;
  }
  const double t_solve = seconds_since(t1);

  // The vectors to rank 0, column by column.
  std::vector<double> vectors;
  try {
    // Only rank 0 holds the full vectors, n * K doubles: a million points and K = 50 take 400 MB.
    if (s.rank == 0) vectors.resize(static_cast<std::size_t>(n) * K);
  } catch (const std::bad_alloc&) {
    s.status.fail("harvo-mpi: out of memory while gathering the eigenvectors\n" + s.kept());
  }
  if (!s.status.agree(s.comm)) {
    abort();
    return false;
  }
  const std::size_t m = end - begin;
  // A gather per column lets `counts` and `displs` serve unchanged and keeps the int counts to
  // rows, not rows times K. Column k starts at k * m in the local part and at k * n on rank 0.
  for (int k = 0; k < K; ++k)
    MPI_Gatherv(result.vectors.data() + static_cast<std::size_t>(k) * m, static_cast<int>(m),
                MPI_DOUBLE, s.rank == 0 ? vectors.data() + static_cast<std::size_t>(k) * n : nullptr,
                counts.data(), displs.data(), MPI_DOUBLE, 0, s.comm);
  std::vector<double>().swap(result.vectors);
  if (s.rank == 0 && renumbered) {
    // Back to the model's order, one column at a time.
    std::vector<double> column(static_cast<std::size_t>(n));
    for (int k = 0; k < K; ++k) {
      double* v = vectors.data() + static_cast<std::size_t>(k) * n;
      // Point i of the model sits at position order[i] of the solve. With order 1, 2, 0 a column
      // a, b, c becomes b, c, a. The extra column is needed because writing in place would
      // overwrite values still to be read.
      for (std::size_t i = 0; i < n; ++i) column[i] = v[static_cast<std::size_t>(s.order[i])];
      std::copy(column.begin(), column.end(), v);
    }
  }
  std::vector<int32_t>().swap(s.order);

  if (s.rank == 0) {
    if (!s.options.quiet)
      s.console.outf(
          "harvo-mpi: %d eigenpairs in %.1f s (%s, %d %s, largest residual %.3g, %.3g "
          "relative)\n",
          K, t_solve, result.method.c_str(), result.restarts,
          result.method.rfind("LOBPCG", 0) == 0 ? "steps" : "restarts", result.max_residual,
          result.max_relative_residual);
    eigs::Spectrum spectrum;
    spectrum.values = result.values;
    // Swapped, not copied, so that the n * K values exist once.
    spectrum.vectors.swap(vectors);
    // An eigenvector on few points is a sampling artefact: one line each,
    // as harvo-eigs says it.
    for (int k = 0; k < K; ++k) {
      // Only a notice; the eigenvector is still written and the run goes on.
      const eigs::Concentration c = eigs::concentration(spectrum, B_all, k);
      if (c.area_share < eigs::kConcentratedShare)
        s.err(formatted("harvo-mpi: eigenvector %d (lambda = %.6g) is concentrated: 90 %% of its "
                        "energy lies on %zu points holding %.2f %% of sum B; a sampling artefact, "
                        "not the shape's\n",
                        k, spectrum.values[k], c.points, 100 * c.area_share));
    }
    // Holds the first failure; each later step runs only while it is empty, so nothing is
    // committed after one.
    std::string failure;
    if (!eigs::write_eigenvalues(s.staged.write_path(0), spectrum.values, error) ||
        !eigs::write_eigenvectors(s.staged.write_path(1), spectrum.vectors, n, K, error))
      failure = error;
    if (failure.empty() && (s.options.ply || s.options.png)) {
      // The model once more, for the pictures' vertices.
      ModelRead read;
      SilentSink silent;
      const Status got = read_model(s.model, 1, silent, read);
      // The file may have changed since the first read, and each vector has exactly n values to
      // pair with the vertices.
      if (!got.ok() || read.vertices.size() != n) failure = "cannot read the model again for the pictures";
      // Runs on from the PLY files to the PNG files, in prepare's order: with 4 pictures of both
      // kinds, PLY takes 2 to 5 and PNG 6 to 9.
      int at = 2;
      for (int j = 1; failure.empty() && s.options.ply && j <= s.pictures; ++j, ++at) {
        char comment[120];
        // 17 significant digits are enough to read the same double back.
        std::snprintf(comment, sizeof comment, "harvo-mpi eigenvector %d, eigenvalue %.17g", j,
                      spectrum.values[j]);
        if (!eigs::write_coloured_ply(s.staged.write_path(at), read.vertices,
                                      spectrum.vectors.data() + static_cast<std::size_t>(j) * n, n,
                                      comment, error))
          failure = error;
      }
      for (int j = 1; failure.empty() && s.options.png && j <= s.pictures; ++j, ++at)
        if (!eigs::write_picture_png(s.staged.write_path(at), read.vertices,
                                     spectrum.vectors.data() + static_cast<std::size_t>(j) * n,
                                     B_all.data(), n, eigs::PictureSize(), error))
          failure = error;
    }
    int failed = -1, replaced = 0;
    std::string reason;
    // The outputs are put in place only once all of them are written. A negative `failed` means
    // that no single output is to blame.
    if (failure.empty() && !s.staged.commit(failed, reason, replaced))
      failure = (failed < 0 ? std::string("cannot put the outputs in place")
                            : "cannot write " + s.outputs[failed]) +
                ": " + reason;
    if (!failure.empty()) {
      s.status.fail("harvo-mpi: " + one_line(failure) + "\n" + s.kept());
    } else if (!s.options.quiet) {
      s.console.outf("harvo-mpi: wrote %s and %s\n", s.outputs[0].c_str(),
                     s.outputs[1].c_str());
    }
  }
  // Brings rank 0's outcome in writing the files to the other processes, so that all return the
  // same answer.
  if (!s.status.agree(s.comm)) {
    abort();
    return false;
  }
  double mine_peak = peak_memory(), high = 0, total = 0;
  // The results arrive on rank 0 only, which alone prints them; all processes must still make both
  // calls, whether quiet or not.
  MPI_Reduce(&mine_peak, &high, 1, MPI_DOUBLE, MPI_MAX, 0, s.comm);
  MPI_Reduce(&mine_peak, &total, 1, MPI_DOUBLE, MPI_SUM, 0, s.comm);
  if (s.rank == 0 && !s.options.quiet)
    s.console.outf(
        "harvo-mpi: --eigs on %d process%s: %.1f s in all; peak memory %.1f MiB per process at "
        "most, %.1f MiB summed\n",
        s.size, s.size == 1 ? "" : "es", seconds_since(s.t0), high / 1048576.0,
        total / 1048576.0);
  return true;
}

}  // namespace harvo
