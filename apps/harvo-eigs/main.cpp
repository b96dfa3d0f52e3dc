// harvo-eigs QFILE BFILE K OUTPREFIX [--ply MODEL] [--png MODEL]
//            [--ordering metis|amd] [--solver direct|iterative]
// harvo-eigs --model MODEL K OUTPREFIX [--adaptive [--normals]] [--save-qb QFILE BFILE] [...]
//
// Reads harvo's Q triplet file and B value row file (or, with --model,
// computes them in memory from the model with harvo's operator core, and
// with --save-qb also writes them, byte for byte as harvo does; with
// --adaptive, harvo --adaptive's operator), makes Q
// symmetric, and writes the K eigenpairs of Q v = lambda B v nearest 0 (lambda <= 0) to
// OUTPREFIX.eigenvalues.txt and OUTPREFIX.eigenvectors.txt. With --ply MODEL
// it also writes OUTPREFIX.J.ply, J = 1..min(K-1, 8): the model's vertices
// coloured by eigenvector J; with --png MODEL, OUTPREFIX.J.png, three views
// (front, side, top) of the same coloured points. MODEL is read as harvo
// reads it: PLY/OFF/OBJ/XYZ by its extension, anything else as an M model.
// --ordering picks the factor's fill-reducing ordering (default metis).
// --solver iterative finds the pairs by block LOBPCG with the factor of a
// sparse surrogate of Q as its preconditioner (far less memory than the
// direct solve's factor of Q itself); direct is the default.
// --version prints "harvo-eigs VERSION". Stage lines go to
// standard output, progress with elapsed times to standard error (none
// before the input is checked); on failure
// one line "harvo-eigs: ..." goes to standard error and the exit status is 1
// (2 for a malformed command line). All output files are written under
// temporary names beside them and renamed into place together at the end
// (StagedOutputs), so a failed run leaves the earlier files as they were.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <system_error>
#include <utility>
#include <vector>

#include "base/stop_signals.h"
#include "harvo_version.h"
#include "api/command_line.h"
#include "api/rows_outlook.h"
#include "base/console_sink.h"
#include "io/pcdwrapper.h"
#include "io/point_formats.h"
#include "io/binary_results.h"
#include "io/result_reader.h"
#include "io/staged_output.h"
#include "operator/graph_pieces.h"
#include "operator/operator_core.h"
#include "io/writers.h"
#include "io/vertex_normals.h"
#include "spectrum/eigs_io.h"
#include "spectrum/eigs_solver.h"
#include "api/model_operator.h"
#include "spectrum/ply_writer.h"
#include "spectrum/png_writer.h"

