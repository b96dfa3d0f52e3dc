// The console texts of the operator: the assembly (cal_sym_pcd_qb), the
// generator (generate_sym_pcd_qb and its rows) and the Voronoi cell area.
//
// FIXED TEXT. These bytes are part of the console protocol that users'
// scripts and the byte-for-byte comparisons with the reference build rely
// on, like the Q and B file formats: the misspellings ("boundry",
// "errornous", "varnoskite"), the spaces before line ends and the "\r" of
// the progress line included. Change none of them; new messages get texts
// of their own. Formats are printf formats; a "line" is printed with its
// line end added (as puts does).
#pragma once

namespace harvo {
namespace msg {

// ---- cal_sym_pcd_qb ---------------------------------------------------------

// Standard error, one per run, before the generator.
constexpr char kReserveStart[] = "cal_sym_pcd_qb to reserve for IJSB .\n";
constexpr char kReservedI[] = "reservation for I done %lu\n";  // 180 n
constexpr char kReservedJ[] = "reservation for J done %lu\n";  // 180 n
constexpr char kReservedS[] = "reservation for S done %lu\n";  // 180 n
constexpr char kReservedB[] = "reservation for B done %lu\n";  // n
constexpr char kReserveDone[] = "cal_sym_pcd_qb reservation done.\n";
// Standard output, a line per point whose area is not positive.
constexpr char kBoundaryLine[] = "cal_sym_pcd_qb: boundry detected.";
// Standard error, per diagonal triplet met while scaling (never, as the
// generator makes none).
constexpr char kDiagonalFromGenerator[] = "cal_sym_pcd_qb: errornous diagonal element \n";

// Failures: standard error, one line each, and the message of the status.
// %zu / %llu: the vertex, counted from 1.
constexpr char kNotFiniteFormat[] =
    "cal_sym_pcd_qb: vertex %llu (counted from 1 among the vertex lines) has a coordinate that is "
    "not finite";
constexpr char kBadSpacingFormat[] =
    "cal_sym_pcd_qb: the average spacing of the points is %g; it must be positive and finite";
// %g: the largest coordinate magnitude, then the limit.
constexpr char kCoordinatesOverflowFormat[] =
    "cal_sym_pcd_qb: coordinates up to %g overflow the squared distances (at most %g in magnitude "
    "can be used)";
constexpr char kCoordinatesUnderflowFormat[] =
    "cal_sym_pcd_qb: coordinates up to %g are too small for the kernel: its h^4 underflows (the "
    "largest magnitude must be at least %g)";
// %g: the average spacing, then the limit.
constexpr char kSpacingUnderflowFormat[] =
    "cal_sym_pcd_qb: the average spacing of the points is %g; the kernel's h^4 underflows (the "
    "spacing must be at least about %.3g)";
constexpr char kWeightsUnderflowFormat[] =
    "cal_sym_pcd_qb: the average spacing of the points is %g; the kernel weights underflow (the "
    "spacing must be at most about %.3g)";
constexpr char kNoPositiveArea[] =
    "cal_sym_pcd_qb: no point has a positive area, so there is no mean to give the rim points";
// Not printed (the callers say it in their own words): the status of a cloud
// with fewer points than the operator needs.
constexpr char kTooFewPointsFormat[] = "cal_sym_pcd_qb: %llu vertices; at least %llu are needed";

// ---- generate_sym_pcd_qb ----------------------------------------------------

// Standard output at the start: a line, then the two formats.
constexpr char kGeneratorBanner[] = "generate_varnoskite_symmetric_matrix_sparse";
constexpr char kWidthFormat[] = "h: %f, rho: %f\n";
constexpr char kNmfactorFormat[] = "nmfactor: %f\n";
// Standard error after the start, when some vertices repeat others.
constexpr char kRepeatedVerticesFormat[] =
    "generate_sym_pcd_qb: %zu vertices repeat the coordinates of an earlier vertex; each copy is "
    "kept as a point of its own\n";
// Standard output before each point (0-based index); the carriage return
// rewrites the console line. A single line end after the last point.
constexpr char kProgressFormat[] = "i: %d\r";
constexpr char kProgressEnd[] = "\n";
// Standard output, a line per repeated projection of a point's neighbour.
constexpr char kDuplicatedProjection[] = "Containing duplicated points";
// Standard error: a point with fewer than two others in reach (0-based).
constexpr char kIsolatedPointFormat[] =
    "generate_sym_pcd_qb: point %d has fewer than two other points within the search radius; its "
    "area is set to 0\n";
// Standard output: a bounded cell too large for the neighbourhood (0-based).
constexpr char kCellBeyondFormat[] =
    "generate_sym_pcd_qb: cell of point %d reaches beyond the neighbourhood\n";

// ---- voronoi_cell_area (standard error) -------------------------------------

constexpr char kVoronoiNotValid[] = "voronoi_cell_area: not valid \n";
constexpr char kVoronoiNoSource[] = "voronoi_cell_area : error : no source.\n";

}  // namespace msg
}  // namespace harvo
