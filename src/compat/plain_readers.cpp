// Readers of plain point files and number-list files.
//
// Fields are cut at every single space (token compression off: a leading,
// trailing or doubled space gives an empty field) and each field must be one
// whole number for boost::lexical_cast<double>; tabs, carriage returns and
// commas belong to their field.
#include "compat/plain_readers.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

void split_fields(const std::string& line, std::vector<std::string>& fields) {
  boost::split(fields, line, boost::is_any_of(" \n"), boost::token_compress_off);
}

bool to_double(const std::string& field, double& out) {
  try {
    out = boost::lexical_cast<double>(field);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

}  // namespace

bool readPurePointsFile(char const* path, std::vector<std::vector<double>>& points) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  points.clear();

  std::string line;
  std::vector<std::string> fields;
  // getline stops at the end of the file and at a read error alike; the
  // points read so far are kept either way.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<double> point;
    split_fields(line, fields);
    for (const std::string& field : fields) {
      double v;
      if (to_double(field, v))
        point.push_back(v);
      else
        std::printf("readPointsFile: lexical_cast fail at No. %d\n",
                    static_cast<int>(points.size()));
    }
    points.push_back(point);
  }
  // A read error (not the end of the file) means the file was not read to
  // its end: report it in the result.
  return !in.bad();
}

std::vector<double> readDoubleArray(char const* path) {
  std::vector<double> values;
  std::ifstream in(path);
  if (!in.is_open()) return values;

  std::string line;
  std::getline(in, line);
  if (line.empty()) return values;

  std::vector<std::string> fields;
  split_fields(line, fields);
  for (const std::string& field : fields) {
    double v;
    if (to_double(field, v))
      values.push_back(v);
    else
      std::printf("lexical_cast fail\n");
  }
  return values;
}
