// Q and B of a computed operator written in a binary format (npz, mtx,
// mat: io/binary_results.h), from the operator's rows without holding its
// triplets: the default operator's rows are made on its threads straight
// into compressed rows (12 bytes per entry), the adaptive operator's
// triplets are handed over and sorted into them.
#pragma once

#include <string>

#include "api/compute_operator.h"
#include "io/binary_results.h"

namespace harvo {

// After op.compute(): Q in compressed rows, 0-based, columns ascending,
// the values of op.write_q's text (the same doubles, before printing).
// For the default operator the rows are made now, on its threads.
// std::bad_alloc propagates.
QRows operator_rows(ComputedOperator& op);

// The same rows of a streamed operator; for one computing a part of the
// rows (OperatorPart), those rows only: q.n is the part's row count, row r
// is row part.begin() + r, and the columns run over all points. Made on
// the operator's threads; std::bad_alloc propagates.
QRows streamed_rows(StreamedOperator& op);

// After op.compute(): Q and B written in `format` (not text) to q_path and,
// for mtx, B to b_path (npz and mat hold B in q_path). False with `error`,
// one line naming the file, when a file cannot be written or the format
// cannot hold Q (mat beyond level 5's sizes: checked before the rows are
// made). std::bad_alloc propagates.
bool write_operator_results(ComputedOperator& op, ResultFormat format, const std::string& q_path,
                            const std::string& b_path, const BinaryWriteOptions& options,
                            std::string& error);

}  // namespace harvo
