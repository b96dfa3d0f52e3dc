// harvo-mpi's npz and Matrix Market parts.
#include "binary_parts.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "api/result_files.h"
#include "part_writer.h"

namespace harvo {

namespace {

int rank_in(MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  return rank;
}

int size_of(MPI_Comm comm) {
  int size = 1;
  MPI_Comm_size(comm, &size);
  return size;
}

// The sum of `mine` over the processes before this one, and over all.
void prefix_sum(uint64_t mine, uint64_t& before, uint64_t& total, MPI_Comm comm) {
  unsigned long long own = mine, b = 0, t = 0;
  MPI_Exscan(&own, &b, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm);
  if (rank_in(comm) == 0) b = 0;  // MPI leaves rank 0's result undefined
  MPI_Allreduce(&own, &t, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm);
  before = b;
  total = t;
}

// `size` bytes at `offset` of the shared file; false with the reason.
bool put_at(MPI_File file, uint64_t offset, const void* data, uint64_t size, std::string& reason) {
  PartWriter writer(file, static_cast<MPI_Offset>(offset));
  writer.text(static_cast<const char*>(data), static_cast<std::size_t>(size));
  if (writer.flush()) return true;
  reason = writer.error();
  return false;
}

// An array's part: its bytes at `offset` and their CRC-32.
struct ArrayPart {
  uint32_t crc = 0;
  uint64_t bytes = 0;
};

template <class T>
bool put_array(MPI_File file, uint64_t offset, const std::vector<T>& values, unsigned threads,
               ArrayPart& part, std::string& reason) {
  part.bytes = values.size() * sizeof(T);
  part.crc = crc32_of(values.data(), part.bytes, threads);
  return put_at(file, offset, values.data(), part.bytes, reason);
}

// The archive: the parts of the three arrays of Q, then rank 0's frame and B.
bool write_npz_parts(StreamedOperator& op, const QRows& rows, const BinaryParts& p) {
  const int rank = rank_in(p.comm), size = size_of(p.comm);
  const std::vector<double>& B = op.B();
  const std::size_t n = B.size(), first = op.first_row();
  uint64_t before = 0, total = 0;
  prefix_sum(rows.indices.size(), before, total, p.comm);
  const NpzLayout layout = npz_layout(n, total);
  const NpzLayout::Entry* e = layout.entries;
  const uint64_t ib = layout.index_bytes();
  // This process's CRCs of indices, indptr, data.
  ArrayPart parts[3];
  std::string reason;
  bool written = true;
  try {
    // indptr: the offsets of the own rows in the whole Q; the last process
    // adds the end (n + 1 values in all).
    const bool last = rank == size - 1;
    if (layout.wide) {
      std::vector<int64_t> ptr(rows.n + (last ? 1 : 0));
      for (std::size_t r = 0; r < ptr.size(); ++r)
        ptr[r] = static_cast<int64_t>(before + rows.indptr[r]);
      std::vector<int64_t> columns(rows.indices.begin(), rows.indices.end());
      written = put_array(p.file, e[NpzLayout::kIndices].array + before * ib, columns, p.threads,
                          parts[0], reason) &&
                put_array(p.file, e[NpzLayout::kIndptr].array + first * ib, ptr, p.threads,
                          parts[1], reason);
    } else {
      std::vector<int32_t> ptr(rows.n + (last ? 1 : 0));
      for (std::size_t r = 0; r < ptr.size(); ++r)
        ptr[r] = static_cast<int32_t>(before + rows.indptr[r]);
      // int32 columns are the uint32 ones' bytes (all below 2^31).
      parts[0].bytes = rows.indices.size() * 4;
      parts[0].crc = crc32_of(rows.indices.data(), parts[0].bytes, p.threads);
      written = put_at(p.file, e[NpzLayout::kIndices].array + before * ib, rows.indices.data(),
                       parts[0].bytes, reason) &&
                put_array(p.file, e[NpzLayout::kIndptr].array + first * ib, ptr, p.threads,
                          parts[1], reason);
    }
    parts[2].bytes = rows.data.size() * 8;
    parts[2].crc = crc32_of(rows.data.data(), parts[2].bytes, p.threads);
    written = written && put_at(p.file, e[NpzLayout::kData].array + before * 8, rows.data.data(),
                                parts[2].bytes, reason);
    if (!written) p.status->fail(p.cannot_write_q(reason));
  } catch (const std::bad_alloc&) {
    p.ran_out("writing the npz parts");
  }
  if (!p.status->agree(p.comm)) return false;

  // Rank 0 joins the CRCs in rank order.
  uint32_t crc[3] = {parts[0].crc, parts[1].crc, parts[2].crc};
  unsigned long long bytes[3] = {parts[0].bytes, parts[1].bytes, parts[2].bytes};
  std::vector<uint32_t> all_crc(rank == 0 ? 3 * size : 0);
  std::vector<unsigned long long> all_bytes(rank == 0 ? 3 * size : 0);
  MPI_Gather(crc, 3, MPI_UINT32_T, all_crc.data(), 3, MPI_UINT32_T, 0, p.comm);
  MPI_Gather(bytes, 3, MPI_UNSIGNED_LONG_LONG, all_bytes.data(), 3, MPI_UNSIGNED_LONG_LONG, 0,
             p.comm);
  if (rank == 0) {
    uint32_t array_crc[NpzLayout::kParts] = {0, 0, 0, 0, 0, 0};
    const int entry_of[3] = {NpzLayout::kIndices, NpzLayout::kIndptr, NpzLayout::kData};
    for (int r = 0; r < size; ++r)
      for (int k = 0; k < 3; ++k)
        array_crc[entry_of[k]] =
            crc32_joined(array_crc[entry_of[k]], all_crc[3 * r + k], all_bytes[3 * r + k]);
    try {
      ArrayPart b;
      written = put_array(p.file, e[NpzLayout::kB].array, B, p.threads, b, reason);
      array_crc[NpzLayout::kB] = b.crc;
      written =
          written && write_npz_frame(layout, array_crc, [&](uint64_t at, const std::string& s) {
            return put_at(p.file, at, s.data(), s.size(), reason);
          });
      if (!written) p.status->fail(p.cannot_write_q(reason));
    } catch (const std::bad_alloc&) {
      p.ran_out("writing the npz frame");
    }
  }
  return p.status->agree(p.comm);
}

// Sends `send_bytes` to `to` and receives `recv_bytes` from `from`, in
// pieces whose counts fit an int.
void exchange(const void* send, uint64_t send_bytes, int to, void* recv, uint64_t recv_bytes,
              int from, MPI_Comm comm) {
  const uint64_t piece = uint64_t(1) << 30;
  std::vector<MPI_Request> requests;
  for (uint64_t at = 0; at < recv_bytes; at += piece) {
    requests.emplace_back();
    MPI_Irecv(static_cast<char*>(recv) + at, static_cast<int>(std::min(piece, recv_bytes - at)),
              MPI_BYTE, from, 7, comm, &requests.back());
  }
  for (uint64_t at = 0; at < send_bytes; at += piece) {
    requests.emplace_back();
    MPI_Isend(static_cast<const char*>(send) + at,
              static_cast<int>(std::min(piece, send_bytes - at)), MPI_BYTE, to, 7, comm,
              &requests.back());
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

// Whether every process's entries are mirrored in every process's rows:
// each process's rows visit every other process in turn (one extra part
// in memory at a time).
bool mirrored_everywhere(const QRows& rows, std::size_t first, const BinaryParts& p) {
  const int rank = rank_in(p.comm), size = size_of(p.comm);
  int mirrored = mirrored_in(rows, first, rows, first, p.threads) ? 1 : 0;
  for (int step = 1; step < size; ++step) {
    const int to = (rank + step) % size, from = (rank - step + size) % size;
    unsigned long long mine[3] = {rows.n, first, rows.indices.size()}, theirs[3] = {0, 0, 0};
    MPI_Sendrecv(mine, 3, MPI_UNSIGNED_LONG_LONG, to, 6, theirs, 3, MPI_UNSIGNED_LONG_LONG, from, 6,
                 p.comm, MPI_STATUS_IGNORE);
    QRows other;
    try {
      other.n = theirs[0];
      other.indptr.resize(other.n + 1);
      other.indices.resize(theirs[2]);
      other.data.resize(theirs[2]);
    } catch (const std::bad_alloc&) {
      p.ran_out("checking the symmetry of Q");
    }
    if (!p.status->agree(p.comm)) return false;
    exchange(rows.indptr.data(), rows.indptr.size() * 8, to, other.indptr.data(),
             other.indptr.size() * 8, from, p.comm);
    exchange(rows.indices.data(), rows.indices.size() * 4, to, other.indices.data(),
             other.indices.size() * 4, from, p.comm);
    exchange(rows.data.data(), rows.data.size() * 8, to, other.data.data(), other.data.size() * 8,
             from, p.comm);
    if (mirrored && !mirrored_in(rows, first, other, theirs[1], p.threads)) mirrored = 0;
  }
  int all = 0;
  MPI_Allreduce(&mirrored, &all, 1, MPI_INT, MPI_LAND, p.comm);
  return all != 0;
}

// The Q file: the header (rank 0), then each process's lines at its offset.
bool write_mtx_parts(StreamedOperator& op, const QRows& rows, const BinaryParts& p) {
  const std::size_t n = op.B().size(), first = op.first_row();
  // Symmetric entry by entry, as harvo's write_mtx decides: unequal prints
  // settle it at once (one-sided pairs: the usual case).
  TrianglePrints prints;
  try {
    prints = triangle_prints(rows, first, p.threads);
  } catch (const std::bad_alloc&) {
    p.ran_out("checking the symmetry of Q");
  }
  if (!p.status->agree(p.comm)) return false;
  unsigned long long mine[4] = {prints.lower[0], prints.lower[1], prints.upper[0], prints.upper[1]};
  unsigned long long all[4] = {0, 0, 0, 0};
  MPI_Allreduce(mine, all, 4, MPI_UNSIGNED_LONG_LONG, MPI_SUM, p.comm);
  bool symmetric = all[0] == all[2] && all[1] == all[3];
  if (symmetric) symmetric = mirrored_everywhere(rows, first, p);
  if (p.status->failed()) return false;

  // The own lines measured (formatted and dropped), then the offsets.
  uint64_t own_entries = 0, own = 0;
  try {
    own_entries = mtx_entries(rows, first, symmetric);
    mtx_lines(rows, first, symmetric, p.threads, [&](const char*, std::size_t size) {
      own += size;
      return true;
    });
  } catch (const std::bad_alloc&) {
    p.ran_out("measuring the Q lines");
  }
  if (!p.status->agree(p.comm)) return false;
  uint64_t before = 0, entries = 0, bytes_before = 0, bytes = 0;
  prefix_sum(own_entries, before, entries, p.comm);
  prefix_sum(own, bytes_before, bytes, p.comm);
  std::string reason;
  try {
    const std::string header = mtx_q_header(n, entries, symmetric);
    bool written = rank_in(p.comm) != 0 || put_at(p.file, 0, header.data(), header.size(), reason);
    if (written) {
      PartWriter writer(p.file, static_cast<MPI_Offset>(header.size() + bytes_before));
      written = mtx_lines(rows, first, symmetric, p.threads,
                          [&](const char* text, std::size_t size) {
                            writer.text(text, size);
                            return writer.ok();
                          }) &&
                writer.flush();
      if (!written) reason = writer.error();
    }
    if (!written) p.status->fail(p.cannot_write_q(reason));
  } catch (const std::bad_alloc&) {
    p.ran_out("writing the Q lines");
  }
  return p.status->agree(p.comm);
}

}  // namespace

bool write_binary_parts(ResultFormat format, StreamedOperator& op, const BinaryParts& p) {
  QRows rows;
  try {
    rows = streamed_rows(op);
  } catch (const std::bad_alloc&) {
    p.ran_out("making the Q rows");
  }
  if (!p.status->agree(p.comm)) return false;
  // Each writer catches its own allocation failures between its
  // agreements, so that no process leaves a collective step alone.
  if (format == ResultFormat::kNpz) return write_npz_parts(op, rows, p);
  if (format == ResultFormat::kMtx) return write_mtx_parts(op, rows, p);
  p.status->fail("harvo-mpi: internal: no part writer for this format\n");
  return p.status->agree(p.comm);
}

}  // namespace harvo
