// Failure agreement across processes.
#include "rank_status.h"

#include <cstdio>
#include <vector>

namespace harvo {

void RankStatus::fail(const std::string& lines) {
  // Later failures are ignored, so text_ keeps the first cause.
  if (failed_) return;
  failed_ = true;
  text_ = lines;
}

bool RankStatus::agree(MPI_Comm comm) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  // A healthy process offers size, which is above every rank, so the minimum is the lowest failed
  // rank. With 4 processes and ranks 1 and 3 failed, 4, 1, 4, 3 gives 1.
  const int mine = failed_ ? rank : size;
  int first = size;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first == size) return true;

  // The failed process with the lowest rank hands its text to rank 0.
  int length = static_cast<int>(text_.size());
  // The length goes first so that receivers can size their buffers.
  MPI_Bcast(&length, 1, MPI_INT, first, comm);
  std::vector<char> text(text_.begin(), text_.end());
  text.resize(length);
  if (length > 0) MPI_Bcast(text.data(), length, MPI_CHAR, first, comm);
  if (rank == 0) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (!failed_) {
    failed_ = true;
    text_.assign(text.begin(), text.end());
  }
  return false;
}

}  // namespace harvo
