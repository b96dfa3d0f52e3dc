// Result-file writers, plain readers, dense conversion of triplet matrices,
// a general eigen solver and the Voronoi cell area of a 2-D site.
//
// Number text: every double a writer puts into a file is "%4.20f" (fixed
// point, twenty decimals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// No data; every utility of this module is a free function.
class lapackUtil {
 public:
  lapackUtil();
  ~lapackUtil();
};

namespace harvo {
class ConsoleSink;
}

// ---- writers ---------------------------------------------------------------

// Writes one line "%d %d %4.20f\n" per entry of S (row I[k], column J[k],
// value S[k], indices as stored). Progress lines on standard error. Returns
// false for a null path, for I or J shorter than S (message, file untouched),
// and when the file cannot be created or a write fails (errno then tells
// why). Each block of about 1 MiB of whole lines leaves in write() calls
// that are repeated until the block is out.
bool save_IJS(char const* path, std::vector<uint32_t>& I,
              std::vector<uint32_t>& J, std::vector<double>& S);
// The same, with the progress lines ("save_IJS: parameters valid", "begin
// iteration", "end iteration") and the size message handed to `sink` (err).
bool save_IJS(char const* path, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
              std::vector<double>& S, harvo::ConsoleSink& sink);

// save_IJS with the lines written by write_lines(fd) instead of from
// arrays: the same console lines (to `sink`, err), the same file handling
// and result. write_lines returns false, with errno set, when a write fails;
// an exception from it closes the file and propagates.
bool save_IJS_streamed(char const* path, const std::function<bool(int fd)>& write_lines,
                       harvo::ConsoleSink& sink);

// Appends the triplet line "%d %d %4.20f\n" of (i, j, v) at out and returns
// the new end (the bytes save_IJS writes). limit - out must be at least 400
// for a finite v (two indices and the longest fixed-point double).
char* triplet_line(char* out, char* limit, int i, int j, double v);

// Writes every value as "%4.20f " on one line, no line feed. Returns false
// when the file cannot be created or a write fails (errno then tells why).
bool writeDoubleArray(std::vector<double>& values, char const* path);

// Writes values[0..n-1] as "%4.20f " on one line. -1 for a null pointer, a null
// path or n <= 0 (no file touched); 0 otherwise.
int writeDoubleRow(double* values, int n, char const* path);

// Writes n lines; line r holds values[r*n .. r*n+n-1] as "%4.20f " then "\n".
// -1 for a null pointer, a null path or n <= 0 (no file touched); 0 otherwise.
int writeDoubleRowSqMatrix(double* values, int n, char const* path);

// ---- plain readers ----------------------------------------------------------

// One point per non-empty line, fields split at single spaces; each field that
// is not a whole number is reported ("readPointsFile: lexical_cast fail at No.
// %d") and skipped. False when the file cannot be opened (points kept) or a
// read error stops the reading (the points read so far kept); true otherwise.
bool readPurePointsFile(char const* path,
                        std::vector<std::vector<double>>& points);

// The numbers of the first line, fields split at single spaces; each field
// that is not a number prints "lexical_cast fail". Empty when the file cannot
// be opened or its first line is empty.
std::vector<double> readDoubleArray(char const* path);

// ---- dense conversion and eigen solver --------------------------------------

// A[(J[k]-1)*m + (I[k]-1)] = S[k] for every triplet (1-based; later triplets
// overwrite). -1 (A untouched) when m*n <= 0, the lengths differ or A is null.
// A triplet outside the m x n matrix is reported and skipped.
int convertIJS2colMatrix(std::vector<uint32_t> I, std::vector<uint32_t> J,
                         std::vector<double> S, double* A, int m, int n);

// Square form: A[I[k] + n*(J[k]-1) - 1] = S[k]. -1 when n <= 0, J or S is
// shorter than I, or A is null. A triplet outside the n x n matrix is reported
// and skipped.
int convert_IJS_2_col_sq_matrix(double* A, std::vector<uint32_t> I,
                                std::vector<uint32_t> J, std::vector<double> S,
                                int n);

// a[k] = v[k] for every k. Always 0.
int convertVector2Array(std::vector<double> v, double* a);

// Eigenvalues (real parts, solver order, into w[0..n-1]) and right eigenvectors
// (into the columns of A, n x n column-major) of a general matrix, by LAPACK
// dgeev. -1 when A or w is null or n <= 0; 0 otherwise (solver failures and
// complex eigenvalues are reported on standard output).
int solve_eigen(double* A, double* w, long n);

// ---- Voronoi cell area -------------------------------------------------------

// Area of the Voronoi cell of sites[0] among all sites (entries 0 and 1 of
// each are x and y). 0.0 when the cell is unbounded, the sites are collinear or
// coincide, or the diagram cannot be built (each with a line on standard
// error).
double voronoi_cell_area(std::vector<std::vector<double>>& sites);

// The same for `count` sites given as x, y pairs: xy[2k], xy[2k+1].
double voronoi_cell_area_xy(const double* xy, std::size_t count);
// The same with the two error lines handed to `sink` (as standard error
// text) instead of printed.
double voronoi_cell_area_xy(const double* xy, std::size_t count, harvo::ConsoleSink& sink);
