// harvo's results in a binary format (--format npz|mtx|mat): the writing
// step of main, after the operator is computed and the temporaries staged.
#pragma once

#include "api/compute_operator.h"
#include "base/console_sink.h"
#include "io/binary_results.h"
#include "io/staged_output.h"

namespace harvo {

// Writes Q and B of `op` in `format` to the temporaries of `results`
// (index 0: Q, holding B too for npz and mat; index 1: mtx's B), with the
// console lines "saving q matrix to: QPATH" and "saving b matrix to:
// BPATH" (QPATH again when B is inside it). Returns 0 when written, 1 after
// printing the failure's line on stderr (the user's path, not the
// temporary's), 3 when memory ran out (nothing printed).
int save_binary_results(ComputedOperator& op, ResultFormat format, bool compress, unsigned threads,
                        StagedOutputs& results, const char* qpath, const char* bpath,
                        ConsoleSink& say);

}  // namespace harvo
