// harvo-mpi's Q in npz or Matrix Market: each process's rows put into the
// one shared file with MPI-IO, at offsets known from prefix sums, so that
// the file has the bytes of harvo --format npz (mtx) for any number of
// processes.
//
// npz: the archive's entries are stored (not deflated), so its layout
// follows from n and the total entry count alone (io/binary_results.h:
// npz_layout): every process writes its part of indices.npy, indptr.npy
// and data.npy where it belongs, rank 0 also B.npy; the CRC-32 of each
// part goes to rank 0, which joins them in rank order and writes the local
// headers, the small entries and the central directory (write_npz_frame).
// mtx: whether Q is symmetric entry by entry is decided as harvo decides
// it: prints of the two triangles summed over the processes (unequal
// prints: not symmetric, the usual case), and only when they are equal an
// exact check, every process's rows passed round the ring of processes;
// then each process formats its lines twice, once to measure them and once
// to write them at its offset after the header.
#pragma once

#include <mpi.h>

#include <functional>
#include <string>

#include "io/binary_results.h"
#include "operator/streamed_operator.h"
#include "rank_status.h"

namespace harvo {

struct BinaryParts {
  MPI_Comm comm = MPI_COMM_WORLD;
  MPI_File file = MPI_FILE_NULL;  // Q's temporary, open on every process
  unsigned threads = 1;
  RankStatus* status = nullptr;
  // The lines of a failed write of Q (its reason given), for status->fail.
  std::function<std::string(const std::string& reason)> cannot_write_q;
  // Memory ran out while `stage` (std::bad_alloc left the operator or the
  // writer): ends the walk in progress and records the failure.
  std::function<void(const char* stage)> ran_out;
};

// Collective. Writes this process's rows of `op` (a part, after areas())
// into the shared file in `format` (npz: the whole archive, B included;
// mtx: the Q file; B's file is rank 0's to write). True when every process
// wrote its part; otherwise the failure is recorded in parts.status and
// agreed on (printed once, by rank 0).
bool write_binary_parts(ResultFormat format, StreamedOperator& op, const BinaryParts& parts);

}  // namespace harvo
