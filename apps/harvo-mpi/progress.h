// One progress line on rank 0 for a walk over points that all processes
// share: "<what>: <done> of <total> points, <time> left", rewritten in place
// (carriage return) a few times a second, then a closing line with the
// elapsed time. The other processes report their counts to rank 0 with
// small non-blocking messages, at most four times a second.
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace harvo {

class Progress {
 public:
  // Collective use: every process creates one with the same `what` and
  // `total` and calls finish() once. `own` is this process's share. Rank 0
  // prints nothing when `shown` is false (the counts still travel).
  Progress(MPI_Comm comm, const std::string& what, uint64_t total, uint64_t own, bool shown = true);

  // This process has done `done` of its own points. Cheap between reports.
  void tick(uint64_t done) {
    done_ = done;
    if (++calls_ % 16 == 0) report(false);
  }

  // Ends the walk on this process (also after a failure: it counts as
  // done). Rank 0 waits for every process's last count, prints the closing
  // line and returns the walk's wall-clock seconds; the others return their
  // own seconds.
  double finish();

 private:
  typedef std::chrono::steady_clock Clock;
  void report(bool force);
  void receive_pending(bool wait);
  void print(bool last);

  MPI_Comm comm_;
  int rank_ = 0, size_ = 1;
  std::string what_;
  uint64_t total_, own_, done_ = 0, calls_ = 0;
  bool shown_;
  Clock::time_point start_, last_;
  // Rank 0: last count of each process and how many have finished.
  std::vector<uint64_t> counts_;
  int finished_ = 0;
  // Other ranks: the message in flight (count, finished flag).
  uint64_t message_[2] = {0, 0};
  MPI_Request request_ = MPI_REQUEST_NULL;
};

}  // namespace harvo
