// harvo MODEL QFILE BFILE: reads the vertices of an M model and writes the
// Q triplet file and the B value row file of its point-cloud Laplacian.
// Exit status 0 only when both files were written in full. Both are written
// under temporary names beside the results and renamed into place together
// at the end (StagedOutputs), so a failed or killed run leaves every path
// with its earlier file or the complete new one.
#include "harvo.h"
#include "lapackUtil.h"
#include "laplace/parallel_blocks.h"
#include "laplace/streamed_operator.h"
#include "pcdwrapper.h"
#include "staged_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

namespace {

// Takes "--threads N" / "--threads=N" out of argv (the other arguments keep
// their order). threads is 0 when the option is not given. False, with one
// line on standard error, for a value that is not a whole number from 1 to
// 4096 or a missing one.
bool take_threads_option(int& argc, char** argv, unsigned& threads) {
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    const char* value = nullptr;
    if (std::strcmp(argv[k], "--threads") == 0) {
      if (k + 1 >= argc) {
        std::fprintf(stderr, "harvo: --threads needs a number of threads (1 or more)\n");
        return false;
      }
      value = argv[++k];
    } else if (std::strncmp(argv[k], "--threads=", 10) == 0) {
      value = argv[k] + 10;
    } else {
      argv[kept++] = argv[k];
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 || number < 1 ||
        number > 4096) {
      std::fprintf(stderr, "harvo: --threads needs a whole number from 1 to 4096, not '%s'\n",
                   value);
      return false;
    }
    threads = static_cast<unsigned>(number);
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --threads N: the rows on N threads (default: every CPU this process may
  // use); the files and the console text are the same for every N.
  unsigned threads = 0;
  if (!take_threads_option(argc, argv, threads)) return 2;
  if (threads == 0) threads = harvo::available_cpus();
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

  // Two passes on the threads: the areas (with the console lines), then the
  // Q lines streamed to the file in index order; only B and the row sums
  // are held.
  auto out_of_memory = [&] {
    std::fflush(stdout);
    const double gib = (200.0 * n * (4 + 4 + 8) + 8.0 * n) / (1024.0 * 1024 * 1024);
    std::fprintf(stderr,
                 "harvo: out of memory with %zu points (the triplet arrays "
                 "alone ask for %.2f GiB); no result file was written\n",
                 n, gib);
    delete wrapper;
    return 1;
  };
  harvo::StreamedOperator op(wrapper->vertices, threads);
  bool computed = false;
  try {
    computed = op.areas(harvo::stdio_sink()).ok();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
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
  bool saved = false;
  try {
    saved = save_IJS_streamed(results.write_path(0).c_str(),
                              [&](int fd) { return op.write_q(fd); });
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  if (saved) {
    std::puts("save sym IJS true");
  } else {
    const int error = errno;
    std::puts("save sym IJS false");
    std::fflush(stdout);
    std::fprintf(stderr, "harvo: could not write the Q file %s: %s\n", qpath,
                 std::strerror(error));
    status = 1;
  }
  std::vector<double> B = op.B();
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
