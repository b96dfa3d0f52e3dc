// Agreement of all processes on whether the run can go on: each process
// records its own failure, and at fixed points of the run all of them learn
// whether any failed, so that they stop together with one message.
#pragma once

#include <mpi.h>

#include <string>

namespace harvo {

class RankStatus {
 public:
  // Records a failure of this process; `lines` is the text for standard
  // error (whole lines, each ending in '\n'). The first failure is kept.
  void fail(const std::string& lines);
  bool failed() const { return failed_; }

  // Collective over comm. True when no process has failed. Otherwise rank 0
  // prints the text of the failed process with the lowest rank on standard
  // error (after flushing standard output), and every process gets false
  // and counts as failed from then on.
  bool agree(MPI_Comm comm);

 private:
  bool failed_ = false;
  std::string text_;
};

}  // namespace harvo
