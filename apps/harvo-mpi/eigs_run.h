// harvo-mpi --eigs K OUTPREFIX: the K eigenpairs of the model's operator
// nearest 0, the rows of Q going from each process's part of the streamed
// operator into PETSc's distributed matrices (eigs_solve.h) without any
// text, and the files harvo-eigs writes (OUTPREFIX.eigenvalues.txt,
// OUTPREFIX.eigenvectors.txt; with --ply / --png, OUTPREFIX.J.ply / .png for
// J = 1 .. min(K-1, 8), the model's vertices coloured by eigenvector J),
// staged on rank 0 and put in place together at the end, so that a failed
// run leaves every earlier file as it was.
//
// Built without PETSc and SLEPc (or without the spectrum layer's writers),
// prepare() refuses with one line naming what is missing.
#pragma once

#include <mpi.h>

#include <memory>
#include <string>
#include <vector>

#include "base/console_sink.h"
#include "operator/streamed_operator.h"
#include "rank_status.h"

namespace harvo {

struct EigsOptions {
  long long K = 0;
  const char* prefix = nullptr;
  std::string solver;  // "direct", "iterative", or empty: chosen from a memory estimate
  bool ply = false, png = false;
  bool quiet = false;
};

class EigsRun {
 public:
  EigsRun(MPI_Comm comm, const EigsOptions& options, const char* model, RankStatus& status,
          ConsoleSink& console);
  ~EigsRun();
  // Before the model is read: PETSc and SLEPc started, the output paths
  // checked against each other and the model, their temporaries made (rank
  // 0). False (agreed by all processes) when that fails.
  bool prepare();
  // After the operator's areas: K checked against n, the rows taken from
  // `op` (released then), the spectrum solved, checked and written. False
  // (agreed, the temporaries removed) on a failure.
  bool solve(std::unique_ptr<StreamedOperator>& op, uint64_t n, const std::vector<int>& counts,
             const std::vector<int>& displs);
  // After a failure elsewhere: the temporaries removed.
  void abort();
  // Every process, with the coordinates (column-major, all x, all y, all z)
  // before the operator takes them: the points' order along a Z-order
  // curve, in which the solve numbers them (each process's rows then lie
  // together in space: its matrix rows touch few other processes' columns
  // and their vectors' entries are read from cache). This process's rows
  // will be those of the solve's numbering begin ... end-1; their
  // coordinates are kept for the iterative solve's first block.
  void set_points(const std::vector<double>& column_major, std::size_t begin, std::size_t end);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace harvo
