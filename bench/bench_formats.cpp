// The output step of a harvo run in each format, the operator computed
// once: Q's text to /dev/null (the floor of a text run), the text to a
// file, and the npz, mat and mtx files, each flushed to disk (fsync) as
// StagedOutputs::commit does. The rest of a run is the same for every
// format, so these differences are what --format changes.
//   bench_formats MODEL.m DIR [THREADS [RUNS]]
// RUNS: a comma-separated choice of devnull, text, npz, npz-held, mat, mtx
// (default: all of them). npz is harvo's stored npz (the rows written as
// they are made); npz-held makes the rows into compressed rows first and
// writes them with write_npz, the steps timed (as --compress does).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/compute_operator.h"
#include "api/read_model.h"
#include "api/result_files.h"
#include "base/console_sink.h"
#include "base/parallel_blocks.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void flush(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

double megabytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size / 1e6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_formats MODEL.m DIR [THREADS [RUNS]]\n");
    return 2;
  }
  const std::string dir = argv[2];
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : harvo::available_cpus();
  harvo::SilentSink silent;
  harvo::ModelRead read;
  if (!harvo::read_model(argv[1], threads, silent, read).ok()) return 1;
  harvo::OperatorChoice choice;
  choice.threads = threads;
  std::printf("%zu points, %u threads\n", read.vertices.size(), threads);
  const std::string chosen = argc > 4 ? "," + std::string(argv[4]) + "," : "";
  struct Run {
    const char* key;
    const char* name;
    std::string q, b;
    harvo::ResultFormat format;
  };
  const Run runs[] = {
      {"devnull", "text, Q to /dev/null", "/dev/null", dir + "/bf.b.txt", harvo::ResultFormat::kText},
      {"text", "text", dir + "/bf.q.txt", dir + "/bf.b.txt", harvo::ResultFormat::kText},
      {"npz", "npz", dir + "/bf.npz", "", harvo::ResultFormat::kNpz},
      {"npz-held", "npz, Q held first", dir + "/bf.npz", "", harvo::ResultFormat::kNpz},
      {"mat", "mat", dir + "/bf.mat", "", harvo::ResultFormat::kMat},
      {"mtx", "mtx", dir + "/bf.q.mtx", dir + "/bf.b.mtx", harvo::ResultFormat::kMtx},
  };
  for (const Run& run : runs) {
    if (!chosen.empty() && chosen.find("," + std::string(run.key) + ",") == std::string::npos)
      continue;
    // A fresh operator each time: its rows are made during the output step.
    harvo::ComputedOperator op(read.vertices, choice);
    if (!op.compute(silent).ok()) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    bool ok;
    if (run.format == harvo::ResultFormat::kText) {
      ok = op.write_q(run.q.c_str(), silent) && op.write_b(run.b.c_str());
    } else {
      harvo::BinaryWriteOptions options;
      options.threads = threads;
      std::string error;
      if (std::string(run.key) == "npz-held") {
        // The rows held in memory, then the archive (the path of
        // --compress): its two halves.
        // operator_rows's steps, timed one by one.
        harvo::StreamedOperator& rows = *op.streamed();
        const std::vector<uint64_t> sizes = rows.row_sizes();
        const double t_sizes = since(t0);
        harvo::QRows q;
        q.n = sizes.size();
        q.indptr.assign(q.n + 1, 0);
        for (std::size_t r = 0; r < q.n; ++r) q.indptr[r + 1] = q.indptr[r] + sizes[r];
        q.indices.resize(q.indptr[q.n]);
        q.data.resize(q.indptr[q.n]);
        const double t_alloc = since(t0);
        rows.sorted_rows([&](std::size_t i, const uint32_t* c, const double* v, std::size_t count) {
          std::copy(c, c + count, q.indices.begin() + q.indptr[i]);
          std::copy(v, v + count, q.data.begin() + q.indptr[i]);
        });
        std::printf("  (npz: row sizes %.2f s, arrays %.2f s, rows %.2f s)\n", t_sizes,
                    t_alloc - t_sizes, since(t0) - t_alloc);
        ok = harvo::write_npz(run.q, q, op.B(), options, error);
      } else {
        ok = harvo::write_operator_results(op, run.format, run.q, run.b, options, error);
      }
      if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
    }
    const double written = since(t0);
    if (run.q != "/dev/null") flush(run.q);
    if (!run.b.empty()) flush(run.b);
    const double flushed = since(t0);
    std::printf("%-22s %s  written %6.2f s, on disk %6.2f s, %8.1f MB\n", run.name, ok ? "ok" : "FAILED",
                written, flushed, megabytes(run.q) + (run.b.empty() ? 0 : megabytes(run.b)));
    std::fflush(stdout);
    if (run.q != "/dev/null") std::remove(run.q.c_str());
    if (!run.b.empty()) std::remove(run.b.c_str());
  }
  return 0;
}
