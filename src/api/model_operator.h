// harvo-eigs --model: the vertices of a model read as harvo reads them, and
// Q and B computed from them in memory by the library's operator core
// (operator/operator_core.h), so that the spectrum needs no text files.
//
// Both routines return true on success; on failure they return false and put
// one line (no line end) into `error`. Neither prints anything unless stated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operator/streamed_operator.h"

namespace harvo::eigs {

// The vertices (x, y, z each) of the model at `path`: a PLY, OFF, OBJ or XYZ
// point file by its extension (harvo::read_points), any other name as an M
// model (pcdwrapper::readMFile), as harvo reads its MODEL. An M model whose
// vertex lines are partly unreadable is read with a note in `warning` (one
// line, else empty) naming the first skipped line, as harvo reports it; one
// that cannot be opened or holds no vertex is an error.
// The M model's lines are parsed on `threads` threads (harvo::read_model).
bool read_model_vertices(const std::string& path, std::vector<std::vector<double>>& vertices,
                         std::string& warning, std::string& error, unsigned threads = 1);

// Which of harvo's operators model_operator computes: the default one, or
// harvo --adaptive's (operator/adaptive_operator.h).
enum class ModelOperator { kDefault, kAdaptive };

// Q as 1-based triplets (I, J, S) and B of the vertices, exactly as harvo
// computes them: with kDefault the bytes of harvo::build_operator on one
// thread; with kAdaptive those of harvo --adaptive.
// The triplets are those harvo writes to its Q file. The core's console
// text is not printed: with `progress`, standard error gets "harvo-eigs:
// operator: R of N rows, T s" every five seconds while the rows (their
// areas, for kAdaptive) are made, and harvo's warnings go to standard error
// as harvo prints them: the lines of generate_sym_pcd_qb and
// voronoi_cell_area (repeated vertices, isolated points, cells that cannot
// be measured) as they come, the adaptive operator's "harvo: adaptive
// operator: ..." lines and its "harvo: Q's graph falls into ..." line
// (operator/graph_pieces.h), and for kDefault the "harvo: uneven sampling: ..."
// line when the cloud is unevenly sampled (operator/sampling_report.h); the
// other lines are dropped. Fails with the core's message (fewer than 11
// vertices, a coordinate that is not finite or out of range, no usable
// spacing, no positive area). Allocation failures propagate as
// std::bad_alloc.
// `normals` (kAdaptive only; null for none): one unit normal per vertex,
// as harvo --adaptive --normals takes them (harvo::read_model_normals).
// `threads`: the operator's threads; 0 for every CPU the process may use.
// `before_rows` (kDefault only; empty for none) sees the rows' outlook
// before they are made and may stop the computation with its status, whose
// line becomes `error` (StreamedOperator::set_before_rows).
// Both operators are computed by harvo::ComputedOperator (api/compute_operator.h).
bool model_operator(const std::vector<std::vector<double>>& vertices, ModelOperator kind,
                    std::vector<uint32_t>& I, std::vector<uint32_t>& J, std::vector<double>& S,
                    std::vector<double>& B, bool progress, std::string& error,
                    const std::vector<double>* normals = nullptr, unsigned threads = 0,
                    harvo::StreamedOperator::BeforeRows before_rows = nullptr);

}  // namespace harvo::eigs