namespace {

const char* const kUsage =
    "usage: harvo-eigs QFILE BFILE K OUTPREFIX [--ply MODEL]\n"
    "       harvo-eigs --model MODEL K OUTPREFIX [--adaptive [--normals]] [--save-qb QFILE BFILE]\n"
    "                  [--ply MODEL]\n"
    "  writes the K eigenpairs of Q v = lambda B v nearest 0 (lambda <= 0) to\n"
    "  OUTPREFIX.eigenvalues.txt and OUTPREFIX.eigenvectors.txt; with --ply,\n"
    "  OUTPREFIX.J.ply (J = 1..min(K-1, 8)) colours MODEL by eigenvector J\n"
    "  --png MODEL: OUTPREFIX.J.png, front, side and top views of MODEL so coloured\n"
    "  --ordering metis|amd: fill-reducing ordering of the factor (default metis)\n"
    "  --solver direct|iterative: factorise Q itself (default), or iterate (block\n"
    "  LOBPCG) with the factor of a sparse surrogate of Q: a fraction of the memory\n"
    "  --surrogate N: with --solver iterative, the largest weights of each point the\n"
    "  surrogate keeps (default 16)\n"
    "  --format npy|mat|text: the eigen files as OUTPREFIX.eigenvalues.npy (K,) and\n"
    "    .eigenvectors.npy (n, K), or .mat (lambda, V), or text (default)\n"
    "  MODEL: an M model, or PLY/OFF/OBJ/XYZ by its extension, as harvo reads it\n"
    "  --model MODEL: Q and B computed from MODEL as harvo computes them, without\n"
    "  files; --save-qb QFILE BFILE also writes them as harvo does, in the format of\n"
    "  QFILE's extension (.npz and .mat hold B too: give - as BFILE; .mtx; else text)\n"
    "  QFILE: harvo's Q text file, or .npz/.mat (BFILE - or left out) or .mtx\n"
    "  --adaptive (with --model): harvo --adaptive's operator, for uneven sampling\n"
    "  --normals (with --adaptive): harvo --adaptive --normals's operator, with the\n"
    "    model's normals (PLY nx ny nz, else its faces')\n"
    "  with --model, --ply and --png without a model picture --model's model\n"
    "  --threads N: the operator of --model on N threads (default: every CPU)\n"
    "  -q, --quiet: no stage lines, progress or warnings; a failure still prints its line\n"
    "  --version: harvo-eigs's version; -h, --help: this text\n"
    "  --: every later argument is a path\n";

// -q, --quiet: no stage lines, progress or warnings; failures still print.
bool quiet = false;

void say_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_out(const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void say_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_err(const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

int fail(std::string message) {
  for (char& c : message)  // one line, whatever an exception's text holds
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "harvo-eigs: %s\n", message.c_str());
  return 1;
}

int usage(const std::string& message) {
  std::fprintf(stderr, "harvo-eigs: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// A writer's message about the temporary `temp`, told of the user's `path`
// with the system's reason (errno) after it.
std::string about(std::string error, const std::string& temp, const std::string& path) {
  const char* reason = std::strerror(errno);
  const std::size_t at = error.find(temp);
  if (at == std::string::npos) return error;
  return error.replace(at, temp.size(), path) + ": " + reason;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The whole run; main() turns an exception into the one failure line.
int run(int argc, char** argv) {
  using namespace harvo::eigs;
  // The arguments that are no option, with their places on the command
  // line (a model given back by --ply or --png, below, keeps its place).
  std::vector<std::pair<int, std::string>> placed;
  std::string model, png_model, source_model, save_q, save_b;
  bool want_ply = false, want_png = false, from_model = false, save_qb = false;
  bool adaptive = false, with_normals = false;
  int ply_at = 0, png_at = 0;  // where --ply's / --png's model stood (0: none given)
  Ordering ordering = Ordering::kMetis;
  Solver solver = Solver::kDirect;
  int surrogate = 0;  // --surrogate: 0 for the default
  std::string eigs_format = "text";  // --format: the eigen files' format
  harvo::CommonOptions common;
  // With --model, --ply and --png may omit their model: it is then --model's.
  bool model_given = false;
  for (int a = 1; a < argc && !model_given; ++a) {
    if (std::strcmp(argv[a], "--") == 0) break;
    model_given = std::strcmp(argv[a], "--model") == 0;
  }
  // --ply / --png: the next argument is its model, unless --model is given
  // and there is none or it is an option.
  auto picture_model = [&](int& a, bool& want, std::string& path, int& at) {
    want = true;
    if (a + 1 < argc && !(model_given && argv[a + 1][0] == '-' && argv[a + 1][1] != '\0')) {
      path = argv[++a];
      at = a;
    }
  };
  for (int a = 1; a < argc; ++a) {
    std::string error;
    const harvo::CommonArgument taken = harvo::take_common_option(argc, argv, a, common, error);
    if (taken == harvo::CommonArgument::kError) return usage(error);
    if (taken == harvo::CommonArgument::kTaken) continue;
    const std::string arg = argv[a];
    if (common.only_paths) {
      placed.emplace_back(a, arg);
    } else if (arg == "--ply") {
      if (a + 1 >= argc && !model_given) return usage("--ply needs a model file");
      if (want_ply) return usage("--ply given twice");
      picture_model(a, want_ply, model, ply_at);
    } else if (arg == "--png") {
      if (a + 1 >= argc && !model_given) return usage("--png needs a model file");
      if (want_png) return usage("--png given twice");
      picture_model(a, want_png, png_model, png_at);
    } else if (arg == "--model") {
      if (a + 1 >= argc) return usage("--model needs a model file");
      if (from_model) return usage("--model given twice");
      from_model = true;
      source_model = argv[++a];
    } else if (arg == "--save-qb") {
      if (a + 2 >= argc) return usage("--save-qb needs a Q file and a B file");
      if (save_qb) return usage("--save-qb given twice");
      save_qb = true;
      save_q = argv[++a];
      save_b = argv[++a];
    } else if (arg == "--adaptive") {
      adaptive = true;
    } else if (arg == "--normals") {
      with_normals = true;
    } else if (arg == "--format" || arg.rfind("--format=", 0) == 0) {
      eigs_format = arg.size() > 8 ? arg.substr(9) : (a + 1 < argc ? argv[++a] : "");
      if (eigs_format != "text" && eigs_format != "npy" && eigs_format != "mat")
        return usage("--format needs npy, mat or text, got \"" + eigs_format + "\"");
    } else if (arg == "--ordering") {
      const std::string name = a + 1 < argc ? argv[++a] : "";
      if (name == "metis")
        ordering = Ordering::kMetis;
      else if (name == "amd")
        ordering = Ordering::kAmd;
      else
        return usage("--ordering needs metis or amd, got \"" + name + "\"");
    } else if (arg == "--solver") {
      const std::string name = a + 1 < argc ? argv[++a] : "";
      if (name == "direct")
        solver = Solver::kDirect;
      else if (name == "iterative")
        solver = Solver::kIterative;
      else
        return usage("--solver needs direct or iterative, got \"" + name + "\"");
    } else if (arg == "--surrogate") {
      const std::string text = a + 1 < argc ? argv[++a] : "";
      const char* end = text.data() + text.size();
      const auto parsed = std::from_chars(text.data(), end, surrogate);
      if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || surrogate < 1 ||
          surrogate > 1000)
        return usage("--surrogate needs a count of weights from 1 to 1000, got \"" + text + "\"");
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      // A mistyped option is not taken for a path ("-5" is a K, refused
      // below); "--" lets a path that begins with '-' through.
      std::fprintf(stderr, "harvo-eigs: unknown option %s (harvo-eigs --help lists the options)\n",
                   arg.c_str());
      return 2;
    } else {
      placed.emplace_back(a, arg);
    }
  }
  if (common.help) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (common.version) {
    std::puts("harvo-eigs " HARVO_VERSION);
    return 0;
  }
  quiet = common.quiet;
  if (from_model) {
    // --model M 10 out --png: the picture is of M. And --model M --png 10
    // out: 10 was K, not --png's model, so it goes back among the
    // arguments and the picture is of M too.
    for (auto [want, at, path] : {std::tie(want_png, png_at, png_model),
                                  std::tie(want_ply, ply_at, model)}) {
      if (want && at != 0 && placed.size() < 2) {
        placed.emplace_back(at, path);
        at = 0;
      }
      if (want && at == 0) path = source_model;
    }
    std::sort(placed.begin(), placed.end());
  }
  std::vector<std::string> positional;
  for (const auto& p : placed) positional.push_back(p.second);
  if (save_qb && !from_model) return usage("--save-qb needs --model");
  if (adaptive && !from_model) return usage("--adaptive needs --model");
  if (with_normals && !adaptive) return usage("--normals needs --adaptive");
  if (from_model) {
    if (positional.size() != 2)
      return usage("with --model, expected 2 arguments (K OUTPREFIX), got " +
                   std::to_string(positional.size()));
    positional.insert(positional.begin(), 2, std::string());
  } else if (positional.size() == 3 &&
             harvo::format_holds_b(harvo::result_format_of_path(positional[0]))) {
    positional.insert(positional.begin() + 1, "-");  // B is inside the npz or mat file
  } else if (positional.size() != 4) {
    return usage("expected 4 arguments, got " + std::to_string(positional.size()));
  }
  // --save-qb's format: QFILE's extension (.npz, .mtx, .mat, else text).
  const harvo::ResultFormat save_format = harvo::result_format_of_path(save_q);
  if (save_qb && harvo::format_holds_b(save_format) != (save_b == "-"))
    return usage(harvo::format_holds_b(save_format)
                     ? "--save-qb " + save_q + " holds B as well: give - as its B file"
                     : "--save-qb " + save_q + " needs a B file of its own, not -");
  const std::string& q_path = positional[0];
  const std::string& b_path = positional[1];
  const std::string& prefix = positional[3];
  long long k_value = 0;
  {
    const std::string& s = positional[2];
    const auto r = std::from_chars(s.data(), s.data() + s.size(), k_value);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
      return usage("K must be a whole number, got \"" + s + "\"");
  }
  if (k_value < 1) return fail("K = " + std::to_string(k_value) + " must be at least 1");
  if (want_ply && want_png && model != png_model)
    return usage("--ply and --png name different models");
  if (want_png && !want_ply) model = png_model;
  const int pictures = static_cast<int>(std::min<long long>(k_value - 1, 8));  // per --ply, --png

  // Every output path, and the inputs it must not replace: two that name
  // one file (the same file, or one new name) are refused before any work,
  // with harvo's test of its own paths.
  const std::string ext = eigs_format == "text" ? ".txt" : "." + eigs_format;
  const std::string values_path = prefix + ".eigenvalues" + ext;
  const std::string vectors_path = prefix + ".eigenvectors" + ext;
  std::vector<std::string> outputs = {values_path, vectors_path};
  std::vector<std::string> roles = {"the eigenvalue file", "the eigenvector file"};
  if (want_ply)
    for (int j = 1; j <= pictures; ++j) {
      outputs.push_back(prefix + "." + std::to_string(j) + ".ply");
      roles.push_back("the PLY file");
    }
  if (want_png)
    for (int j = 1; j <= pictures; ++j) {
      outputs.push_back(prefix + "." + std::to_string(j) + ".png");
      roles.push_back("the PNG file");
    }
  const int q_output = static_cast<int>(outputs.size());  // --save-qb: Q, then B
  if (save_qb) {
    outputs.push_back(save_q);
    roles.push_back("the Q file of --save-qb");
    if (save_b != "-") {  // npz and mat hold B in the Q file
      outputs.push_back(save_b);
      roles.push_back("the B file of --save-qb");
    }
  }
  {
    std::vector<std::pair<std::string, std::string>> inputs;  // role, path
    if (from_model) {
      inputs.emplace_back("the model", source_model);
    } else {
      inputs.emplace_back("the Q file", q_path);
      inputs.emplace_back("the B file", b_path);
    }
    if (want_ply || want_png)
      inputs.emplace_back(std::string("the model of ") + (want_ply ? "--ply" : "--png"), model);
    auto refuse = [](std::string message) {
      for (char& c : message)  // one line, whatever the paths hold
        if (c == '\n' || c == '\r') c = ' ';
      std::fprintf(stderr, "harvo-eigs: %s; give each output a path of its own\n",
                   message.c_str());
      return 2;
    };
    for (std::size_t a = 0; a < outputs.size(); ++a) {
      for (std::size_t b = a + 1; b < outputs.size(); ++b)
        if (harvo::same_result_file(outputs[a], outputs[b]))
          return refuse(roles[a] + " " + outputs[a] + " and " + roles[b] + " " + outputs[b] +
                        " are the same file");
      for (const auto& input : inputs)
        if (harvo::same_result_file(outputs[a], input.second))
          return refuse(roles[a] + " " + outputs[a] + " would overwrite " + input.first + " " +
                        input.second);
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  std::vector<double> B;
  std::vector<std::vector<double>> vertices;  // --model
  std::vector<double> normals;                // --normals
  std::vector<uint32_t> I, J;                 // Q's triplets, 1-based, as harvo writes them
  std::vector<double> S;
  int n = 0;
  if (from_model) {
    std::string warning;
    if (!read_model_vertices(source_model, vertices, warning, error, harvo::run_threads(common.threads)))
      return fail(error);
    if (!warning.empty()) say_err("harvo-eigs: %s\n", warning.c_str());
    if (vertices.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
      return fail("the model " + source_model + " has more vertices than harvo-eigs solves for");
    // The core's checks of the points themselves, before anything is
    // staged or printed.
    const harvo::Status check = harvo::check_points(vertices);
    if (!check.ok()) return fail("the model " + source_model + ": " + check.message);
    if (with_normals && !harvo::read_model_normals(source_model, vertices, normals, error))
      return fail(error);
    n = static_cast<int>(vertices.size());
    say_out("harvo-eigs: read %d vertices of %s in %.1f s\n", n, source_model.c_str(),
                seconds_since(t0));
  } else if (harvo::result_format_of_path(q_path) != harvo::ResultFormat::kText) {
    // npz, mtx, mat: the one strict reader, then Q's triplets as from text.
    harvo::QRows rows;
    harvo::ReadFailure failure;
    if (!harvo::read_results(q_path, b_path, rows, B, failure)) return fail(failure.message);
    n = static_cast<int>(B.size());
    harvo::triplets_of_rows(rows, I, J, S);
    say_out("harvo-eigs: read %zu entries of Q and %d values of B in %.1f s\n", S.size(), n,
            seconds_since(t0));
  } else {
    // One run's pair, or a refusal that says which run left it.
    harvo::ReadFailure failure;
    if (!harvo::read_result_pair(q_path, b_path, B, I, J, S, failure,
                                 [&](const std::vector<double>& b, std::string& why) {
                                   return check_b_values(b, b_path, why);
                                 }))
      return fail(failure.message);
    n = static_cast<int>(B.size());
    say_out("harvo-eigs: read %zu triplets of Q and %d values of B in %.1f s\n", S.size(), n,
                seconds_since(t0));
  }
  if (k_value >= n)
    return fail("K = " + std::to_string(k_value) + " must be less than the number of points, " +
                std::to_string(n));
  const int K = static_cast<int>(k_value);

  pcdwrapper wrapper;
  if (want_ply || want_png) {
    if (harvo::is_point_format(model)) {
      // PLY/OFF/OBJ/XYZ by the extension, read as harvo reads them.
      if (!harvo::read_points(model, wrapper.vertices, error)) return fail(error);
    } else {
      if (!std::ifstream(model).is_open()) return fail("cannot open the model " + model);
      if (!wrapper.readMFile(model.c_str())) return fail("the model " + model + " has no vertex");
    }
    if (static_cast<int>(wrapper.vertices.size()) != n)
      return fail("the model " + model + " has " + std::to_string(wrapper.vertices.size()) +
                  " vertices but B holds " + std::to_string(n) + " values");
  }

  // Every output gets its temporary now: an unwritable folder stops the
  // run before the solve.
  harvo::StagedOutputs staged;
  for (const std::string& path : outputs) {
    std::string reason;
    if (staged.add(path, reason) < 0) return fail("cannot write " + path + ": " + reason);
  }

  // After the last input check: a failure stays one line on standard error.
  if (from_model) {
    say_err("harvo-eigs: read in %.1f s; computing Q and B of %d points%s\n",
                 seconds_since(t0), n, adaptive ? " (adaptive operator)" : "");
    const auto tm = std::chrono::steady_clock::now();
    // Before the rows (the default operator): a width set by a few far
    // points is said with the size of Q's triplets, and a Q whose triplets
    // would not fit in the memory left is refused (api/rows_outlook.h).
    harvo::SilentSink silent;
    harvo::ConsoleSink& warnings = quiet ? static_cast<harvo::ConsoleSink&>(silent)
                                         : harvo::stdio_sink();
    auto outlook = [&](const harvo::RowsOutlook& rows) {
      harvo::OutlookVoice voice;
      voice.program = "harvo-eigs";
      std::fflush(stdout);
      harvo::Status checked =
          harvo::check_rows_memory(rows, harvo::QInMemory::kTriplets, warnings, voice);
      if (!checked.ok()) checked.message += "; nothing written, earlier files kept";
      return checked;
    };
    if (!model_operator(vertices, adaptive ? ModelOperator::kAdaptive : ModelOperator::kDefault, I,
                        J, S, B, !quiet, error, with_normals ? &normals : nullptr, common.threads,
                        outlook))
      return fail("the model " + source_model + ": " + error);
    std::vector<std::vector<double>>().swap(vertices);
    if (B.size() != static_cast<std::size_t>(n))
      return fail("internal: the operator gave " + std::to_string(B.size()) + " areas for " +
                  std::to_string(n) + " points");
    say_out("harvo-eigs: computed %zu triplets of Q and %d values of B in %.1f s\n", S.size(),
                n, seconds_since(tm));
    if (!check_weight_ratio(B, "the areas of the model " + source_model, error)) return fail(error);
    if (save_qb && save_format != harvo::ResultFormat::kText) {
      const harvo::QRows rows = harvo::rows_of_triplets(B.size(), I, J, S);
      harvo::BinaryWriteOptions write;
      write.threads = harvo::run_threads(common.threads);
      const std::string& q_temp = staged.write_path(q_output);
      const std::string b_temp = save_b == "-" ? "" : staged.write_path(q_output + 1);
      bool ok = false;
      if (save_format == harvo::ResultFormat::kNpz) ok = harvo::write_npz(q_temp, rows, B, write, error);
      if (save_format == harvo::ResultFormat::kMtx)
        ok = harvo::write_mtx(q_temp, b_temp, rows, B, write, error);
      if (save_format == harvo::ResultFormat::kMat) ok = harvo::write_mat(q_temp, rows, B, error);
      if (!ok) {
        for (const std::string* t : {&q_temp, &b_temp}) {
          const std::size_t at = t->empty() ? std::string::npos : error.find(*t);
          if (at != std::string::npos) error.replace(at, t->size(), t == &q_temp ? save_q : save_b);
        }
        return fail(error);
      }
    } else if (save_qb) {
      // harvo's writers, so that the files are harvo's bytes.
      harvo::SilentSink quiet;
      if (!save_IJS(staged.write_path(q_output).c_str(), I, J, S, quiet))
        return fail(about("cannot write the Q file " + staged.write_path(q_output),
                          staged.write_path(q_output), save_q));
      if (!writeDoubleArray(B, staged.write_path(q_output + 1).c_str()))
        return fail(about("cannot write the B file " + staged.write_path(q_output + 1),
                          staged.write_path(q_output + 1), save_b));
    }
  }
  say_err("harvo-eigs: %s in %.1f s; symmetrising Q\n",
               from_model ? "Q and B computed" : "read", seconds_since(t0));
  SymmetrisedQ sym = symmetrise_q(I, J, S, n);
  std::vector<uint32_t>().swap(I);
  std::vector<uint32_t>().swap(J);
  std::vector<double>().swap(S);
  say_out("harvo-eigs: symmetrised Q: %zu one-sided pairs of %zu off-diagonal pairs\n",
              sym.one_sided, sym.pairs);
  // Q's graph in pieces: an eigenvalue 0 for each (operator/graph_pieces.h).
  {
    harvo::PieceFinder finder(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < sym.Q.outerSize(); ++j)
      for (SparseMatrix::InnerIterator it(sym.Q, j); it; ++it)
        if (it.row() != it.col() && it.value() != 0.0)
          finder.join(static_cast<std::size_t>(it.row()), static_cast<std::size_t>(it.col()));
    const harvo::GraphPieces pieces = harvo::pieces_of(finder);
    if (pieces.count > 1) {
      std::fflush(stdout);
      say_err("harvo-eigs: Q's graph falls into %zu pieces (the smallest hold %s points): "
              "its spectrum has an eigenvalue 0 for each\n",
              pieces.count, harvo::piece_sizes_text(pieces).c_str());
    }
  }

  const auto t1 = std::chrono::steady_clock::now();
  SpectrumOptions options;
  options.progress = !quiet;
  options.ordering = ordering;
  options.limit_blas_threads = true;
  options.solver = solver;
  if (surrogate > 0) options.surrogate_weights = surrogate;
  // For the tests of the residual check only: a loose convergence test and
  // no refinement, so that inaccurate pairs reach the check.
  if (const char* loose = std::getenv("HARVO_EIGS_TEST_TOLERANCE")) {
    options.tolerance = std::atof(loose);
    options.max_refinements = 0;
  }
  Spectrum spectrum;
  if (!solve_spectrum(std::move(sym.Q), B, K, options, spectrum, error))
    return fail(error + (error.find("not accurate") != std::string::npos
                             ? "; nothing written, earlier files kept"
                             : ""));
  if (spectrum.method == "LOBPCG")
    say_out(
        "harvo-eigs: %d eigenpairs in %.1f s (LOBPCG: %d steps, %d preconditioner solves, "
        "largest residual %.3g, %.3g relative)\n",
        K, seconds_since(t1), spectrum.restarts, spectrum.solves, spectrum.max_residual,
        spectrum.max_relative_residual);
  else
    say_out(
        "harvo-eigs: %d eigenpairs in %.1f s (%d restarts, %d solves, "
        "largest residual %.3g, %.3g relative)\n",
        K, seconds_since(t1), spectrum.restarts, spectrum.solves, spectrum.max_residual,
        spectrum.max_relative_residual);

  // An eigenvector on few points is a sampling artefact: one line each.
  for (int k = 0; k < K; ++k) {
    const Concentration c = concentration(spectrum, B, k);
    if (c.area_share < kConcentratedShare) {
      std::fflush(stdout);
      say_err("harvo-eigs: eigenvector %d (lambda = %.6g) is concentrated: 90 %% of its "
              "energy lies on %zu points holding %.2f %% of sum B; a sampling artefact, not "
              "the shape's\n",
              k, spectrum.values[k], c.points, 100 * c.area_share);
    }
  }
  if (eigs_format != "text") {
    // npy: (K,) and (n, K) Fortran order; mat: lambda (K x 1) and V (n x K).
    const bool npy = eigs_format == "npy";
    // The writers' lines hold their reason already: only the name changes.
    auto named = [](std::string e, const std::string& temp, const std::string& path) {
      const std::size_t at = e.find(temp);
      return at == std::string::npos ? e : e.replace(at, temp.size(), path);
    };
    bool ok = npy ? harvo::write_npy(staged.write_path(0), spectrum.values.data(), K, 0, error)
                  : harvo::write_mat_array(staged.write_path(0), "lambda", spectrum.values.data(),
                                           K, 1, error);
    if (!ok) return fail(named(error, staged.write_path(0), values_path));
    ok = npy ? harvo::write_npy(staged.write_path(1), spectrum.vectors.data(),
                                static_cast<std::size_t>(n) * K, K, error)
             : harvo::write_mat_array(staged.write_path(1), "V", spectrum.vectors.data(), n, K,
                                      error);
    if (!ok) return fail(named(error, staged.write_path(1), vectors_path));
  } else {
  if (!write_eigenvalues(staged.write_path(0), spectrum.values, error))
    return fail(about(error, staged.write_path(0), values_path));
  if (!write_eigenvectors(staged.write_path(1), spectrum.vectors, n, K, error))
    return fail(about(error, staged.write_path(1), vectors_path));
  }

  if (want_ply) {
    const int last = std::min(K - 1, 8);
    for (int j = 1; j <= last; ++j) {
      const std::string& path = staged.write_path(1 + j);
      char comment[120];
      std::snprintf(comment, sizeof comment, "harvo-eigs eigenvector %d, eigenvalue %.17g", j,
                    spectrum.values[j]);
      if (!write_coloured_ply(path, wrapper.vertices,
                              spectrum.vectors.data() + static_cast<std::size_t>(j) * n,
                              static_cast<std::size_t>(n), comment, error))
        return fail(about(error, path, outputs[1 + j]));
    }
  }
  if (want_png) {
    const int last = std::min(K - 1, 8);
    const int first = 2 + (want_ply ? last : 0);  // index of OUTPREFIX.1.png in outputs
    for (int j = 1; j <= last; ++j) {
      const std::string& path = staged.write_path(first + j - 1);
      if (!write_picture_png(path, wrapper.vertices,
                             spectrum.vectors.data() + static_cast<std::size_t>(j) * n, B.data(),
                             static_cast<std::size_t>(n), PictureSize(), error))
        return fail(about(error, path, outputs[first + j - 1]));
    }
  }
  int failed = -1, replaced = 0;
  std::string reason;
  if (!staged.commit(failed, reason, replaced))
    return fail((failed < 0 ? std::string("cannot put the outputs in place")
                            : "cannot write " + outputs[failed]) +
                ": " + reason +
                (replaced == 0 ? "; no output file was replaced"
                               : "; " + std::to_string(replaced) + " of " +
                                     std::to_string(outputs.size()) + " output files are new"));
  say_out("harvo-eigs: wrote %s and %s\n", values_path.c_str(), vectors_path.c_str());
  if (save_qb && save_b == "-") say_out("harvo-eigs: wrote %s\n", save_q.c_str());
  if (save_qb && save_b != "-") say_out("harvo-eigs: wrote %s and %s\n", save_q.c_str(), save_b.c_str());
  if (want_ply) {
    const int last = std::min(K - 1, 8);
    if (last >= 1)
      say_out("harvo-eigs: wrote %s.1.ply .. %s.%d.ply\n", prefix.c_str(), prefix.c_str(),
                  last);
  }
  if (want_png) {
    const int last = std::min(K - 1, 8);
    if (last >= 1)
      say_err("harvo-eigs: wrote %s.1.png .. %s.%d.png\n", prefix.c_str(),
                   prefix.c_str(), last);
  }
  say_out("harvo-eigs: done in %.1f s\n", seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  harvo::install_stop_handlers("harvo-eigs");
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return fail("internal error: an unknown exception");
  }
}
