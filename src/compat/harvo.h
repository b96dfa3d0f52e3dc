// Assembly of the finished Q and B of a vertex list.
#pragma once

#include <cstdint>
#include <vector>

#include "operator/operator_core.h"

// Turns the vertices (x, y, z each) into Q as IJS triplets (1-based;
// off-diagonal entries w(i,j) B(i) B(j) first, in the generator's order, then
// one diagonal entry per row making the row sum zero) and B (one area per
// point; non-positive areas replaced by the mean of the positive ones).
// Does nothing for 10 or fewer vertices. Returns false, with one line on
// standard error, when no result can be computed (fewer than 11 vertices:
// nothing printed; a coordinate that is not finite or out of the range of
// harvo::check_coordinate_range; an average spacing that harvo::kernel_width
// refuses; no positive area); the arrays are then left empty.
// harvo::build_operator with the console as its sink; `times`, when given,
// receives the wall-clock seconds of its stages.
bool cal_sym_pcd_qb(std::vector<std::vector<double>>& vertices, std::vector<uint32_t>& I,
                    std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                    harvo::AssemblyTimes* times = nullptr);
