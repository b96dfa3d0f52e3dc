// What a front end does with the outlook of the rows (operator/streamed_operator.h)
// before it makes them: says so when a few far points set the kernel width,
// and refuses when Q would not fit where it is to go (its folder's free
// space for a file, the memory left for a Q held in memory).
//
//   harvo, harvo-mpi (rank 0)    check_rows_outlook(outlook, qpath, binary, sink, voice)
//   harvo-eigs --model, module   check_rows_memory(outlook, form, sink, voice)
#pragma once

#include <string>

#include "base/console_sink.h"
#include "base/status.h"
#include "operator/streamed_operator.h"

namespace harvo {

// Whose words: the line's first word and the option that picks the adaptive
// operator (harvo.laplacian: "adaptive=True").
struct OutlookVoice {
  const char* program = "harvo";
  const char* adaptive = "--adaptive";
};

// Q's estimated size in bytes: its off-diagonal entries and one diagonal
// entry per point, as text lines ("%d %d %4.20f\n": two indices, a space
// each, a value of about 23 characters) or, with `binary`, as a compressed
// row matrix (a double and a 32-bit index an entry, a row pointer a point).
double estimated_q_bytes(const RowsOutlook& outlook, bool binary);

// How a Q held in memory is stored: as 1-based triplets (two 32-bit indices
// and a double an entry: harvo-eigs --model) or as compressed rows (a 32-bit
// index and a double an entry, a 32-bit row pointer a point: the module's).
enum class QInMemory { kTriplets, kCompressedRows };
double estimated_q_memory(const RowsOutlook& outlook, QInMemory form);

// The far-point line (msg::kFarPointsFormat, with its line end) with Q's
// size given as `bytes`, or "" when the width is not set by far points.
std::string far_points_line(const RowsOutlook& outlook, double bytes, const OutlookVoice& voice);

// The far-point line (estimated_q_bytes) on sink.err. Then, when Q's folder
// (that of `qpath`, which is checked only when it is, or will be, a regular
// file) has less free space (statvfs, for an unprivileged user) than nine
// tenths of estimated_q_bytes: kNoRoom with msg::kNoRoomFormat; else kOk.
// Prints nothing else.
Status check_rows_outlook(const RowsOutlook& outlook, const std::string& qpath, bool binary,
                          ConsoleSink& sink, const OutlookVoice& voice = OutlookVoice());

// The same for a Q held in memory: the far-point line (estimated_q_memory)
// on sink.err; kNoRoom with msg::kNoMemoryRoomFormat (no program name) when
// nine tenths of estimated_q_memory exceed the memory left
// (base/memory_room.h); else kOk.
Status check_rows_memory(const RowsOutlook& outlook, QInMemory form, ConsoleSink& sink,
                         const OutlookVoice& voice);

}  // namespace harvo
