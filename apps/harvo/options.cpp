// harvo's command line.
#include "options.h"

#include <cstring>

#include "api/command_line.h"

namespace harvo {

// Offers each argument to the shared options first, then to the result format options, and only
// then treats it as a path or one of harvo's own flags. The first bad argument ends parsing with
// its text in error, which main prints before exiting with status 2. On failure options may be
// partly filled: paths and harvo's own flags are stored as they are met, the rest after the loop.
bool parse_options(int argc, const char* const* argv, HarvoOptions& options, std::string& error) {
  CommonOptions common;
  ResultOptions format;
  for (int k = 1; k < argc; ++k) {
    const char* a = argv[k];
    const CommonArgument taken = take_common_option(argc, argv, k, common, error);
    if (taken == CommonArgument::kError) return false;
    if (taken == CommonArgument::kTaken) continue;
    // Once only_paths is set, format options are no longer recognised and the argument falls
    // through to the path branch, even if it starts with a dash.
    if (!common.only_paths) {
      const CommonArgument result = take_result_option(argc, argv, k, format, error);
      if (result == CommonArgument::kError) return false;
      if (result == CommonArgument::kTaken) continue;
    }
    // A lone "-" counts as a path, which is how the command line says that B goes inside QFILE.
    // a[1] is read only when a[0] is a dash, so the test never runs past the terminator.
    if (common.only_paths || a[0] != '-' || a[1] == '\0') {
      options.paths.push_back(a);
    } else if (std::strcmp(a, "--adaptive") == 0) {
      options.adaptive = true;
    } else if (std::strcmp(a, "--normals") == 0) {
      options.normals = true;
    } else {
      error = std::string("unknown option ") + a + " (harvo --help lists the options)";
      return false;
    }
  }
  // The shared and format settings are gathered in their own structs and copied over once every
  // argument has been accepted. Since --help does not end the loop, an unknown option after it is
  // still an error.
  options.help = common.help;
  options.version = common.version;
  options.quiet = common.quiet;
  options.threads = common.threads;
  options.format = format.format;
  options.compress = format.compress;
  // Checked after the loop so that --normals may come before or after --adaptive. Requests for
  // help or the version skip the check, because main answers them without computing anything.
  if (options.normals && !options.adaptive && !options.help && !options.version) {
    error = "--normals works only with --adaptive (the default operator takes no normals)";
    return false;
  }
  return true;
}

namespace {

// Rebuilds the struct that the shared result functions take from the two fields parse_options
// kept, so a setting added to ResultOptions must be carried through HarvoOptions in both places.
ResultOptions result_options(const HarvoOptions& options) {
  ResultOptions result;
  result.format = options.format;
  result.compress = options.compress;
  return result;
}

}  // namespace

// Reads the second path without checking that it exists, so the caller must have at least two
// paths. main tests for exactly two before calling this, and the order of that test matters.
ResultFormat chosen_result_format(const HarvoOptions& options) {
  return chosen_result_format(result_options(options), options.paths[1]);
}

// Hands over the whole path list, since B's path may be left out. main calls this only after its
// path count check; a false result carries the reason in error and becomes exit status 2.
bool result_choice(const HarvoOptions& options, ResultFormat& format, std::string& b_path,
                   std::string& error) {
  return result_choice(result_options(options), options.paths, format, b_path, error);
}

// The pieces join into one string literal, so each line needs its own \n. main writes the text
// with fputs, not printf, so a percent sign here would need no escaping. The options, the two
// usage forms and the exit statuses are repeated by hand from parse_options and main, and must be
// changed together with them.
std::string help_text() {
  return "Usage: harvo [options] MODEL QFILE BFILE\n"
         "       harvo [options] MODEL QFILE.npz|QFILE.mat [-]\n"
         "\n"
         "Computes the discrete Laplace operator of the point cloud in MODEL and\n"
         "writes it as two text files: QFILE, the symmetric matrix Q as one\n"
         "\"i j value\" triplet per line (1-based), and BFILE, the area of each\n"
         "point (one row of values). Both are written in full or not at all.\n"
         "\n"
         "Model formats, chosen by MODEL's extension (any case):\n"
         "  .ply            PLY, ASCII or binary (little or big endian)\n"
         "  .off            OFF (also COFF, NOFF, ...)\n"
         "  .obj            Wavefront OBJ (the v lines)\n"
         "  .xyz, .pts      one point per line: x y z [more values]\n"
         "  anything else   M model: the \"Vertex N x y z\" lines\n"
         "Only the vertices are used, in file order; faces and other data are\n"
         "ignored (but see --normals). A broken PLY/OFF/OBJ/XYZ file stops the\n"
         "run with one line naming the file and the fault, before anything is\n"
         "written.\n"
         "\n"
         "Options (before or after the paths):\n"
         "  -h, --help      print this text and exit\n"
         "      --version   print harvo's version and exit\n"
         "  -q, --quiet     print nothing while running: no counter, no messages,\n"
         "                  no warnings; a failure still prints its line(s) on\n"
         "                  standard error and the exit status says it\n"
         "      --adaptive  a kernel width per point, from its 16th nearest\n"
         "                  point (6th where a part is thin), for unevenly\n"
         "                  sampled clouds and thin parts (same file\n"
         "                  formats; B cut at the rim of an open surface);\n"
         "                  without it, a run on an uneven\n"
         "                  cloud prints one \"harvo: uneven sampling\" warning\n"
         "      --normals   with --adaptive: use the model's normals (PLY nx ny nz,\n"
         "                  else the normals of its faces: M Face lines, PLY, OFF,\n"
         "                  OBJ faces, oriented consistently); pairs of points\n"
         "                  whose normals face away from each other are left out\n"
         "                  (two parts closer than the spacing stay apart); a\n"
         "                  model without a normal at every vertex is refused\n"
         "      --threads N compute on N threads (default: every CPU harvo may\n"
         "                  run on); the files and the text are the same for\n"
         "                  every N\n"
         "      --format F  the files' format: text (the default, as above), npz\n"
         "                  (numpy/scipy: scipy.sparse.load_npz reads Q, B is the\n"
         "                  array B), mtx (Matrix Market: Q coordinate, B array\n"
         "                  at BFILE) or mat (MAT-file level 5: sparse Q and B);\n"
         "                  without it, QFILE's extension .npz, .mtx or .mat\n"
         "                  chooses. npz and mat hold B too: give - as BFILE or\n"
         "                  leave it out. Binary files hold the exact doubles\n"
         "      --compress  with npz: deflate the entries (smaller, slower)\n"
         "      --          every later argument is a path\n"
         "\n"
         "When standard error is a terminal, a line there shows the rows done,\n"
         "the total and the time left. Exit status: 0 when both files were\n"
         "written, 1 when the run failed, 2 for a wrong command line.\n";
}

}  // namespace harvo
