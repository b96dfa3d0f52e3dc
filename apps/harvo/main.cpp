// harvo [options] MODEL QFILE BFILE: reads the vertices of a model (M, or
// PLY/OFF/OBJ/XYZ by its extension) and writes the Q triplet file and the B
// value row file of its point-cloud Laplacian. Options: options.h. The rows
// are computed on threads in two passes (StreamedOperator): the areas, then
// the Q lines streamed to the file; the files and the console text are the
// same for every number of threads.
// Exit status 0 only when both files were written in full. Both are written
// under temporary names beside the results and renamed into place together
// at the end (StagedOutputs), so a failed or killed run leaves every path
// with its earlier file or the complete new one.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "api/command_line.h"
#include "api/compute_operator.h"
#include "api/read_model.h"
#include "api/rows_outlook.h"
#include "api/result_files.h"
#include "base/parallel_blocks.h"
#include "base/printable_path.h"
#include "base/progress_line.h"
#include "base/stop_signals.h"
#include "harvo_version.h"
#include "io/area_text.h"
#include "io/staged_output.h"
#include "io/vertex_normals.h"
#include "operator/messages.h"
#include "binary_output.h"
#include "options.h"

// Out of memory anywhere that is not caught nearer (reading the model, say:
// /dev/zero as the model grows until the limit) is the one line, status 1;
// the staged temporaries go with the unwinding.
int main(int argc, char** argv) try {
  harvo::install_stop_handlers("harvo");
  harvo::HarvoOptions options;
  std::string bad_option;
  if (!harvo::parse_options(argc, argv, options, bad_option)) {
    std::fprintf(stderr, harvo::msg::kHarvoLineFormat, bad_option.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(harvo::help_text().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("harvo " HARVO_VERSION);
    return 0;
  }
  const bool holds_b =
      options.paths.size() == 2 && harvo::format_holds_b(harvo::chosen_result_format(options));
  if (options.paths.size() < 3 && !holds_b) {
    std::printf(harvo::msg::kNotEnoughParametersFormat, static_cast<int>(options.paths.size()) + 1);
    std::fputs(harvo::msg::kHarvoUsage, stdout);
    std::fflush(stdout);
    std::fputs(harvo::msg::kHarvoExpectedPaths, stderr);
    return 2;
  }
  const char* model = options.paths[0].c_str();
  const char* qpath = options.paths[1].c_str();
  // npz, mtx, mat (--format or QFILE's extension): api/result_files.h;
  // npz and mat hold B, and bpath is "-".
  harvo::ResultFormat format;
  std::string b_choice, choice_error;
  if (!harvo::result_choice(options, format, b_choice, choice_error)) {
    std::fprintf(stderr, harvo::msg::kHarvoLineFormat, choice_error.c_str());
    return 2;
  }
  const bool binary = format != harvo::ResultFormat::kText;
  const char* bpath = b_choice.c_str();
  // --quiet: the run's console text goes nowhere; failure lines still go to
  // stderr below (fprintf), and a failed operator step's line is printed
  // from its status.
  harvo::SilentSink silent;
  harvo::ConsoleSink& say =
      options.quiet ? static_cast<harvo::ConsoleSink&>(silent) : harvo::stdio_sink();
  // Two of the three paths naming one file would lose it (the model, or Q
  // under B): refused before anything is read or written.
  const char* const own_path = harvo::msg::kOwnPath;
  if (!harvo::format_holds_b(format) && harvo::same_result_file(qpath, bpath)) {
    std::fprintf(stderr, harvo::msg::kHarvoSameFileFormat, qpath, bpath, own_path);
    return 2;
  }
  if (harvo::same_result_file(qpath, model) ||
      (!harvo::format_holds_b(format) && harvo::same_result_file(bpath, model))) {
    const bool q = harvo::same_result_file(qpath, model);
    std::fprintf(stderr, harvo::msg::kHarvoIsModelFormat, q ? "Q" : "B", q ? qpath : bpath, model,
                 own_path);
    return 2;
  }

  // The threads of the run: the model's lines are parsed on them too.
  const unsigned threads = harvo::run_threads(options.threads);
  harvo::ModelRead read;
  {
    const harvo::Status status = harvo::read_model(model, threads, say, read);
    // A point file is read whole or refused with one line; the same points
    // then print what their M model prints.
    if (!status.ok() && read.point_file) {
      std::fprintf(stderr, harvo::msg::kHarvoLineFormat, status.message.c_str());
      return 1;
    }
    say.outf(harvo::msg::kVerticesReadFormat, static_cast<int>(read.vertices.size()));
    if (!status.ok()) {
      say.out_line(harvo::msg::kReadingError);
      std::fflush(stdout);
      std::fprintf(stderr, harvo::msg::kHarvoLineFormat, status.message.c_str());
      return 1;
    }
    for (const std::string* note : {&read.skipped, &read.cut})
      if (!note->empty()) {
        std::fflush(stdout);
        say.errf(harvo::msg::kHarvoLineFormat, note->c_str());
      }
  }
  const std::vector<std::vector<double>>& vertices = read.vertices;
  const std::size_t n = vertices.size();

  // --normals: one unit normal per vertex, or the run stops here, before
  // anything is written.
  std::vector<double> normals;
  if (options.normals) {
    std::string error;
    if (!harvo::read_model_normals(model, vertices, normals, error)) {
      std::fflush(stdout);
      std::fprintf(stderr, harvo::msg::kHarvoLineFormat, error.c_str());
      return 1;
    }
  }

  // The temporaries are made before computing: an unwritable folder stops
  // the run now, not after the work.
  harvo::StagedOutputs results;
  std::string reason;
  if (results.add(qpath, reason) < 0 ||
      (!harvo::format_holds_b(format) && results.add(bpath, reason) < 0)) {
    std::fflush(stdout);
    const bool q = results.count() == 0;
    std::fprintf(stderr, harvo::msg::kHarvoCannotWriteLeftFormat, q ? "Q" : "B",
                 harvo::printable_path(q ? qpath : bpath).c_str(), reason.c_str(),
                 harvo::printable_path(qpath).c_str(), harvo::printable_path(bpath).c_str());
    return 1;
  }

  // Two passes on the threads: the areas (with the console lines), then the
  // Q lines streamed to the file in index order; only B and the row sums
  // are held.
  auto out_of_memory = [&] {
    std::fflush(stdout);
    // The threads the rows ran on: one under a limit of the address space.
    const unsigned used = harvo::pool_threads(threads);
    std::fprintf(stderr, harvo::msg::kHarvoOutOfMemoryFormat, n, used, used == 1 ? "" : "s");
    return 1;
  };
  harvo::OperatorChoice choice;
  choice.adaptive = options.adaptive;
  choice.normals = options.normals ? &normals : nullptr;
  choice.threads = threads;
  harvo::ComputedOperator op(vertices, choice);
  // Before the rows: a width set by a few far points is said, and a Q that
  // would not fit in its folder refused.
  const bool compact = format == harvo::ResultFormat::kNpz || format == harvo::ResultFormat::kMat;
  op.set_before_rows([&](const harvo::RowsOutlook& outlook) {
    return harvo::check_rows_outlook(outlook, qpath, compact, say);
  });
  bool computed = false;
  try {
    // On a terminal the rows' progress line goes to stderr as well.
    harvo::ProgressLineSink progress(say, n);
    const bool show = !options.quiet && harvo::stderr_is_terminal();
    harvo::ConsoleSink& sink = show ? static_cast<harvo::ConsoleSink&>(progress) : say;
    const harvo::Status status = op.compute(sink);
    progress.finish();
    computed = status.ok();
    if (!computed && options.quiet && !status.message.empty())
      std::fprintf(stderr, "%s\n", status.message.c_str());
    // The default operator on an uneven cloud, the adaptive one in more
    // pieces than its points: one line that says so.
    if (computed) {
      std::fflush(stdout);
      op.note_sampling(say);
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  if (!computed) {
    std::fflush(stdout);
    if (n <= 10) std::fprintf(stderr, harvo::msg::kHarvoTooFewVerticesFormat, model, n);
    std::fprintf(stderr, harvo::msg::kHarvoNoResultFormat, qpath, bpath);
    return 1;
  }
  // The B file's twenty decimals must keep every area: a model in too small a
  // unit would give zeros there (refused, nothing written) or few digits (a
  // warning).
  if (!binary) {
    const harvo::AreaTextLoss loss = harvo::area_text_loss(op.B());
    const std::string error = harvo::area_text_error(loss, n);
    std::fflush(stdout);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::fprintf(stderr, harvo::msg::kHarvoNoResultFormat, qpath, bpath);
      return 1;
    }
    const std::string warning = harvo::area_text_warning(loss, n);
    if (!warning.empty()) say.err(warning + "\n");
  }

  int status = 0;
  say.outf(harvo::msg::kSavingQFormat, qpath);
  std::fflush(stdout);
  // A failed write is one line that names the file that failed and says
  // what became of both: B is not written after Q failed (a full disk
  // would blame B for the space Q's temporary holds).
  std::string failure;
  int failed_file = -1, replaced = 0;
  if (binary) {
    // npz, mat: Q and B in one file; mtx: two (binary_output.h). A failure
    // has printed its line.
    status = harvo::save_binary_results(op, format, options.compress, threads, results, qpath,
                                        bpath, say);
    if (status == 3) return out_of_memory();
    if (status != 0) {
      results.abort();
      std::fprintf(stderr, harvo::msg::kHarvoBothLeftFormat, qpath, bpath);
      return status;
    }
  } else {
    bool saved = false;
    try {
      saved = op.write_q(results.write_path(0).c_str(), say);
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    }
    if (saved) {
      say.out_line(harvo::msg::kSaveIJSTrue);
    } else {
      failure = std::strerror(errno);
      failed_file = 0;
      say.out_line(harvo::msg::kSaveIJSFalse);
    }
    say.outf(harvo::msg::kSavingBFormat, bpath);
    std::fflush(stdout);
    if (failed_file < 0) {
      if (!op.write_b(results.write_path(1).c_str())) {
        failure = std::strerror(errno);
        failed_file = 1;
      }
    }
  }
  if (failed_file < 0 && !results.commit(failed_file, reason, replaced)) failure = reason;
  else if (failed_file < 0) return status;
  std::fflush(stdout);
  results.abort();
  if (failed_file < 0) {  // a lock file or the commit record: not Q's or B's fault
    std::fprintf(stderr, harvo::msg::kHarvoCannotCommitFormat, failure.c_str(),
                 harvo::printable_path(qpath).c_str(), harvo::printable_path(bpath).c_str());
    return 1;
  }
  const std::string shown = harvo::printable_path(failed_file == 0 ? qpath : bpath);
  const std::string q_shown = harvo::printable_path(qpath), b_shown = harvo::printable_path(bpath);
  std::fprintf(stderr,
               replaced == 0 ? harvo::msg::kHarvoCannotWriteLeftFormat
                             : harvo::msg::kHarvoCannotWriteQNewFormat,
               failed_file == 0 ? "Q" : "B", shown.c_str(), failure.c_str(), q_shown.c_str(),
               b_shown.c_str());
  status = 1;
  return status;
} catch (const std::bad_alloc&) {
  std::fflush(stdout);
  std::fputs(harvo::msg::kHarvoOutOfMemory, stderr);
  return 1;
}
