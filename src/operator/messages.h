// The console texts of the operator: the assembly (cal_sym_pcd_qb), the
// generator (generate_sym_pcd_qb and its rows) and the Voronoi cell area;
// and those of the harvo program (apps/harvo/main.cpp), the lines harvo-mpi
// shares with it included.
//
// FIXED TEXT. These bytes are part of the console protocol that users'
// scripts and the byte-for-byte comparisons with the reference build rely
// on, like the Q and B file formats: the misspellings ("boundry",
// "errornous", "varnoskite"), the spaces before line ends and the "\r" of
// the progress line included. Change none of them; new messages get texts
// of their own. Formats are printf formats; a "line" is printed with its
// line end added (as puts does).
#pragma once

#include "io/io_messages.h"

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

// ---- the harvo program (apps/harvo/main.cpp) ---------------------------------
// Texts without "harvo:" are printed by harvo-mpi as well.

// Fewer than three paths: standard output (argument count, the program
// counted; the usage without a line end), then standard error.
constexpr char kNotEnoughParametersFormat[] = "not enough parameters: %d\n";
constexpr char kHarvoUsage[] = "Usage: harvo.exe MModel(input) QFile(output) BFile(output)";
constexpr char kHarvoExpectedPaths[] =
    "\nharvo: expected three paths: the M model to read, the Q file and the B file to write\n";
// Standard error: a bad option, a point file that cannot be read, the report
// of an M model (harvo::report_mfile_read).
constexpr char kHarvoLineFormat[] = "harvo: %s\n";
// Standard error: two of the three paths name one file. %s after the paths:
// kOwnPath.
constexpr char kHarvoSameFileFormat[] =
    "harvo: the Q file %s and the B file %s are the same file%s\n";
constexpr char kHarvoIsModelFormat[] = "harvo: the %s file %s is the model file %s%s\n";  // Q or B
constexpr char kOwnPath[] = "; give each result a path of its own";
// Standard output after reading: the count, and a line when it is 0.
constexpr char kVerticesReadFormat[] = "%d vertices read.\n";
constexpr char kReadingError[] = "Reading Error";
// Standard error: a result that cannot be written (Q or B, path, strerror).
constexpr char kHarvoCannotWriteFormat[] = "harvo: could not write the %s file %s: %s\n";
// The same as the one line of a run that stops there (Q or B, path,
// strerror, then the Q and B paths, left as they were).
constexpr char kHarvoCannotWriteLeftFormat[] =
    "harvo: could not write the %s file %s: %s; %s and %s are left as they were\n";
// The commit's own files failed (the reason names the file, then the Q and
// B paths).
constexpr char kHarvoCannotCommitFormat[] =
    "harvo: could not put the results in place: %s; %s and %s are left as they were\n";
// The same when Q was put in place and B could not be (B, path, strerror,
// Q path, B path).
constexpr char kHarvoCannotWriteQNewFormat[] =
    "harvo: could not write the %s file %s: %s; %s is new but %s is left as it was\n";
// Standard error, the last line of a run that wrote neither result (Q path,
// B path).
constexpr char kHarvoNoResultFormat[] =
    "harvo: no result computed; %s and %s are left as they were\n";
// Standard error: %zu points, %u threads, "s" or "" for the plural.
constexpr char kHarvoOutOfMemoryFormat[] =
    "harvo: out of memory with %zu points on %u thread%s; no result file was written\n";
// Standard error: out of memory before the points were counted (reading
// the model).
constexpr char kHarvoOutOfMemory[] = "harvo: out of memory; no result file was written\n";
// Standard error, before the rows: the width is set by a few far points
// (the program's name, their count, the average and the median spacing, Q's
// estimated entries and size in GB, entries per point, the adaptive
// operator's option: "--adaptive" for the programs).
constexpr char kFarPointsFormat[] =
    "%s: the kernel width is set by %zu far point%s: the average spacing %.3g is %.0f times the "
    "median %.3g, so Q would hold about %.3g entries (%.3g GB, %.0f per point); remove them from "
    "the model or use %s\n";
// The status line (no line end) when Q would not fit in its folder (the
// program's name, Q's estimated size in GB, Q's path, the free GB there).
constexpr char kNoRoomFormat[] = "%s: Q would take about %.3g GB but the folder of %s has %.3g GB free";
// The status line (no line end, no program name) when Q would not fit in
// the memory left (its estimated size in GB, the GB left, which bound).
constexpr char kNoMemoryRoomFormat[] =
    "Q would take about %.3g GB in memory but %.3g GB are left (%s)";
// Standard error: the model (path, vertex count) is too small for the operator.
constexpr char kHarvoTooFewVerticesFormat[] =
    "harvo: %s has %zu vertices; at least 11 are needed\n";
// Standard output around the writing of Q and of B (paths as given).
constexpr char kSavingQFormat[] = "saving q matrix to: %s\n";
constexpr char kSaveIJSTrue[] = "save sym IJS true";
constexpr char kSaveIJSFalse[] = "save sym IJS false";
constexpr char kSavingBFormat[] = "saving b matrix to: %s\n";
// Standard error, the last line of a run whose results were not both put in
// place (Q path, B path).
constexpr char kHarvoBothLeftFormat[] = "harvo: %s and %s are left as they were\n";
constexpr char kHarvoQNewBLeftFormat[] = "harvo: %s is new but %s is left as it was\n";

}  // namespace msg
}  // namespace harvo
