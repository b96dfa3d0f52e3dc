// harvo's command line: the options and the three paths, in any order.
// Options (the first five shared with the other programs: api/command_line.h):
//   -h, --help     what harvo does, the formats, the options (stdout, exit 0)
//   --version      "harvo VERSION" (stdout, exit 0)
//   -q, --quiet    no console text of the run; failure lines still on stderr
//   --threads N    the rows on N threads (a whole number, 1 to 4096; also
//                  --threads=N); by default every CPU the process may use
//   --adaptive     the operator for uneven sampling (operator/adaptive_operator.h)
//   --normals      with --adaptive: the model's normals (its vertex normals,
//                  else its faces') leave out back-facing pairs
//   --format F     text (default), npz, mtx or mat (also --format=F); without
//                  it, QFILE's extension .npz, .mtx or .mat chooses
//   --compress     with npz: deflate the archive's entries
//   --             every later argument is a path, even one beginning with -
// An argument that begins with '-' and is none of these (a lone "-" is a
// path) is an unknown option.
#pragma once

#include <string>
#include <vector>

#include "io/binary_results.h"

namespace harvo {

struct HarvoOptions {
  bool help = false;
  bool version = false;
  bool quiet = false;
  unsigned threads = 0;  // 0: not given
  bool adaptive = false;
  bool normals = false;
  std::string format;  // --format's value; empty: QFILE's extension chooses
  bool compress = false;
  // The arguments that are no option, in order (model, Q file, B file, and
  // any further ones, which are ignored as before).
  std::vector<std::string> paths;
};

// Splits argv[1 .. argc-1] into options and paths. Returns false, with one
// line (no program name, no line end) in `error` naming the argument, for an
// unknown option: "unknown option --foo (harvo --help lists the options)",
// or a --threads without a whole number from 1 to 4096: "--threads needs a
// whole number from 1 to 4096, not 'x'", or --normals without --adaptive
// (unless --help or --version is given): "--normals works only with
// --adaptive (the default operator takes no normals)".
// Prints nothing.
bool parse_options(int argc, const char* const* argv, HarvoOptions& options, std::string& error);

// The results' format: --format, else QFILE's (paths[1]) extension
// (io/binary_results.h). Needs at least the model and QFILE in paths.
ResultFormat chosen_result_format(const HarvoOptions& options);

// That format, checked with BFILE and --compress. With npz and mat, B goes
// into QFILE: `b_path` is "-" (BFILE given as "-" or left out). False with
// one line in `error` for a BFILE other than "-" with npz or mat, a missing
// BFILE with text or mtx, and --compress with another format than npz.
// Needs at least the model and QFILE in paths.
bool result_choice(const HarvoOptions& options, ResultFormat& format, std::string& b_path,
                   std::string& error);

// The text of --help, line ends included.
std::string help_text();

}  // namespace harvo
