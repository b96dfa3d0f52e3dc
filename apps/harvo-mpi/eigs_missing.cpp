// harvo-mpi built without PETSc and SLEPc (or without the spectrum layer's
// writers): --eigs says what it needs, in one line.
#include "eigs_run.h"

namespace harvo {

struct EigsRun::State {
  MPI_Comm comm;
  RankStatus& status;
};

EigsRun::EigsRun(MPI_Comm comm, const EigsOptions&, const char*, RankStatus& status, ConsoleSink&)
    : state_(new State{comm, status}) {}
EigsRun::~EigsRun() = default;

bool EigsRun::prepare() {
  state_->status.fail(
      "harvo-mpi: --eigs needs PETSc and SLEPc (Debian's petsc-dev and slepc-dev, with "
      "libmumps-dev and libhypre-dev; scripts/install-deps.sh installs them) and harvo-eigs's "
      "libraries; this harvo-mpi was built without them\n");
  return state_->status.agree(state_->comm);
}

bool EigsRun::solve(std::unique_ptr<StreamedOperator>&, uint64_t, const std::vector<int>&,
                    const std::vector<int>&) {
  return false;
}

void EigsRun::abort() {}

void EigsRun::set_points(const std::vector<double>&) {}

}  // namespace harvo
