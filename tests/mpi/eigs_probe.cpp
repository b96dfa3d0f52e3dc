// The distributed eigensolver of harvo-mpi --eigs on Q and B files instead
// of a model's operator, for tests with matrices built in code (a grid's):
//   [mpirun -np R] eigs_probe QFILE BFILE K direct|iterative VALUES
// Every process reads both files and takes its rows r*n/R ... (r+1)*n/R - 1;
// rank 0 writes the K eigenvalues to VALUES, one per line ("%.17g"). A
// failure prints one line on standard error (exit 1).
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "eigs_solve.h"
#include "io/result_reader.h"

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int status = 1;
  std::string error;
  if (argc != 6) {
    error = "usage: eigs_probe QFILE BFILE K direct|iterative VALUES";
  } else if (harvo::mpi_eigs::start(error)) {
    std::vector<double> B, S;
    std::vector<uint32_t> I, J;
    harvo::ReadFailure failure;
    if (!harvo::read_result_pair(argv[1], argv[2], B, I, J, S, failure)) {
      error = failure.message;
    } else {
      const std::size_t n = B.size();
      harvo::mpi_eigs::LocalRows rows;
      rows.n = n;
      rows.begin = n * rank / size;
      rows.end = n * (rank + 1) / size;
      // The part's rows, repeated entries summed, columns ascending.
      std::vector<std::map<int32_t, double>> own(rows.end - rows.begin);
      for (std::size_t k = 0; k < S.size(); ++k)
        if (I[k] - 1 >= rows.begin && I[k] - 1 < rows.end)
          own[I[k] - 1 - rows.begin][static_cast<int32_t>(J[k] - 1)] += S[k];
      rows.row_start.push_back(0);
      for (const auto& row : own) {
        for (const auto& [column, value] : row) {
          rows.columns.push_back(column);
          rows.values.push_back(value);
        }
        rows.row_start.push_back(static_cast<int64_t>(rows.columns.size()));
      }
      std::vector<double> own_B(B.begin() + static_cast<std::ptrdiff_t>(rows.begin),
                                B.begin() + static_cast<std::ptrdiff_t>(rows.end));
      harvo::mpi_eigs::Request request;
      request.K = std::atoi(argv[3]);
      request.solver = std::string(argv[4]) == "direct" ? harvo::mpi_eigs::Solver::kDirect
                                                        : harvo::mpi_eigs::Solver::kIterative;
      request.progress = false;
      request.program = "eigs_probe";
      harvo::mpi_eigs::Result result;
      if (harvo::mpi_eigs::solve(MPI_COMM_WORLD, std::move(rows), std::move(own_B), request,
                                 result, error)) {
        status = 0;
        if (rank == 0) {
          FILE* out = std::fopen(argv[5], "w");
          for (double v : result.values) std::fprintf(out, "%.17g\n", v);
          if (out == nullptr || std::fclose(out) != 0) {
            error = std::string("cannot write ") + argv[5];
            status = 1;
          }
        }
      }
    }
    harvo::mpi_eigs::finish();
  }
  if (status != 0 && rank == 0) std::fprintf(stderr, "eigs_probe: %s\n", error.c_str());
  MPI_Finalize();
  return status;
}
