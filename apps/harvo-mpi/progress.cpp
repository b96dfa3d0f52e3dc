// Progress of a shared walk, reported on rank 0.
#include "progress.h"

#include <cstdio>

namespace harvo {

namespace {
const int kTag = 7301;
const double kInterval = 0.25;  // seconds between reports
}  // namespace

// Only rank 0 gets a counts_ table, one slot per rank starting at zero; elsewhere it stays empty,
// so receive_pending and print must run on rank 0 alone.
Progress::Progress(MPI_Comm comm, const std::string& what, uint64_t total, uint64_t own, bool shown)
    : comm_(comm), what_(what), total_(total), own_(own), shown_(shown) {
  MPI_Comm_rank(comm, &rank_);
  MPI_Comm_size(comm, &size_);
  start_ = last_ = Clock::now();
  if (rank_ == 0) counts_.assign(size_, 0);
}

void Progress::report(bool force) {
  const Clock::time_point now = Clock::now();
  // Both ranks' work and messages are throttled here: tick gets this far on each 16th call, and a
  // report within 0.25 s of the last one is dropped unless forced.
  if (!force && std::chrono::duration<double>(now - last_).count() < kInterval) return;
  last_ = now;
  if (rank_ == 0) {
    counts_[0] = done_;
    receive_pending(false);
    print(false);
    return;
  }
  // message_ belongs to MPI until the earlier send completes, so it may not be refilled before
  // then. A successful MPI_Test also resets request_ to MPI_REQUEST_NULL.
  if (request_ != MPI_REQUEST_NULL) {
    int complete = 0;
    MPI_Test(&request_, &complete, MPI_STATUS_IGNORE);
    if (!complete) return;  // rank 0 is busy; the next report carries the count
  }
  message_[0] = done_;
  message_[1] = 0;
  MPI_Isend(message_, 2, MPI_UINT64_T, 0, kTag, comm_, &request_);
}

// With wait false this drains whatever has arrived and returns at once; with wait true it blocks
// for exactly one message, so finish can recheck its count after each.
void Progress::receive_pending(bool wait) {
  for (;;) {
    int arrived = 0;
    MPI_Status status;
    if (wait) {
      MPI_Probe(MPI_ANY_SOURCE, kTag, comm_, &status);
      arrived = 1;
    } else {
      MPI_Iprobe(MPI_ANY_SOURCE, kTag, comm_, &arrived, &status);
    }
    if (!arrived) return;
    uint64_t message[2];
    MPI_Recv(message, 2, MPI_UINT64_T, status.MPI_SOURCE, kTag, comm_, MPI_STATUS_IGNORE);
    // Counts are running totals, not increments, so the newest replaces the old one and a skipped
    // report loses nothing.
    counts_[status.MPI_SOURCE] = message[0];
    if (message[1] != 0) ++finished_;
    if (wait) return;
  }
}

void Progress::print(bool last) {
  if (!shown_) return;
  uint64_t done = 0;
  for (uint64_t c : counts_) done += c;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  if (last) {
    std::printf("%s: %llu of %llu points, %.1f s\n", what_.c_str(),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                elapsed);
  } else {
    char left[32] = "?";
    // Zero would divide by zero, and a count above total_ would wrap the unsigned subtraction;
    // both leave "?". Example: 200 of 1000 points after 10 s gives 10 * 800 / 200 = 40 s.
    if (done > 0 && done <= total_) {
      const double seconds = elapsed * static_cast<double>(total_ - done) / done;
      std::snprintf(left, sizeof left, "%.0f s", seconds);
    }
    // Trailing spaces wipe the rest of a longer earlier text.
    std::printf("%s: %llu of %llu points, %s left    \r", what_.c_str(),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                left);
  }
  std::fflush(stdout);
}

double Progress::finish() {
  // The full share is counted even if the walk stopped early.
  done_ = own_;
  if (rank_ != 0) {
    // The pending send must end before message_ is reused below.
    if (request_ != MPI_REQUEST_NULL) MPI_Wait(&request_, MPI_STATUS_IGNORE);
    // Messages between two processes arrive in order, so this last one
    // tells rank 0 that nothing of this walk is left in flight.
    message_[0] = own_;
    message_[1] = 1;
    MPI_Send(message_, 2, MPI_UINT64_T, 0, kTag, comm_);
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }
  counts_[0] = own_;
  // Flagged messages may already have been counted during earlier reports, so the loop waits only
  // for the remaining ranks; with one process it is skipped.
  while (finished_ < size_ - 1) {
    receive_pending(true);
    const Clock::time_point now = Clock::now();
    if (std::chrono::duration<double>(now - last_).count() >= kInterval) {
      last_ = now;
      print(false);
    }
  }
  print(true);
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

}  // namespace harvo
