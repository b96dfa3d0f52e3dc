// harvo's binary results.
#include "binary_output.h"

#include <cstdio>
#include <new>
#include <string>

#include "api/result_files.h"
#include "operator/messages.h"

namespace harvo {

int save_binary_results(ComputedOperator& op, ResultFormat format, bool compress, unsigned threads,
                        StagedOutputs& results, const char* qpath, const char* bpath,
                        ConsoleSink& say) {
  BinaryWriteOptions write;
  write.compress = compress;
  write.threads = threads;
  std::string error;
  // True when B needs a file of its own; only then is the second temporary's path asked for.
  const bool own_b = !format_holds_b(format);
  bool saved = false;
  try {
    saved = write_operator_results(op, format, results.write_path(0), own_b ? results.write_path(1) : "",
                                   write, error);
  } catch (const std::bad_alloc&) {
    // Returns before any console line, leaving the out-of-memory message to the caller, main.
    return 3;
  }
  // Printed after the write attempt, whether or not it succeeded.
  say.outf(msg::kSavingBFormat, own_b ? bpath : qpath);
  std::fflush(stdout);
  if (saved) return 0;
  // The message names the user's paths, not the temporaries.
  for (int k = 0; k < results.count(); ++k) {
    const std::string& temp = results.write_path(k);
    // Only the first mention of each temporary is replaced. Index 0 becomes qpath and index 1
    // bpath, matching the order in which main staged them.
    const std::size_t at = error.find(temp);
    if (at != std::string::npos) error.replace(at, temp.size(), k == 0 ? qpath : bpath);
  }
  std::fprintf(stderr, msg::kHarvoLineFormat, error.c_str());
  return 1;
}

}  // namespace harvo
