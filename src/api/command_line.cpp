// The options every program shares.
#include "api/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/parallel_blocks.h"

namespace harvo {

namespace {

// The value of --threads: a whole number from 1 to 4096 (digits only).
bool thread_count(const char* text, unsigned& threads) {
  // strtol skips leading blanks and accepts a sign, so the first character is tested here; an
  // empty text fails as well.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  // errno catches a number too large for long; '8x' leaves end at the x and fails.
  if (*end != '\0' || errno != 0 || number < 1 || number > 4096) return false;
  threads = static_cast<unsigned>(number);
  return true;
}

}  // namespace

CommonArgument take_common_option(int argc, const char* const* argv, int& k,
                                  CommonOptions& options, std::string& error) {
  const char* a = argv[k];
  // Tested before the names, so that after -- even -q or a second -- is left to the caller as a
  // path.
  if (options.only_paths) return CommonArgument::kNotTaken;
  if (std::strcmp(a, "--") == 0) {
    options.only_paths = true;
  } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
    options.help = true;
  } else if (std::strcmp(a, "--version") == 0) {
    options.version = true;
  } else if (std::strcmp(a, "-q") == 0 || std::strcmp(a, "--quiet") == 0) {
    options.quiet = true;
  } else if (std::strcmp(a, "--threads") == 0 || std::strncmp(a, "--threads=", 10) == 0) {
    // For the bare option a[9] is the terminating zero, so the value is the next argument and k
    // moves onto it; the caller's own step then goes past it. '--threads -q' thus takes -q as the
    // value and fails.
    const char* value = a[9] == '=' ? a + 10 : (k + 1 < argc ? argv[++k] : nullptr);
    if (value == nullptr) {
      error = "--threads needs a number of threads (1 or more)";
      return CommonArgument::kError;
    }
    if (!thread_count(value, options.threads)) {
      error = std::string("--threads needs a whole number from 1 to 4096, not '") + value + "'";
      return CommonArgument::kError;
    }
  } else {
    return CommonArgument::kNotTaken;
  }
  return CommonArgument::kTaken;
}

unsigned run_threads(unsigned requested) {
  return requested > 0 ? requested : available_cpus();
}

// This routine cannot see whether -- has gone by, so the caller must stop handing it arguments
// once only_paths is set.
CommonArgument take_result_option(int argc, const char* const* argv, int& k,
                                  ResultOptions& options, std::string& error) {
  const char* a = argv[k];
  if (std::strcmp(a, "--compress") == 0) {
    options.compress = true;
    return CommonArgument::kTaken;
  }
  if (std::strcmp(a, "--format") != 0 && std::strncmp(a, "--format=", 9) != 0)
    return CommonArgument::kNotTaken;
  const char* value = a[8] == '=' ? a + 9 : (k + 1 < argc ? argv[++k] : nullptr);
  ResultFormat format;
  if (value == nullptr || !parse_result_format(value, format)) {
    error = std::string("--format needs text, npz, mtx or mat") +
            (value != nullptr ? std::string(", not '") + value + "'" : std::string());
    return CommonArgument::kError;
  }
  // The text is kept only once it has parsed, which lets chosen_result_format ignore the parser's
  // return value.
  options.format = value;
  return CommonArgument::kTaken;
}

ResultFormat chosen_result_format(const ResultOptions& options, const std::string& q_path) {
  // The path's format is the starting value, overwritten when --format was given: q.mtx with
  // --format npz gives npz.
  ResultFormat format = result_format_of_path(q_path);
  if (!options.format.empty()) parse_result_format(options.format, format);
  return format;
}

bool result_choice(const ResultOptions& options, const std::vector<std::string>& paths,
                   ResultFormat& format, std::string& b_path, std::string& error) {
  const std::string& q_path = paths[1];
  format = chosen_result_format(options, q_path);
  const std::string name = result_format_name(format);
  if (options.compress && format != ResultFormat::kNpz) {
    error = "--compress works only with --format npz (the " + name + " files are not compressed)";
    return false;
  }
  // A BFILE left out becomes the same '-' as one given so; the last test below tells them apart by
  // the number of paths, so with text an explicit - passes and a missing one fails.
  b_path = paths.size() > 2 ? paths[2] : "-";
  if (format_holds_b(format) && b_path != "-") {
    error = "the " + name + " file " + q_path +
            " holds B as well: give - as BFILE or leave it out, not " + b_path;
    return false;
  }
  if (!format_holds_b(format) && b_path == "-" && paths.size() < 3) {
    error = "the " + name + " format writes B to a file of its own: give BFILE";
    return false;
  }
  return true;
}

}  // namespace harvo
