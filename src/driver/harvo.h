// Assembly of the finished Q and B of a vertex list.
#pragma once

#include "comp_llpmatrix.h"

#include <cstdint>
#include <string>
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

// Coordinates harvo can compute with: the largest magnitude must lie in
// [kSmallestLargestCoordinate, kLargestCoordinate] unless all are 0.
// Beyond 2^510 the squared distances (3 (2m)^2) overflow; below 2^-259 no
// average spacing (at most 2 sqrt(3) times the largest magnitude) gives a
// kernel h^4 that is a normal double.
const double kLargestCoordinate = 0x1p510;           // about 3.35e153
const double kSmallestLargestCoordinate = 0x1p-259;  // about 1.08e-78

// "" when the largest coordinate magnitude m of the vertices (x, y, z each,
// all finite) lies in the range above or is 0; otherwise the line to print
// (without line end):
//   "cal_sym_pcd_qb: coordinates up to M overflow the squared distances (at
//    most 3.35195e+153 in magnitude can be used)"
//   "cal_sym_pcd_qb: coordinates up to M are too small for the kernel: its
//    h^4 underflows (the largest magnitude must be at least 1.07952e-78)"
// Prints nothing.
std::string coordinate_range_problem(const std::vector<std::vector<double>>& vertices);

// "" when the average spacing avg (length units) gives a usable kernel with
// h = 2 avg: avg positive and finite, pi h^4 / 4 a normal double, and the
// smallest weight exp(-10) / (pi h^4 / 4) a normal double too (avg from
// about 6.49e-78 to about 3.57e75). Otherwise the line to print, one of
//   "cal_sym_pcd_qb: the average spacing of the points is A; it must be
//    positive and finite"
//   "cal_sym_pcd_qb: the average spacing of the points is A; the kernel's
//    h^4 underflows (the spacing must be at least about 6.49e-78)"
//   "cal_sym_pcd_qb: the average spacing of the points is A; the kernel
//    weights underflow (the spacing must be at most about 3.57e+75)"
// Prints nothing.
std::string spacing_problem(double avg);

// Turns the vertices (x, y, z each) into Q as IJS triplets (1-based;
// off-diagonal entries w(i,j) B(i) B(j) first, in the generator's order, then
// one diagonal entry per row making the row sum zero) and B (one area per
// point; non-positive areas replaced by the mean of the positive ones).
// Does nothing for 10 or fewer vertices. Returns false, with one line on
// standard error, when no result can be computed (fewer than 11 vertices, a
// coordinate that is not finite or out of coordinate_range_problem's range,
// an average spacing refused by spacing_problem, no positive area); the
// arrays are then left empty.
bool cal_sym_pcd_qb(std::vector<std::vector<double>>& vertices,
                    std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                    std::vector<double>& S, std::vector<double>& B,
                    AssemblyTimes* times = nullptr);
