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
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || number < 1 || number > 4096) return false;
  threads = static_cast<unsigned>(number);
  return true;
}

}  // namespace

CommonArgument take_common_option(int argc, const char* const* argv, int& k,
                                  CommonOptions& options, std::string& error) {
  const char* a = argv[k];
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

}  // namespace harvo
