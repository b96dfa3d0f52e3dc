// Plain readers: whole-number point lines and one line of numbers.
#pragma once

#include <vector>

// One point per non-empty line, fields split at single spaces; each field that
// is not a whole number is reported ("readPointsFile: lexical_cast fail at No.
// %d") and skipped. False when the file cannot be opened (points kept) or a
// read error stops the reading (the points read so far kept); true otherwise.
bool readPurePointsFile(char const* path, std::vector<std::vector<double>>& points);

// The numbers of the first line, fields split at single spaces; each field
// that is not a number prints "lexical_cast fail". Empty when the file cannot
// be opened or its first line is empty.
std::vector<double> readDoubleArray(char const* path);
