// Assembly of the finished Q and B of a vertex list.
#pragma once

#include "comp_llpmatrix.h"

#include <cstdint>
#include <vector>

// Wall-clock seconds of the stages of cal_sym_pcd_qb (filled only when a
// pointer is passed).
struct AssemblyTimes {
  double spacing = 0;     // cloud and average spacing
  double generator = 0;   // generate_sym_pcd_qb, split in `stages`
  double finishing = 0;   // area repair, scaling, diagonal
  GeneratorTimes stages;
};

// The message of a cloud in which no point has a positive area.
extern const char* const kNoPositiveAreaMessage;

// Area repair: every entry of B that is not positive (a rim point, printed as
// the line "cal_sym_pcd_qb: boundry detected." when `print` is set) becomes
// the mean of the positive entries, summed in index order. Returns false,
// with B unchanged, when no entry is positive.
bool repair_areas(std::vector<double>& B, bool print);

// Turns the vertices (x, y, z each) into Q as IJS triplets (1-based;
// off-diagonal entries w(i,j) B(i) B(j) first, in the generator's order, then
// one diagonal entry per row making the row sum zero) and B (one area per
// point; non-positive areas replaced by the mean of the positive ones).
// Does nothing for 10 or fewer vertices. Returns false, with one line on
// standard error, when no result can be computed (fewer than 11 vertices, an
// average spacing that is 0 or not finite, no positive area); the arrays are
// then left empty.
bool cal_sym_pcd_qb(std::vector<std::vector<double>>& vertices,
                    std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                    std::vector<double>& S, std::vector<double>& B,
                    AssemblyTimes* times = nullptr);
