// harvo MODEL QFILE BFILE: reads the vertices of an M model and writes the
// Q triplet file and the B value row file of its point-cloud Laplacian.
// Exit status 0 only when both files were written in full. Both are written
// under temporary names beside the results and renamed into place together
// at the end (StagedOutputs), so a failed or killed run leaves every path
// with its earlier file or the complete new one.
#include "harvo.h"
#include "laplace/adaptive_operator.h"
#include "laplace/sampling_report.h"
#include "lapackUtil.h"
#include "pcdwrapper.h"
#include "staged_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

int main(int argc, char** argv) {
  // --adaptive (anywhere): the operator for uneven sampling
  // (laplace/adaptive_operator.h) instead of the default one.
  bool adaptive = false;
  std::vector<char*> arguments;
  for (int k = 0; k < argc; ++k) {
    if (k > 0 && std::strcmp(argv[k], "--adaptive") == 0)
      adaptive = true;
    else
      arguments.push_back(argv[k]);
  }
  argc = static_cast<int>(arguments.size());
  argv = arguments.data();
  if (argc < 4) {
    std::printf("not enough parameters: %d\n", argc);
    std::printf("Usage: harvo.exe MModel(input) QFile(output) BFile(output)");
    std::fflush(stdout);
    std::fprintf(stderr, "\nharvo: expected three paths: the M model to read, "
                         "the Q file and the B file to write\n");
    return 2;
  }
  const char* model = argv[1];
  const char* qpath = argv[2];
  const char* bpath = argv[3];
  // Two of the three paths naming one file would lose it (the model, or Q
  // under B): refused before anything is read or written.
  const char* const own_path = "; give each result a path of its own";
  if (same_result_file(qpath, bpath)) {
    std::fprintf(stderr, "harvo: the Q file %s and the B file %s are the same file%s\n", qpath,
                 bpath, own_path);
    return 2;
  }
  if (same_result_file(qpath, model) || same_result_file(bpath, model)) {
    const bool q = same_result_file(qpath, model);
    std::fprintf(stderr, "harvo: the %s file %s is the model file %s%s\n", q ? "Q" : "B",
                 q ? qpath : bpath, model, own_path);
    return 2;
  }

  pcdwrapper* wrapper = new pcdwrapper();
  wrapper->readMFile(model);
  const std::size_t n = wrapper->vertices.size();
  std::printf("%d vertices read.\n", static_cast<int>(n));
  const MFileReport report = report_mfile_read(model, *wrapper);
  if (n == 0) {
    std::puts("Reading Error");
    std::fflush(stdout);
    std::fprintf(stderr, "harvo: %s\n", report.text.c_str());
    delete wrapper;
    return 1;
  }
  if (report.kind == MFileReport::kSomeSkipped) {
    std::fflush(stdout);
    std::fprintf(stderr, "harvo: %s\n", report.text.c_str());
  }

  // The temporaries are made before computing: an unwritable folder stops
  // the run now, not after the work.
  StagedOutputs results;
  std::string reason;
  if (results.add(qpath, reason) < 0 || results.add(bpath, reason) < 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "harvo: could not write the %s file %s: %s\n",
                 results.count() == 0 ? "Q" : "B", results.count() == 0 ? qpath : bpath,
                 reason.c_str());
    std::fprintf(stderr, "harvo: no result computed; %s and %s are left as they were\n",
                 qpath, bpath);
    delete wrapper;
    return 1;
  }

  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  bool computed = false;
  try {
    if (adaptive) {
      computed = harvo::build_adaptive_operator(wrapper->vertices, I, J, S, B, harvo::stdio_sink())
                     .ok();
    } else {
      harvo::OperatorDetails details;
      computed = cal_sym_pcd_qb(wrapper->vertices, I, J, S, B, nullptr, &details);
      if (computed) {
        std::fflush(stdout);
        harvo::report_sampling(harvo::sampling_figure(wrapper->vertices, I, J, B, details.width.h,
                                                      details.spacing_terms),
                               harvo::stdio_sink());
      }
    }
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    const double gib = (200.0 * n * (4 + 4 + 8) + 8.0 * n) / (1024.0 * 1024 * 1024);
    std::fprintf(stderr,
                 "harvo: out of memory with %zu points (the triplet arrays "
                 "alone ask for %.2f GiB); no result file was written\n",
                 n, gib);
    delete wrapper;
    return 1;
  }
  if (!computed) {
    std::fflush(stdout);
    if (n <= 10)
      std::fprintf(stderr, "harvo: %s has %zu vertices; at least 11 are needed\n",
                   model, n);
    std::fprintf(stderr, "harvo: no result computed; %s and %s are left as they were\n",
                 qpath, bpath);
    delete wrapper;
    return 1;
  }

  int status = 0;
  std::printf("saving q matrix to: %s\n", qpath);
  std::fflush(stdout);
  if (save_IJS(results.write_path(0).c_str(), I, J, S)) {
    std::puts("save sym IJS true");
  } else {
    const int error = errno;
    std::puts("save sym IJS false");
    std::fflush(stdout);
    std::fprintf(stderr, "harvo: could not write the Q file %s: %s\n", qpath,
                 std::strerror(error));
    status = 1;
  }
  std::printf("saving b matrix to: %s\n", bpath);
  std::fflush(stdout);
  if (!writeDoubleArray(B, results.write_path(1).c_str())) {
    std::fprintf(stderr, "harvo: could not write the B file %s: %s\n", bpath,
                 std::strerror(errno));
    status = 1;
  }
  int failed = -1, replaced = 0;
  if (status == 0 && !results.commit(failed, reason, replaced)) {
    std::fflush(stdout);
    std::fprintf(stderr, "harvo: could not write the %s file %s: %s\n", failed == 0 ? "Q" : "B",
                 failed == 0 ? qpath : bpath, reason.c_str());
    status = 1;
  }
  if (status != 0) {
    results.abort();
    if (replaced == 0)
      std::fprintf(stderr, "harvo: %s and %s are left as they were\n", qpath, bpath);
    else
      std::fprintf(stderr, "harvo: %s is new but %s is left as it was\n", qpath, bpath);
  }
  delete wrapper;
  return status;
}
