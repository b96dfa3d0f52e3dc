// What a program does with the outlook of the rows (operator/streamed_operator.h)
// before it makes them: says so when a few far points set the kernel width,
// and refuses when Q would not fit in the free space of its folder.
#pragma once

#include <string>

#include "base/console_sink.h"
#include "base/status.h"
#include "operator/streamed_operator.h"

namespace harvo {

// Q's estimated size in bytes: its off-diagonal entries and one diagonal
// entry per point, as text lines ("%d %d %4.20f\n": two indices, a space
// each, a value of about 23 characters) or, with `binary`, as a compressed
// row matrix (a double and a 32-bit index an entry, a row pointer a point).
double estimated_q_bytes(const RowsOutlook& outlook, bool binary);

// With outlook.width_set_by_far_points(): msg::kHarvoFarPointsFormat on
// sink.err. Then, when Q's folder (that of `qpath`, which is checked only
// when it is, or will be, a regular file) has less free space (statvfs, for
// an unprivileged user) than nine tenths of estimated_q_bytes: kNoRoom with
// msg::kHarvoNoRoomFormat; else kOk. Prints nothing else.
Status check_rows_outlook(const RowsOutlook& outlook, const std::string& qpath, bool binary,
                          ConsoleSink& sink);

}  // namespace harvo
