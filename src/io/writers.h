// Result-file writers: the triplet lines of Q and rows of numbers (B, dense
// arrays).
//
// Number text: every double a writer puts into a file is "%4.20f" (fixed
// point, twenty decimals).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace harvo {
class ConsoleSink;
}

// Writes one line "%d %d %4.20f\n" per entry of S (row I[k], column J[k],
// value S[k], indices as stored). Progress lines on standard error. Returns
// false for a null path, for I or J shorter than S (message, file untouched),
// and when the file cannot be created or a write fails (errno then tells
// why). Each block of about 1 MiB of whole lines leaves in write() calls
// that are repeated until the block is out.
bool save_IJS(char const* path, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
              std::vector<double>& S);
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

namespace harvo {
// Appends the triplet line "%d %d %4.20f\n" of (i, j, v) at out and returns
// the new end (the bytes save_IJS writes). limit - out must be at least 400
// for a finite v (two indices and the longest fixed-point double).
char* triplet_line(char* out, char* limit, int i, int j, double v);
// Appends printf's "%.20f" of v (also its "%4.20f": the text is never
// shorter) at out and returns the new end; limit - out at least 340.
char* fixed20(char* out, char* limit, double v);
// writeDoubleArray's bytes (below) from a read-only vector.
bool write_value_row(const std::vector<double>& values, const char* path);
}  // namespace harvo

// Writes every value as "%4.20f " on one line, no line feed. Returns false
// when the file cannot be created or a write fails (errno then tells why).
bool writeDoubleArray(std::vector<double>& values, char const* path);

// Writes values[0..n-1] as "%4.20f " on one line. -1 for a null pointer, a null
// path or n <= 0 (no file touched); 0 otherwise.
int writeDoubleRow(double* values, int n, char const* path);

// Writes n lines; line r holds values[r*n .. r*n+n-1] as "%4.20f " then "\n".
// -1 for a null pointer, a null path or n <= 0 (no file touched); 0 otherwise.
int writeDoubleRowSqMatrix(double* values, int n, char const* path);
