// The options every program shares, parsed by one routine: harvo, harvo-eigs
// and harvo-mpi take them alike.
//   -h, --help      the program's help text (stdout, exit 0)
//   --version       "PROGRAM VERSION" (stdout, exit 0)
//   -q, --quiet     no console text of the run; a failure still prints its
//                   line on standard error and sets the exit status
//   --threads N     N threads (a whole number, 1 to 4096; also --threads=N);
//                   by default every CPU the process may use
//   --              every later argument is a path, even one beginning with -
// Each program walks its arguments itself and hands each one to
// take_common_option first; what that routine does not take is the
// program's own (its options and paths).
#pragma once

#include <string>
#include <vector>

#include "io/binary_results.h"

namespace harvo {

struct CommonOptions {
  bool help = false;
  bool version = false;
  bool quiet = false;
  unsigned threads = 0;     // 0: not given
  bool only_paths = false;  // "--" was seen: every later argument is a path
};

// What take_common_option made of argv[k].
enum class CommonArgument {
  kTaken,     // a common option (and its value, if any): k is left on its last argument
  kNotTaken,  // a path or the program's own option: nothing changed
  kError,     // a malformed --threads: `error` holds the one line
};

// Looks at argv[k] (k < argc). Once "--" has been seen, nothing is taken.
// --threads takes the next argument as its value (k is advanced past it).
// On kError, `error` gets one line without program name or line end:
// "--threads needs a number of threads (1 or more)" when the value is
// missing, "--threads needs a whole number from 1 to 4096, not 'x'" when it
// is not one. Prints nothing.
CommonArgument take_common_option(int argc, const char* const* argv, int& k,
                                  CommonOptions& options, std::string& error);

// The threads a run uses: `requested` when given (non-zero), else every CPU
// the process may run on (harvo::available_cpus()).
unsigned run_threads(unsigned requested);

// The results' format, taken alike by harvo and harvo-mpi:
//   --format F    text, npz, mtx or mat (also --format=F); without it,
//                 QFILE's extension .npz, .mtx or .mat chooses (any case)
//   --compress    with npz: deflate the archive's entries
struct ResultOptions {
  std::string format;  // --format's value; empty: QFILE's extension chooses
  bool compress = false;
};

// Looks at argv[k] as take_common_option does: kTaken for --format F (k
// advanced past F) and --compress; kError with "--format needs text, npz,
// mtx or mat, not 'x'" (or without ", not ..." when F is missing).
CommonArgument take_result_option(int argc, const char* const* argv, int& k,
                                  ResultOptions& options, std::string& error);

// --format, else q_path's extension.
ResultFormat chosen_result_format(const ResultOptions& options, const std::string& q_path);

// That format for the paths (model, QFILE and, if given, BFILE), checked
// with BFILE and --compress. With npz and mat, B goes into QFILE: `b_path`
// is "-" (BFILE given as "-" or left out). False with one line in `error`
// for a BFILE other than "-" with npz or mat, a missing BFILE with text or
// mtx, and --compress with another format than npz. Needs at least two
// paths.
bool result_choice(const ResultOptions& options, const std::vector<std::string>& paths,
                   ResultFormat& format, std::string& b_path, std::string& error);

}  // namespace harvo
