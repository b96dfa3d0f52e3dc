// harvo MODEL QFILE BFILE: reads the vertices of an M model and writes the
// Q triplet file and the B value row file of its point-cloud Laplacian.
// Exit status 0 only when both files were written in full.
#include "harvo.h"
#include "lapackUtil.h"
#include "pcdwrapper.h"

#include <cstdio>
#include <fstream>
#include <new>

int main(int argc, char** argv) {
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

  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  bool computed = false;
  try {
    computed = cal_sym_pcd_qb(wrapper->vertices, I, J, S, B);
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
  if (save_IJS(qpath, I, J, S)) {
    std::puts("save sym IJS true");
  } else {
    std::puts("save sym IJS false");
    std::fflush(stdout);
    std::fprintf(stderr, "harvo: could not write the Q file %s\n", qpath);
    status = 1;
  }
  std::printf("saving b matrix to: %s\n", bpath);
  std::fflush(stdout);
  if (!writeDoubleArray(B, bpath)) {
    std::fprintf(stderr, "harvo: could not write the B file %s\n", bpath);
    status = 1;
  }
  delete wrapper;
  return status;
}
